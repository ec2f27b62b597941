#include "idle_detector.h"

namespace vboard {

bool IdleDetector::NoteFirstRead(RecentRead& recent, std::uint64_t key, std::uint32_t value)
{
    auto [it, inserted] = lastRead_.try_emplace(key, value);
    recent.key = key;
    recent.last = &it->second;
    if (inserted) {
        NoteActivity();
    }
    return inserted;
}

// After a tick the program polls its loop again, in a window of the same
// number of calls each time; that re-polling changes nothing when it touched
// no port, did not read the counter and ran with interrupts on. A window
// repeats when it was so, and showed the same calls and reads as the one
// before, and fits inside a tick period.
IdleDetector::Window IdleDetector::TakeWindow(std::uint64_t serviceCalls, bool quietWindow, bool interruptFlag,
                                              simcore::Nanos cost)
{
    Window result;
    result.calls = serviceCalls - skipCall_;
    const bool quiet = quietWindow && landedOnTick_ && !portTouched_ && !counterWatched_ && interruptFlag;
    result.repeats = quiet && result.calls == lastWindow_ && windowSignature_ == lastSignature_ &&
                     result.calls * cost < firmware::kTickPeriod;
    lastWindow_ = quiet ? result.calls : 0;
    lastSignature_ = windowSignature_;
    windowSignature_ = 0;
    skipCall_ = serviceCalls;
    windowActivity_ = false;
    portTouched_ = false;
    counterWatched_ = false;
    return result;
}

}  // namespace vboard
