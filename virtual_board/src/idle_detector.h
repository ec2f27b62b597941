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
        // The calls of the program's steady re-poll from where it stands now
        // (0: none known): a window that began and ended at the same place
        // of the loop, touched no port and saw no change. After an event that
        // changes nothing it reads, the program would poll exactly so again.
        std::uint64_t steadyCalls = 0;
    };

    bool Idle() const { return idle_; }
    // Whether the next service call is the pacer's to take in full: the
    // program is idle, or every call is paced (the realtime clock).
    bool Paced() const { return paced_; }
    void SetAlwaysPaced(bool on)
    {
        alwaysPaced_ = on;
        paced_ = idle_ || on;
    }
    bool CounterWatched() const { return counterWatched_; }
    void ForgetCounter()
    {
        counterWatched_ = false;
        UpdateSigning();
    }

    // A service call from `service` (any value that tells the services apart).
    void NoteCall(std::uint64_t service)
    {
        Mix(service);
        Recall(service);
    }
    // A read and the value it saw. A polling loop reads the same few places
    // over and over: a small direct-mapped table in front of the map finds
    // them without hashing, here in the call itself.
    void NoteRead(ReadPlace place, std::uint32_t where, std::uint32_t value)
    {
        const std::uint64_t key = ReadKey(place, where);
        MixRead(place, where, value);
        Recall(key);
        RecentRead& recent = RecentSlot(place, where);
        if (recent.key != key) {  // a slot never used holds key 0, which no place has
            if (NoteFirstRead(recent, key, value)) {
                return;
            }
        }
        NoteReadAgain(*recent.last, value);
    }
    // Whether a read of the place finds it in its slot of the small table,
    // so that NoteRecentRead serves for NoteRead.
    bool Recent(ReadPlace place, std::uint32_t where) const
    {
        return recentReads_[RecentIndex(place, where)].key == ReadKey(place, where);
    }
    // NoteRead of a place that is Recent: the same, without a call.
    void NoteRecentRead(ReadPlace place, std::uint32_t where, std::uint32_t value)
    {
        MixRead(place, where, value);
        Recall(ReadKey(place, where));
        NoteReadAgain(*RecentSlot(place, where).last, value);
    }
    // A write, an output or a changed read: the program is not only polling.
    void NoteActivity()
    {
        windowActivity_ = true;
        signing_ = false;
        idleStreak_ = 0;
        ++stretch_;
        reread_ = false;
        idle_ = false;
        paced_ = alwaysPaced_;
    }
    void NotePortTouched()
    {
        portTouched_ = true;
        signing_ = false;
    }
    // A read of the millisecond counter (its ticks then wake a realtime board).
    void WatchCounter(std::uint32_t linear)
    {
        if (linear >= firmware::kTickCounter && linear < firmware::kTickCounter + 4) {
            counterWatched_ = true;
            signing_ = false;
        }
    }
    // A word read: its two bytes at `linear` and the one after (no address
    // next to the counter wraps round the address space).
    void WatchCounterWord(std::uint32_t linear)
    {
        if (linear + 1 >= firmware::kTickCounter && linear < firmware::kTickCounter + 4) {
            counterWatched_ = true;
            signing_ = false;
        }
    }

    // At a skip: the window since the last skip, which ends here. `quiet`:
    // nothing but the skip itself was active in it; `windowTime` is the board
    // time the window's calls took.
    Window TakeWindow(std::uint64_t serviceCalls, bool quiet, bool interruptFlag, simcore::Nanos windowTime);
    // The service call count at the last skip (where the current window began).
    std::uint64_t CallsAtLastSkip() const { return skipCall_; }
    // The skip went on past events the program would only have re-polled through.
    void PassedEvents();
    // Where the skip went: to a tick (not to an event), and ahead in time.
    void SkipLanded(bool onTick)
    {
        landedOnTick_ = onTick;
        UpdateSigning();
    }
    // The skip's view before TakeWindow resets it: whether activity other than the skip was seen.
    bool WindowActive() const { return windowActivity_; }

private:
    // Identical reads in a row after which the program counts as idle polling.
    static constexpr unsigned kIdleThreshold = 12;
    static constexpr unsigned kPlaceShift = 32;
    static constexpr unsigned kRecentPlaceShift = 3;
    static constexpr unsigned kMixPlaceShift = 20;
    static constexpr unsigned kMixValueShift = 23;
    struct RecentRead;
    struct LastRead;
    static std::uint64_t ReadKey(ReadPlace place, std::uint32_t where)
    {
        return (static_cast<std::uint64_t>(place) << kPlaceShift) | where;
    }
    // One input to the signature: the place, where and the value side by
    // side (where is at most a 20-bit address), never a call's service.
    void MixRead(ReadPlace place, std::uint32_t where, std::uint32_t value)
    {
        Mix(where | static_cast<std::uint64_t>(place) << kMixPlaceShift |
            static_cast<std::uint64_t>(value) << kMixValueShift);
    }
    static std::size_t RecentIndex(ReadPlace place, std::uint32_t where)
    {
        return (where ^ (static_cast<std::uint32_t>(place) << kRecentPlaceShift)) % kRecentSlots;
    }
    RecentRead& RecentSlot(ReadPlace place, std::uint32_t where) { return recentReads_[RecentIndex(place, where)]; }
    // A read of a place read before: unchanged, it counts towards idle polling.
    void NoteReadAgain(LastRead& last, std::uint32_t value)
    {
        if (last.value == value) {
            // Unchanged reads of different places (a routine that takes one
            // message after another, each the same as the one before) are
            // work, not polling: a poll comes back to a place it read since
            // the program last did something.
            reread_ = reread_ || last.stretch == stretch_;
            last.stretch = stretch_;
            if (++idleStreak_ >= kIdleThreshold && reread_) {
                idle_ = true;
                paced_ = true;
            }
            return;
        }
        last.value = value;
        last.stretch = stretch_;
        NoteActivity();
    }
    // A read whose place is not in its recent slot: the slot takes it from the
    // map. True when the place was never read before (activity, noted).
    bool NoteFirstRead(RecentRead& recent, std::uint64_t key, std::uint32_t value);

    static constexpr std::uint64_t kSignatureMultiplier = 0x9E3779B97F4A7C15ULL;  // an odd 64-bit mixing constant
    // Only a quiet window's signature is ever compared (a window that is not
    // quiet leaves none to compare with, see TakeWindow), so a window that can
    // no longer end quiet mixes nothing more. The conditions only turn false
    // within a window.
    void Mix(std::uint64_t x)
    {
        if (signing_) {
            windowSignature_ = (windowSignature_ ^ x) * kSignatureMultiplier + 1;
        }
    }
    void UpdateSigning() { signing_ = landedOnTick_ && !windowActivity_ && !portTouched_ && !counterWatched_; }
    // The last calls and places read, without the values: where in its loop the program is.
    // A ring of 256, so that its index wraps by itself; Place() reads the last kRecalled.
    void Recall(std::uint64_t item) { recentItems_[recentItem_++] = item; }
    std::uint64_t Place() const;

    // The value a place showed last, and in which stretch between two
    // activities it was last read.
    struct LastRead {
        std::uint32_t value = 0;
        std::uint64_t stretch = 0;
    };
    std::unordered_map<std::uint64_t, LastRead> lastRead_;
    struct RecentRead {
        std::uint64_t key = 0;
        LastRead* last = nullptr;  // its entry in lastRead_ (elements of the map stay put)
    };
    static constexpr std::size_t kRecentSlots = 64;
    std::array<RecentRead, kRecentSlots> recentReads_{};
    unsigned idleStreak_ = 0;
    std::uint64_t stretch_ = 1;  // counts the activities; a place never read has stretch 0
    bool reread_ = false;        // a place was read again, unchanged, since the last activity
    bool idle_ = false;
    bool alwaysPaced_ = false;
    bool paced_ = false;  // idle_ || alwaysPaced_
    bool counterWatched_ = false;
    std::uint64_t skipCall_ = 0;         // service calls at the last skip
    std::uint64_t lastWindow_ = 0;       // calls in the last quiet window, 0 if it was not quiet
    bool landedOnTick_ = false;          // the last skip went to a tick, not to an event
    bool windowActivity_ = false;        // activity other than the skip itself
    bool portTouched_ = false;           // a port was read or written
    bool signing_ = false;               // the window so far could end quiet: its signature counts
    std::uint64_t windowSignature_ = 0;  // of the calls and reads since the last skip, while signing_
    std::uint64_t lastSignature_ = 0;
    static constexpr unsigned kRecalled = 16;
    std::array<std::uint64_t, 256> recentItems_{};
    std::uint8_t recentItem_ = 0;    // where the next item goes
    std::uint64_t windowStart_ = 0;  // Place() at the last skip
    std::uint64_t steadyPlace_ = 0;  // where the last steady window began and ended
    std::uint64_t steadyCalls_ = 0;  // its calls, 0 if none was seen
};

}  // namespace vboard
