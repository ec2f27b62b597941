// Time on the board and on the bus: integer nanoseconds from the start of a run.
#pragma once

#include <cstdint>

namespace simcore {

using Nanos = std::uint64_t;

constexpr Nanos kNanosPerMicro = 1000;
constexpr Nanos kNanosPerMilli = kNanosPerMicro * 1000;
constexpr Nanos kNanosPerSecond = kNanosPerMilli * 1000;

}  // namespace simcore
