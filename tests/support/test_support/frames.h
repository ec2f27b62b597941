// Building frames for tests: an identifier, its format, the data bytes, and
// optionally a remote flag and a DLC other than the data's length.
#pragma once

#include <cstdint>
#include <vector>

#include "virtual_bus/frame.h"

namespace testsupport {

// `dlc` below 0: the number of data bytes given.
inline vbus::Frame MakeFrame(std::uint32_t id, bool extended, std::vector<std::uint8_t> data = {}, bool remote = false,
                             int dlc = -1)
{
    vbus::Frame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.dlc = static_cast<std::uint8_t>(dlc >= 0 ? dlc : static_cast<int>(data.size()));
    for (std::size_t i = 0; i < data.size() && i < f.data.size(); ++i) {
        f.data[i] = data[i];
    }
    return f;
}

}  // namespace testsupport
