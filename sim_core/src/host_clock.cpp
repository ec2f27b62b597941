/*
 * Reads a POSIX clock through one shared helper and folds its seconds and nanoseconds into a
 * single unsigned nanosecond count.
 */
#include "sim_core/host_clock.h"

#include <time.h>

namespace simcore {

namespace {

Nanos Read(clockid_t clock)
{
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<Nanos>(ts.tv_sec) * kNanosPerSecond + static_cast<Nanos>(ts.tv_nsec);
}

}  // namespace

Nanos MonotonicNanos()
{
    return Read(CLOCK_MONOTONIC);
}

Nanos WallNanos()
{
    return Read(CLOCK_REALTIME);
}

}  // namespace simcore
