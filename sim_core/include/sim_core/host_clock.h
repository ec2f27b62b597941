// The host's clocks, for the realtime board and the bus server.
#pragma once

#include "sim_core/nanos.h"

namespace simcore {

// The host's monotonic clock: for pacing and time-outs.
Nanos MonotonicNanos();
// The host's wall clock, in nanoseconds since 1970: for the timestamps of recordings.
Nanos WallNanos();

}  // namespace simcore
