// A CAN frame as it travels on the bus.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace vbus {

struct Frame {
    std::uint32_t id = 0;  // right-aligned: 11 bits standard, 29 bits extended
    bool extended = false;
    bool remote = false;
    std::uint8_t dlc = 0;  // data length code as on the wire, 0 to 15
    std::array<std::uint8_t, 8> data{};

    // Bytes the frame carries: min(dlc, 8) for a data frame, none for a remote one.
    std::uint8_t DataLength() const { return remote ? 0 : static_cast<std::uint8_t>(std::min<unsigned>(dlc, 8)); }

    friend bool operator==(const Frame& a, const Frame& b)
    {
        if (a.id != b.id || a.extended != b.extended || a.remote != b.remote || a.dlc != b.dlc) {
            return false;
        }
        return std::equal(a.data.begin(), a.data.begin() + a.DataLength(), b.data.begin());
    }
    friend bool operator!=(const Frame& a, const Frame& b) { return !(a == b); }
};

}  // namespace vbus
