// The board's one scheduler: an integer clock in nanoseconds and the events
// waiting on it, run in order of time, then in the order they were scheduled,
// so that every run of the same scenario is identical.
//
// Scheduling, cancelling and running an event allocate nothing once the
// scheduler has seen its largest number of waiting events: an event's action
// is kept inline (a small trivially copyable callable, such as a lambda that
// captures `this` and a few values), the queue is a binary heap in a vector,
// and an event's id names its slot with a generation count, so cancelling is
// a lookup by index.
//
// The earliest later event often waits alone in front of the heap: an event
// due sooner than all the heap's (the next step of a frame, while a later
// timer waits) goes there and leaves from there, without going through the
// heap. It is always the first in the heap's order, so it goes first.
//
// Events scheduled for the current time (often: one step hands on to the
// next at the same instant) skip the heap. They wait in a first-in first-out
// list of their own: each was scheduled after every event in the heap, so
// they come after the heap's events at the current time and before its later
// ones, in the order they were scheduled. The list is empty whenever the
// clock moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "sim_core/nanos.h"

namespace simcore {

class Scheduler {
public:
    using EventId = std::uint64_t;  // never 0, so 0 can stand for "none"

    // What an event does: a callable of at most kActionBytes, copied bit by bit.
    class Action {
    public:
        static constexpr std::size_t kActionBytes = 3 * sizeof(void*);

        Action() = default;
        template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action>>>
        Action(F f)  // implicit, so that At() takes a lambda as it is
        {
            static_assert(sizeof(F) <= kActionBytes, "an event's action must be small: capture pointers");
            static_assert(alignof(F) <= alignof(void*), "an event's action must not need wide alignment");
            static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>,
                          "an event's action must be trivially copyable: capture pointers and plain values");
            ::new (static_cast<void*>(storage_)) F(f);
            run_ = [](void* storage) { (*static_cast<F*>(storage))(); };
        }
        void operator()() { run_(storage_); }

    private:
        alignas(void*) unsigned char storage_[kActionBytes] = {};
        void (*run_)(void*) = nullptr;
    };

    // A part that can keep the events of a run it repeats exactly off the
    // queue (the bus retrying a frame that nobody hears). Until it is called
    // back nothing of it is due. It is called back before anything else is
    // scheduled (through now) and before another event runs (through the
    // instant before that event's: the waiting event was scheduled before
    // the part's run began, so it goes first among the events of its
    // instant); it then runs its events up to there, each at its own time,
    // and puts the rest on the queue. Whatever else could see the part (its
    // own interface) calls it back too.
    class Deferred {
    public:
        virtual void CatchUp(Nanos through) = 0;

    protected:
        ~Deferred() = default;
    };
    // One part at a time: another waits its turn (a second bus on the same clock runs its events).
    void SetDeferred(Deferred* part) { deferred_ = part; }
    bool Deferring() const { return deferred_ != nullptr; }

    Nanos Now() const { return now_; }

    // Schedules the action at `when` (an earlier time runs at the next advance, at now).
    EventId At(Nanos when, Action action)
    {
        // The common case inline: a later event due sooner than every other
        // (the next step of a frame), in a free slot, with nothing deferred.
        if (deferred_ == nullptr && !hasFront_ && when > now_ && !freeSlots_.empty() &&
            (heap_.empty() || when < heap_.front().when)) {
            const std::uint32_t slot = freeSlots_.back();
            freeSlots_.pop_back();
            Slot& s = slots_[slot];
            s.action = action;
            s.live = true;
            ++live_;
            front_ = Entry{when, nextOrder_, slot};
            hasFront_ = true;
            if (nowLane_.empty()) {
                frontWhen_ = when;
            }
            ++nextOrder_;
            return IdOf(s, slot);
        }
        return AtAnyCase(when, action);
    }
    EventId After(Nanos delay, Action action) { return At(now_ + delay, action); }
    // Forgets a scheduled event; cancelling one that ran or was cancelled is harmless.
    void Cancel(EventId id);

    // Time of the earliest event still waiting.
    std::optional<Nanos> NextTime()
    {
        if (nowLane_.empty()) {
            if (hasFront_) {
                if (slots_[front_.slot].live) {
                    return front_.when;
                }
            } else if (heap_.empty()) {
                return std::nullopt;
            } else if (slots_[heap_.front().slot].live) {
                return heap_.front().when;
            }
        }
        return NextLiveTime();
    }
    // Runs every event due up to t, the clock standing at each event's time
    // while it runs, and leaves the clock at t (it never goes back). With
    // nothing due it only moves the clock: every hardware access does this.
    void AdvanceTo(Nanos t)
    {
        if (frontWhen_ <= t) {
            RunDue(t);
        }
        if (t > now_) {
            now_ = t;
        }
    }
    // AdvanceTo(Now() + d): with nothing due the clock only steps on.
    void AdvanceBy(Nanos d)
    {
        const Nanos t = now_ + d;
        if (frontWhen_ <= t) {
            RunDue(t);
            if (t > now_) {
                now_ = t;
            }
            return;
        }
        now_ = t;
    }
    // Whether AdvanceTo(t) would look for events to run; false: it would
    // only move the clock.
    bool MayRunBy(Nanos t) const { return frontWhen_ <= t; }
    std::size_t Pending() const { return live_; }
    // Events run since the scheduler was made.
    std::uint64_t EventsRun() const { return eventsRun_; }

private:
    struct Slot {
        Action action;
        std::uint32_t generation = 1;
        bool live = false;  // scheduled, neither run nor cancelled
    };
    struct Entry {
        Nanos when;
        std::uint64_t order;  // scheduling order among equal times
        std::uint32_t slot;
    };
    static bool Before(const Entry& a, const Entry& b)
    {
        return a.when != b.when ? a.when < b.when : a.order < b.order;
    }
    static constexpr Nanos kNever = ~Nanos{0};
    static constexpr unsigned kSlotBits = 32;  // an id: the slot's generation, then the slot
    static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;
    static EventId IdOf(const Slot& s, std::uint32_t slot) { return (EventId{s.generation} << kSlotBits) | slot; }
    EventId AtAnyCase(Nanos when, Action action);
    void RunDue(Nanos t);     // runs the events due up to t
    void PopTop();            // removes the top entry and frees its slot
    void DropCancelledTop();  // drops cancelled events off the front and the top
    void DropCancelledNow();  // takes cancelled events off the front of the current time's list
    void PopNow();            // removes the front of the current time's list and frees its slot
    void FreeSlot(std::uint32_t slot)
    {
        Slot& s = slots_[slot];
        ++s.generation;  // ids of this use of the slot go stale
        if (s.generation == 0) {
            s.generation = 1;  // keep ids non-zero
        }
        freeSlots_.push_back(slot);
    }
    void HeapPushNew(const Entry& entry);  // an entry scheduled last of all
    void HeapPush(const Entry& entry);
    void HeapPopTop();  // removes the top entry
    void UpdateFrontWhen()
    {
        frontWhen_ = !nowLane_.empty() ? now_ : hasFront_ ? front_.when : heap_.empty() ? kNever : heap_.front().when;
    }
    std::optional<Nanos> NextLiveTime();  // NextTime with cancelled events in front

    Nanos now_ = 0;
    Deferred* deferred_ = nullptr;
    // Once: the part is no longer deferred when it runs its events.
    void CallBackDeferred(Nanos through)
    {
        Deferred* const part = deferred_;
        deferred_ = nullptr;
        part->CatchUp(through);
    }
    std::uint64_t nextOrder_ = 0;
    std::size_t live_ = 0;
    std::uint64_t eventsRun_ = 0;
    std::vector<Entry> heap_;
    // The next later event, when it waits in front: before every entry of the heap.
    Entry front_{};
    bool hasFront_ = false;
    Nanos frontWhen_ = kNever;  // never later than the next entry's time (kNever with none)
    // Slots of the events scheduled for the current time, in their order;
    // those before nowHead_ have left it (it is emptied when the last has).
    std::vector<std::uint32_t> nowLane_;
    std::size_t nowHead_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
};

}  // namespace simcore
