#include "sim_core/scheduler.h"

namespace simcore {

// The heap's order: time, then order of scheduling (a total order, as no two
// entries share an order number, so any heap takes them out in the same turn).
// A new entry has the highest order number of all, so on its way up only
// the times decide: it passes a parent only if it is due sooner.
inline void Scheduler::HeapPushNew(const Entry& entry)
{
    heap_.push_back(entry);
    Entry* const heap = heap_.data();
    std::size_t hole = heap_.size() - 1;
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (entry.when >= heap[parent].when) {
            break;
        }
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = entry;
}

// Any entry, such as the one that leaves the front for a sooner one.
void Scheduler::HeapPush(const Entry& entry)
{
    heap_.push_back(entry);
    Entry* const heap = heap_.data();
    std::size_t hole = heap_.size() - 1;
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (!Before(entry, heap[parent])) {
            break;
        }
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = entry;
}

void Scheduler::HeapPopTop()
{
    const Entry last = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    if (n == 0) {
        return;
    }
    std::size_t hole = 0;
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= n) {
            break;
        }
        if (child + 1 < n && Before(heap_[child + 1], heap_[child])) {
            ++child;
        }
        if (!Before(heap_[child], last)) {
            break;
        }
        heap_[hole] = heap_[child];
        hole = child;
    }
    heap_[hole] = last;
}

Scheduler::EventId Scheduler::AtAnyCase(Nanos when, Action action)
{
    if (deferred_ != nullptr) {
        CallBackDeferred(now_);
    }
    std::uint32_t slot = 0;
    if (freeSlots_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    }
    Slot& s = slots_[slot];
    s.action = action;
    s.live = true;
    ++live_;
    if (when <= now_) {
        nowLane_.push_back(slot);
        frontWhen_ = now_;
    } else {
        const Entry entry{when, nextOrder_, slot};
        if (!hasFront_) {
            // Due sooner than the heap's first: then before all of them (at an
            // equal time, scheduled later, it is not).
            if (heap_.empty() || when < heap_.front().when) {
                front_ = entry;
                hasFront_ = true;
            } else {
                HeapPushNew(entry);
            }
        } else if (when < front_.when) {
            HeapPush(front_);
            front_ = entry;
        } else {
            HeapPushNew(entry);
        }
        if (nowLane_.empty()) {
            frontWhen_ = hasFront_ ? front_.when : heap_.front().when;
        }
    }
    ++nextOrder_;
    return IdOf(s, slot);
}

void Scheduler::Cancel(EventId id)
{
    const std::uint64_t slot = id & kSlotMask;
    if (slot >= slots_.size()) {
        return;
    }
    Slot& s = slots_[slot];
    if (s.live && s.generation == (id >> kSlotBits)) {
        s.live = false;
        --live_;
    }
}

void Scheduler::DropCancelledTop()
{
    if (hasFront_) {
        if (slots_[front_.slot].live) {
            return;
        }
        hasFront_ = false;
        UpdateFrontWhen();
        FreeSlot(front_.slot);
    }
    while (!heap_.empty() && !slots_[heap_.front().slot].live) {
        PopTop();
    }
}

void Scheduler::PopTop()
{
    const std::uint32_t slot = heap_.front().slot;
    HeapPopTop();
    UpdateFrontWhen();
    FreeSlot(slot);
}

void Scheduler::DropCancelledNow()
{
    while (!nowLane_.empty() && !slots_[nowLane_[nowHead_]].live) {
        PopNow();
    }
}

std::optional<Nanos> Scheduler::NextLiveTime()
{
    DropCancelledNow();
    if (!nowLane_.empty()) {
        return now_;
    }
    DropCancelledTop();
    if (hasFront_) {
        return front_.when;
    }
    if (heap_.empty()) {
        return std::nullopt;
    }
    return heap_.front().when;
}

void Scheduler::PopNow()
{
    FreeSlot(nowLane_[nowHead_]);
    if (++nowHead_ == nowLane_.size()) {
        nowLane_.clear();
        nowHead_ = 0;
    }
    UpdateFrontWhen();
}

void Scheduler::RunDue(Nanos t)
{
    // Heap entries (and the front's) are never earlier than the clock, so
    // "at the current time or up to t" is one comparison against the later
    // of the two.
    const Nanos upTo = t > now_ ? t : now_;
    for (;;) {
        std::uint32_t slot = 0;
        // The heap's events at the current time go first: they were all
        // scheduled before anything in the current time's list.
        const Nanos limit = nowLane_.empty() ? upTo : now_;
        if (hasFront_ && front_.when <= limit) {
            slot = front_.slot;
            now_ = front_.when;
            hasFront_ = false;
        } else if (!hasFront_ && !heap_.empty() && heap_.front().when <= limit) {
            slot = heap_.front().slot;
            now_ = heap_.front().when;
            HeapPopTop();
        } else if (!nowLane_.empty()) {
            slot = nowLane_[nowHead_];
            if (++nowHead_ == nowLane_.size()) {
                nowLane_.clear();
                nowHead_ = 0;
            }
        } else {
            break;
        }
        if (deferred_ != nullptr) {
            CallBackDeferred(now_ - 1);  // no event runs at time 0 while a part is deferred
        }
        Slot& s = slots_[slot];
        const bool live = s.live;
        Action action = s.action;
        s.live = false;
        FreeSlot(slot);
        if (!live) {
            continue;  // cancelled
        }
        --live_;
        ++eventsRun_;
        // frontWhen_ may lag behind the entries taken out while the action
        // runs: never later than the next entry, it costs at most a needless
        // look, and At keeps it as true as before.
        action();
    }
    UpdateFrontWhen();
}

}  // namespace simcore
