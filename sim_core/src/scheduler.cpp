#include "sim_core/scheduler.h"

#include <algorithm>

namespace simcore {

namespace {

constexpr unsigned kSlotBits = 32;
constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;

}  // namespace

Scheduler::EventId Scheduler::At(Nanos when, Action action)
{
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
        heap_.push_back(Entry{when, nextOrder_, slot});
        std::push_heap(heap_.begin(), heap_.end(), Later{});
        if (nowLane_.empty()) {
            frontWhen_ = heap_.front().when;
        }
    }
    ++nextOrder_;
    return (std::uint64_t{s.generation} << kSlotBits) | slot;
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

void Scheduler::FreeSlot(std::uint32_t slot)
{
    Slot& s = slots_[slot];
    ++s.generation;  // ids of this use of the slot go stale
    if (s.generation == 0) {
        s.generation = 1;  // keep ids non-zero
    }
    freeSlots_.push_back(slot);
}

void Scheduler::PopTop()
{
    const std::uint32_t slot = heap_.front().slot;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    UpdateFrontWhen();
    FreeSlot(slot);
}

void Scheduler::DropCancelledTop()
{
    while (!heap_.empty() && !slots_[heap_.front().slot].live) {
        PopTop();
    }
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
    for (;;) {
        DropCancelledTop();
        std::uint32_t slot = 0;
        bool fromNow = false;
        // The heap's events at the current time go first: they were all
        // scheduled before anything in the current time's list.
        if (!heap_.empty() && heap_.front().when <= now_) {
            slot = heap_.front().slot;
        } else {
            DropCancelledNow();
            if (!nowLane_.empty()) {
                slot = nowLane_[nowHead_];
                fromNow = true;
            } else if (!heap_.empty() && heap_.front().when <= t) {
                slot = heap_.front().slot;
                now_ = heap_.front().when;
            } else {
                break;
            }
        }
        Slot& s = slots_[slot];
        Action action = s.action;
        s.live = false;
        --live_;
        if (fromNow) {
            PopNow();
        } else {
            PopTop();
        }
        ++eventsRun_;
        action();
    }
}

}  // namespace simcore
