#include "idle_detector.h"

namespace vboard {

bool IdleDetector::NoteFirstRead(RecentRead& recent, std::uint64_t key, std::uint32_t value)
{
    auto [it, inserted] = lastRead_.try_emplace(key, LastRead{value, stretch_});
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
                                              simcore::Nanos windowTime)
{
    Window result;
    result.calls = serviceCalls - skipCall_;
    const bool quiet = quietWindow && landedOnTick_ && !portTouched_ && !counterWatched_ && interruptFlag;
    result.repeats = quiet && result.calls == lastWindow_ && windowSignature_ == lastSignature_ &&
                     windowTime < firmware::kTickPeriod;
    const std::uint64_t place = Place();
    if (quietWindow && !portTouched_ && place == windowStart_) {
        steadyPlace_ = place;
        steadyCalls_ = result.calls;
    }
    result.steadyCalls = steadyCalls_ != 0 && steadyPlace_ == place ? steadyCalls_ : 0;
    windowStart_ = place;
    lastWindow_ = quiet ? result.calls : 0;
    lastSignature_ = windowSignature_;
    windowSignature_ = 0;
    skipCall_ = serviceCalls;
    windowActivity_ = false;
    portTouched_ = false;
    counterWatched_ = false;
    UpdateSigning();
    return result;
}

std::uint64_t IdleDetector::Place() const
{
    std::uint64_t place = 0;
    for (unsigned i = 0; i < kRecalled; ++i) {
        place =
            (place ^ recentItems_[static_cast<std::uint8_t>(recentItem_ - kRecalled + i)]) * kSignatureMultiplier + 1;
    }
    return place;
}

// After skips that passed events, the state is what the skips the program
// would have made on the way leave: the last of them landed on an event.
void IdleDetector::PassedEvents()
{
    lastWindow_ = 0;
}

}  // namespace vboard
