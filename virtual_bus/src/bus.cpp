// The bus model.
//
// A frame goes through three checkpoints, each an event on the scheduler, so
// the state every node has at that moment decides:
//   1. the first bit after the control field: errors that do not depend on
//      the acknowledge are detected here. A receiver whose bit timing does not
//      fit sees stuff errors from the first bits on; placing its detection
//      after the arbitration and control fields keeps the arbitration exact
//      and gives destroyed frames a realistic length. An error-active,
//      non-listen-only misfit sends an error flag that destroys the frame for
//      everyone; other misfits just stop receiving it.
//   2. the ACK slot: the frame is acknowledged or the transmitter sees an ACK
//      error and flags it (an error-active transmitter's flag destroys the
//      frame for the receivers; an error-passive one's flag is recessive, so
//      the receivers still get the frame).
//   3. the end of the frame (intermission included): delivery.
// After an error flag the bus stays busy for the flag, the error delimiter and
// the intermission. An error-passive transmitter waits another 8 bits
// (suspend transmission) before it may start again, after any frame it sent.
#include "bus_impl.h"

#include <stdexcept>

namespace vbus {

const FrameBits& Bus::Impl::BitsOf(const Frame& frame)
{
    for (const CachedBits& c : bitsCache_) {
        if (c.valid && c.frame == frame) {
            return c.bits;
        }
    }
    CachedBits& slot = bitsCache_[bitsCacheNext_];
    bitsCacheNext_ = (bitsCacheNext_ + 1) % kBitsCacheSize;
    slot.frame = frame;
    slot.bits = BuildFrameBits(frame);
    slot.valid = true;
    return slot.bits;
}

void Bus::Impl::ScheduleArbitration(Nanos when)
{
    if (bus_.arbitrationScheduled_) {
        if (arbitrationAt_ <= when) {
            return;
        }
        Drop(arbitrationEvent_);
    }
    bus_.arbitrationScheduled_ = true;
    arbitrationAt_ = when;
    arbitrationEvent_ = Post(when, [this] { Arbitrate(); });
}

void Bus::Impl::CancelArbitration()
{
    if (bus_.arbitrationScheduled_) {
        Drop(arbitrationEvent_);
        bus_.arbitrationScheduled_ = false;
        arbitrationEvent_ = 0;
    }
}

void Bus::Impl::Forget(Node* node)
{
    suspended_.erase(std::remove_if(suspended_.begin(), suspended_.end(),
                                    [node](const std::pair<Node*, Nanos>& s) { return s.first == node; }),
                     suspended_.end());
    if (!onAir_) {
        return;
    }
    auto& tx = air_.transmitters;
    for (std::size_t i = 0; i < tx.size();) {
        if (tx[i] == node) {
            tx.erase(tx.begin() + static_cast<std::ptrdiff_t>(i));
            air_.selfReception.erase(air_.selfReception.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    auto& rx = air_.receivers;
    rx.erase(std::remove(rx.begin(), rx.end(), node), rx.end());
}

Nanos Bus::Impl::SuspendedUntil(const Node* node) const
{
    for (const auto& s : suspended_) {
        if (s.first == node) {
            return s.second;
        }
    }
    return 0;
}

NodeList Bus::Impl::PresentReceivers() const
{
    NodeList out;
    for (Node* r : air_.receivers) {
        if (Present(r)) {
            out.push_back(r);
        }
    }
    return out;
}

void Bus::Impl::TakeOffAir()
{
    for (Scheduler::EventId id : lossEvents_) {
        Drop(id);
    }
    lossEvents_.clear();
    onAir_ = false;
    if (phaseEvent_ != 0) {  // none while the frame's last event runs
        Drop(phaseEvent_);
        phaseEvent_ = 0;
    }
}

void Bus::Impl::EndAt(Nanos idleAt)
{
    TakeOffAir();
    phaseEvent_ = Post(idleAt, [this] { GoIdle(); });
}

bool Bus::Impl::EndNow()
{
    const std::optional<Nanos> next = NextDue();
    if (next && *next <= Now()) {
        EndAt(Now());
        return false;
    }
    TakeOffAir();
    return true;
}

void Bus::Impl::GoIdle()
{
    phaseEvent_ = 0;
    bus_.busy_ = false;
    bus_.idleSince_ = Now();
    bus_.NotifyIdle(Now());
    // GoIdle ends the event it runs in. With nothing else due now, an
    // arbitration scheduled for now would be the very next event to run, with
    // nothing between: it may as well run here.
    const std::optional<Nanos> next = NextDue();
    if (next && *next <= Now()) {
        ScheduleArbitration(Now());
        return;
    }
    CancelArbitration();
    Arbitrate();
}

// ---------------------------------------------------------------------------

Bus::Bus(Scheduler& scheduler, std::uint32_t bitRate) : scheduler_(scheduler), bitRate_(bitRate)
{
    if (bitRate == 0) {
        throw std::invalid_argument("bus bit rate 0");
    }
    impl_ = std::make_unique<Impl>(*this);
}

Bus::~Bus() = default;

Nanos Bus::BitTime() const
{
    return BitsToNanos(1);
}

Nanos Bus::BitsToNanos(std::uint64_t bits) const
{
    return (bits * kNanosPerSecond + bitRate_ / 2) / bitRate_;
}

void Bus::Attach(Node& node)
{
    CatchUp();
    if (!Contains(nodes_, &node)) {
        nodes_.push_back(&node);
    }
}

void Bus::Detach(Node& node)
{
    CatchUp();
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), &node), nodes_.end());
    impl_->Detached(&node);
}

void Bus::AddObserver(FrameObserver& observer)
{
    CatchUp();
    if (!Contains(observers_, &observer)) {
        observers_.push_back(&observer);
        errorListeners_ += observer.HearsErrors() ? 1 : 0;
    }
}

void Bus::RemoveObserver(FrameObserver& observer)
{
    CatchUp();
    if (Contains(observers_, &observer)) {
        errorListeners_ -= observer.HearsErrors() ? 1 : 0;
    }
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
    ++observerRemovals_;
}

void Bus::SetRemote(RemoteArbiter* remote)
{
    CatchUp();
    impl_->CancelArbitration();
    remote_ = remote;
    if (!remote_) {
        const bool wasBusy = busy_;
        busy_ = false;
        idleSince_ = scheduler_.Now();
        if (wasBusy) {
            NotifyIdle(idleSince_);
        }
        Wake();
    }
}

void Bus::SetRemoteState(bool busy, Nanos idleSince)
{
    CatchUp();
    if (remote_) {
        const bool wentBusy = busy && !busy_;
        const bool wentIdle = !busy && busy_;
        busy_ = busy;
        idleSince_ = idleSince;
        if (wentBusy) {
            NotifyActivity(scheduler_.Now());
        } else if (wentIdle) {
            NotifyIdle(scheduler_.Now());
        }
    }
}

void Bus::NotifyObservers(Nanos when, const Frame& frame)
{
    CatchUp();
    const InlineList<FrameObserver*, kInlineNodes> observers(observers_);
    const std::uint64_t removals = observerRemovals_;
    for (FrameObserver* o : observers) {
        if (observerRemovals_ == removals || Contains(observers_, o)) {
            o->OnBusFrame(when, frame);
        }
    }
}

void Bus::WatchActivity(FrameObserver& observer, bool on)
{
    CatchUp();
    Watch(activityWatchers_, observer, on);
}

void Bus::WatchIdle(FrameObserver& observer, bool on)
{
    CatchUp();
    Watch(idleWatchers_, observer, on);
}

void Bus::WatchFrameStarts(FrameObserver& observer, bool on)
{
    CatchUp();
    Watch(frameStartWatchers_, observer, on);
}

void Bus::Watch(std::vector<FrameObserver*>& watchers, FrameObserver& observer, bool on)
{
    const bool watching = Contains(watchers, &observer);
    if (on && !watching) {
        watchers.push_back(&observer);
    } else if (!on && watching) {
        watchers.erase(std::remove(watchers.begin(), watchers.end(), &observer), watchers.end());
    }
}

void Bus::NotifyWatchers(const std::vector<FrameObserver*>& watchers, void (FrameObserver::*notice)(Nanos), Nanos when)
{
    // A watcher may stop watching within its callback (a controller that
    // wakes or joins), or another one.
    const InlineList<FrameObserver*, kInlineNodes> taken(watchers);
    for (FrameObserver* o : taken) {
        if (Contains(watchers, o)) {
            (o->*notice)(when);
        }
    }
}

void Bus::Wake()
{
    CatchUp();
    if (remote_) {
        remote_->Wake();
        return;
    }
    if (!busy_) {
        impl_->ScheduleArbitration(impl_->Now());
    }
}

void Bus::SetRetryDeferral(bool on)
{
    CatchUp();
    deferral_ = on;
}

void Bus::CatchUpDeferred() const
{
    impl_->CatchUp(scheduler_.Now());
}

}  // namespace vbus
