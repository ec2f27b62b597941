// Errors on the bus: error flags that destroy a frame, the suspension of
// error-passive transmitters, and what the observers hear of them.
#include "bus_impl.h"

namespace vbus {

NodeList Bus::Impl::PassiveTransmitters() const
{
    NodeList out;
    for (Node* t : air_.transmitters) {
        if (Attached(t) && t->ErrorPassive()) {
            out.push_back(t);
        }
    }
    return out;
}

void Bus::Impl::NoteSuspension(const NodeList& passiveTransmitters, Nanos idleAt)
{
    Nanos until = idleAt + bus_.BitsToNanos(kSuspendTransmissionBits);
    for (Node* t : passiveTransmitters) {
        auto it = std::find_if(suspended_.begin(), suspended_.end(),
                               [t](const std::pair<Node*, Nanos>& s) { return s.first == t; });
        if (it != suspended_.end()) {
            it->second = until;
        } else {
            suspended_.emplace_back(t, until);
        }
    }
}

// The transmitters see the error flag as a bit error of their own; the
// receivers see it (or their own misfit) as a stuff error.
void Bus::Impl::Destroy(const BusError& rxError)
{
    const Nanos now = Now();
    const Nanos idleAt = now + bus_.BitsToNanos(kErrorFrameBits);
    const NodeList transmitters(air_.transmitters);
    const NodeList receivers = PresentReceivers();
    const NodeStates before = StatesOf(transmitters, receivers);
    NoteSuspension(PassiveTransmitters(), idleAt);
    EndAt(idleAt);
    for (Node* t : transmitters) {
        if (Attached(t)) {
            t->OnTxEnd(now, TxReport{TxResult::Destroyed, 0});
        }
    }
    for (Node* r : receivers) {
        if (Present(r)) {
            r->OnRxError(now, rxError);
        }
    }
    BusErrorEvent destroyed;
    destroyed.kind = BusErrorEvent::Kind::Protocol;
    destroyed.type = rxError.type;
    destroyed.segment = rxError.segment;
    ReportError(now, destroyed, before);
}

Bus::Impl::NodeStates Bus::Impl::StatesOf(const NodeList& transmitters, const NodeList& receivers) const
{
    NodeStates states;
    if (bus_.errorListeners_ == 0) {
        return states;  // nobody hears the state changes
    }
    for (Node* t : transmitters) {
        states.push_back({t, true, t->ErrorPassive(), t->Active()});
    }
    for (Node* r : receivers) {
        states.push_back({r, false, r->ErrorPassive(), r->Active()});
    }
    return states;
}

// Each report goes to every observer in turn; one that leaves while
// reports go out hears no more of them. The state changes are taken before
// any report goes out.
void Bus::Impl::ReportError(Nanos when, const BusErrorEvent& event, const NodeStates& before)
{
    if (bus_.errorListeners_ == 0) {
        return;
    }
    struct Change {
        const NodeState* state;
        BusErrorEvent::Kind kind;
    };
    InlineList<Change, 2 * kInlineNodes> changes;
    for (const NodeState& s : before) {
        if (!Attached(s.node)) {
            continue;
        }
        if (!s.passive && s.node->ErrorPassive()) {
            changes.push_back({&s, BusErrorEvent::Kind::ErrorPassive});
        }
        if (s.active && !s.node->Active()) {
            changes.push_back({&s, BusErrorEvent::Kind::BusOff});
        }
    }
    const InlineList<FrameObserver*, kInlineNodes> observers(bus_.observers_);
    auto report = [&](const BusErrorEvent& e) {
        for (FrameObserver* o : observers) {
            if (Contains(bus_.observers_, o)) {
                o->OnBusError(when, e);
            }
        }
    };
    report(event);
    for (const Change& c : changes) {
        BusErrorEvent change;
        change.kind = c.kind;
        change.node = c.state->node->NodeName();
        change.byTransmitter = c.state->transmitter;
        report(change);
    }
}

void Bus::Impl::TransmitterLeft(std::uint8_t seg)
{
    // The frame breaks off; the receivers flag the error.
    const Nanos now = Now();
    const NodeList receivers = PresentReceivers();
    EndAt(now + bus_.BitsToNanos(kErrorFrameBits));
    for (Node* r : receivers) {
        if (Present(r)) {
            r->OnRxError(now, BusError{ErrorType::Form, false, seg});
        }
    }
}

}  // namespace vbus
