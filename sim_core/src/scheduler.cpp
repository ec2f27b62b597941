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
    heap_.push_back(Entry{when < now_ ? now_ : when, nextOrder_++, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    frontWhen_ = heap_.front().when;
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

void Scheduler::PopTop()
{
    const std::uint32_t slot = heap_.front().slot;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    frontWhen_ = heap_.empty() ? kNever : heap_.front().when;
    Slot& s = slots_[slot];
    ++s.generation;  // ids of this use of the slot go stale
    if (s.generation == 0) {
        s.generation = 1;  // keep ids non-zero
    }
    freeSlots_.push_back(slot);
}

void Scheduler::DropCancelledTop()
{
    while (!heap_.empty() && !slots_[heap_.front().slot].live) {
        PopTop();
    }
}

std::optional<Nanos> Scheduler::NextLiveTime()
{
    DropCancelledTop();
    if (heap_.empty()) {
        return std::nullopt;
    }
    return heap_.front().when;
}

void Scheduler::RunDue(Nanos t)
{
    for (;;) {
        DropCancelledTop();
        if (heap_.empty() || heap_.front().when > t) {
            break;
        }
        const Nanos when = heap_.front().when;
        Slot& s = slots_[heap_.front().slot];
        Action action = s.action;
        s.live = false;
        --live_;
        PopTop();
        if (when > now_) {
            now_ = when;
        }
        ++eventsRun_;
        action();
    }
}

}  // namespace simcore
