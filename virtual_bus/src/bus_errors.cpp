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
    const std::vector<NodeState> before = StatesOf(transmitters, receivers);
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

std::vector<Bus::Impl::NodeState> Bus::Impl::StatesOf(const NodeList& transmitters, const NodeList& receivers) const
{
    std::vector<NodeState> states;
    if (bus_.observers_.empty()) {
        return states;
    }
    for (Node* t : transmitters) {
        states.push_back({t, true, t->ErrorPassive(), t->Active()});
    }
    for (Node* r : receivers) {
        states.push_back({r, false, r->ErrorPassive(), r->Active()});
    }
    return states;
}

void Bus::Impl::ReportError(Nanos when, const BusErrorEvent& event, const std::vector<NodeState>& before)
{
    std::vector<BusErrorEvent> events{event};
    for (const NodeState& s : before) {
        if (!Attached(s.node)) {
            continue;
        }
        BusErrorEvent change;
        change.node = s.node->NodeName();
        change.byTransmitter = s.transmitter;
        if (!s.passive && s.node->ErrorPassive()) {
            change.kind = BusErrorEvent::Kind::ErrorPassive;
            events.push_back(change);
        }
        if (s.active && !s.node->Active()) {
            change.kind = BusErrorEvent::Kind::BusOff;
            events.push_back(change);
        }
    }
    const std::vector<FrameObserver*> observers = bus_.observers_;
    for (const BusErrorEvent& e : events) {
        for (FrameObserver* o : observers) {
            if (Contains(bus_.observers_, o)) {
                o->OnBusError(when, e);
            }
        }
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
