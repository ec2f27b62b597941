// The controller's acceptance filter: whether a received frame is stored, as a
// pure function of the frame, the four code and mask bytes and the filter mode.
#pragma once

#include <array>
#include <cstdint>

#include "virtual_bus/frame.h"

namespace vboard {

enum class FilterMode {
    Basic,   // BasicCAN: standard frames only, ID10..3 against code and mask byte 0
    Dual,    // PeliCAN, two 16-bit filters
    Single,  // PeliCAN, one 32-bit filter
};

using FilterBytes = std::array<std::uint8_t, 4>;

// True when `frame` passes. A mask bit 1 leaves its code bit out of the comparison.
bool FilterAccepts(const vbus::Frame& frame, const FilterBytes& code, const FilterBytes& mask, FilterMode mode);

}  // namespace vboard
