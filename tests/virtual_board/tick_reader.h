// The millisecond counter as a program reads it: both halves with
// interrupts off.
#pragma once

#include <cstdint>

#include "hw_services.h"

namespace boardtest {

constexpr HwFarAddr kTickLow{0x0040, 0x006C};
constexpr HwFarAddr kTickHigh{0x0040, 0x006E};

inline std::uint32_t ReadTicks()
{
    HwIrqDisable();
    const std::uint32_t low = HwPeekWord(kTickLow.segment, kTickLow.offset);
    const std::uint32_t high = HwPeekWord(kTickHigh.segment, kTickHigh.offset);
    HwIrqEnable();
    return high << 16 | low;
}

}  // namespace boardtest
