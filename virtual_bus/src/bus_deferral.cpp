// A lone error-passive node whose frame nobody acknowledges retries it for as
// long as nothing changes, every attempt like the one before: the same frame,
// the same ACK error, the same suspension, one period after the last. While
// nobody looks, the bus runs none of them. Whatever looks (the bus's
// interface, the node's registers, anything scheduled, another event about
// to run) first has the bus catch up: the whole periods passed are skipped
// (they changed nothing but the times), and the attempt under way runs event
// by event at its own times, as it would have. The node's next attempts then
// run as events again, until the idle after one of them defers the rest.
#include "bus_impl.h"

namespace vbus {

namespace {

// Replay ids name no slot of the scheduler, so none of them can cancel a real event.
constexpr unsigned kReplaySlotBits = 32;
constexpr Scheduler::EventId kReplaySlot = (Scheduler::EventId{1} << kReplaySlotBits) - 1;

}  // namespace

Scheduler::EventId Bus::Impl::PostReplayed(Nanos when, Scheduler::Action action)
{
    const std::uint64_t order = replayOrder_++;
    const Scheduler::EventId id = (order + 1) << kReplaySlotBits | kReplaySlot;
    replay_.push_back(Replayed{std::max(when, replayNow_), order, id, action});
    return id;
}

void Bus::Impl::DropReplayed(Scheduler::EventId id)
{
    replay_.erase(std::remove_if(replay_.begin(), replay_.end(), [id](const Replayed& r) { return r.id == id; }),
                  replay_.end());
}

std::optional<Nanos> Bus::Impl::NextDueReplayed()
{
    std::optional<Nanos> next = bus_.scheduler_.NextTime();
    for (const Replayed& r : replay_) {
        next = next ? std::min(*next, r.when) : r.when;
    }
    return next;
}

bool Bus::Impl::Defer(Nanos nextStart)
{
    // Nobody hears the attempts, and nothing else is deferred.
    if (!bus_.deferral_ || replaying_ || bus_.scheduler_.Deferring() || bus_.remote_ != nullptr ||
        bus_.errorListeners_ > 0 || !bus_.activityWatchers_.empty() || !bus_.idleWatchers_.empty() ||
        !bus_.frameStartWatchers_.empty()) {
        return false;
    }
    // The attempt that just ended: one transmitter, nobody else, unacknowledged.
    if (!air_.unacknowledged || air_.collision || air_.transmitters.size() != 1 || !air_.receivers.empty() ||
        detachments_ != air_.detachmentsBefore) {
        return false;
    }
    Node* const node = air_.transmitters.front();
    // Nothing of the bus's own is due, and only the node takes part in traffic.
    if (phaseEvent_ != 0 || !lossEvents_.empty()) {
        return false;
    }
    for (const Node* n : bus_.nodes_) {
        if (n != node && n->Active()) {
            return false;
        }
    }
    const TxRequest* request = node->Pending();
    if (request == nullptr || request->frame != air_.frame || !node->QuietRetry()) {
        return false;
    }
    if (suspended_.size() != 1 || suspended_.front().first != node || suspended_.front().second != nextStart ||
        nextStart <= air_.start) {
        return false;
    }
    deferredStart_ = nextStart;
    deferredPeriod_ = nextStart - air_.start;
    bus_.deferred_ = true;
    bus_.scheduler_.SetDeferred(this);
    return true;
}

void Bus::Impl::CatchUp(Nanos through)
{
    if (!bus_.deferred_) {
        return;
    }
    bus_.deferred_ = false;
    bus_.scheduler_.SetDeferred(nullptr);
    // The whole periods passed: the state the last attempt left, that much later.
    if (through >= deferredStart_) {
        const Nanos shift = (through - deferredStart_) / deferredPeriod_ * deferredPeriod_;
        deferredStart_ += shift;
        air_.start += shift;
        bus_.idleSince_ += shift;
        suspended_.front().second += shift;
    }
    if (deferredStart_ > through) {
        ScheduleArbitration(deferredStart_);
        return;
    }
    // The attempt under way, from its start through `through`, each step at its time.
    replaying_ = true;
    replayNow_ = deferredStart_;
    ScheduleArbitration(deferredStart_);
    while (!replay_.empty()) {
        auto first = std::min_element(replay_.begin(), replay_.end(), [](const Replayed& a, const Replayed& b) {
            return a.when != b.when ? a.when < b.when : a.order < b.order;
        });
        if (first->when > through) {
            break;
        }
        const Replayed step = *first;
        replay_.erase(first);
        replayNow_ = step.when;
        Scheduler::Action action = step.action;
        action();
    }
    replaying_ = false;
    // What is still to come goes on the scheduler, in its order.
    std::sort(replay_.begin(), replay_.end(), [](const Replayed& a, const Replayed& b) { return a.order < b.order; });
    Scheduler::EventId arbitration = 0;
    Scheduler::EventId phase = 0;
    for (const Replayed& r : replay_) {
        const Scheduler::EventId id = bus_.scheduler_.At(r.when, r.action);
        if (r.id == arbitrationEvent_) {
            arbitration = id;
        } else if (r.id == phaseEvent_) {
            phase = id;
        }
    }
    arbitrationEvent_ = arbitration;
    phaseEvent_ = phase;
    replay_.clear();
}

}  // namespace vbus
