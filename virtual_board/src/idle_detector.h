// Tells a program that only polls from one that works: the reads of a
// polling loop come back unchanged, and the loop repeats the same calls and
// reads between two wake-ups.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "virtual_board/firmware.h"

namespace vboard {

// Where the idle detector keeps the last value read.
enum class ReadPlace : std::uint32_t { Port8 = 1, Port16, Memory8, Memory16, Keyboard, Vector };

class IdleDetector {
public:
    // The program's loop since the last skip, as the skip sees it.
    struct Window {
        std::uint64_t calls = 0;  // service calls since the last skip
        bool repeats = false;     // quiet, and the same calls and reads as the window before
    };

    bool Idle() const { return idle_; }
    bool CounterWatched() const { return counterWatched_; }
    void ForgetCounter() { counterWatched_ = false; }

    // A service call from `service` (any value that tells the services apart).
    void NoteCall(std::uint64_t service) { Mix(service); }
    // A read and the value it saw. A polling loop reads the same few places
    // over and over: a small direct-mapped table in front of the map finds
    // them without hashing, here in the call itself.
    void NoteRead(ReadPlace place, std::uint32_t where, std::uint32_t value)
    {
        const std::uint64_t key = (static_cast<std::uint64_t>(place) << kPlaceShift) | where;
        Mix(key);
        Mix(value);
        RecentRead& recent =
            recentReads_[(where ^ (static_cast<std::uint32_t>(place) << kRecentPlaceShift)) % recentReads_.size()];
        if (recent.last == nullptr || recent.key != key) {
            if (NoteFirstRead(recent, key, value)) {
                return;
            }
        }
        if (*recent.last == value) {
            if (++idleStreak_ >= kIdleThreshold) {
                idle_ = true;
            }
            return;
        }
        *recent.last = value;
        NoteActivity();
    }
    // A write, an output or a changed read: the program is not only polling.
    void NoteActivity()
    {
        windowActivity_ = true;
        idleStreak_ = 0;
        idle_ = false;
    }
    void NotePortTouched() { portTouched_ = true; }
    // A read of the millisecond counter (its ticks then wake a realtime board).
    void WatchCounter(std::uint32_t linear)
    {
        if (linear >= firmware::kTickCounter && linear < firmware::kTickCounter + 4) {
            counterWatched_ = true;
        }
    }

    // At a skip: the window since the last skip, which ends here. `quiet`:
    // nothing but the skip itself was active in it; `cost` is one call's.
    Window TakeWindow(std::uint64_t serviceCalls, bool quiet, bool interruptFlag, simcore::Nanos cost);
    // Where the skip went: to a tick (not to an event), and ahead in time.
    void SkipLanded(bool onTick) { landedOnTick_ = onTick; }
    // The skip's view before TakeWindow resets it: whether activity other than the skip was seen.
    bool WindowActive() const { return windowActivity_; }

private:
    // Identical reads in a row after which the program counts as idle polling.
    static constexpr unsigned kIdleThreshold = 12;
    static constexpr unsigned kPlaceShift = 32;
    static constexpr unsigned kRecentPlaceShift = 3;
    struct RecentRead;
    // A read whose place is not in its recent slot: the slot takes it from the
    // map. True when the place was never read before (activity, noted).
    bool NoteFirstRead(RecentRead& recent, std::uint64_t key, std::uint32_t value);

    static constexpr std::uint64_t kSignatureMultiplier = 0x9E3779B97F4A7C15ULL;  // an odd 64-bit mixing constant
    void Mix(std::uint64_t x) { windowSignature_ = (windowSignature_ ^ x) * kSignatureMultiplier + 1; }

    std::unordered_map<std::uint64_t, std::uint32_t> lastRead_;
    struct RecentRead {
        std::uint64_t key = 0;
        std::uint32_t* last = nullptr;  // its value in lastRead_ (elements of the map stay put)
    };
    std::array<RecentRead, 64> recentReads_{};
    unsigned idleStreak_ = 0;
    bool idle_ = false;
    bool counterWatched_ = false;
    std::uint64_t skipCall_ = 0;         // service calls at the last skip
    std::uint64_t lastWindow_ = 0;       // calls in the last quiet window, 0 if it was not quiet
    bool landedOnTick_ = false;          // the last skip went to a tick, not to an event
    bool windowActivity_ = false;        // activity other than the skip itself
    bool portTouched_ = false;           // a port was read or written
    std::uint64_t windowSignature_ = 0;  // of the calls and reads since the last skip
    std::uint64_t lastSignature_ = 0;
};

}  // namespace vboard
