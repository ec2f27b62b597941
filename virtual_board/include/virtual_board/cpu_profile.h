// The processor profiles a board can model: the clock its peripherals count
// and the time one hardware access takes follow from it.
#pragma once

namespace vboard {

enum class CpuProfile { Mhz40, Mhz80, Mhz20 };

}  // namespace vboard
