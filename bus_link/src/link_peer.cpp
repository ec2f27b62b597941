// The joining side's protocol engine for one node.
#include "bus_link/link_peer.h"

#include <algorithm>
#include <cstdint>

namespace vbus {

namespace link {

LinkPeer::LinkPeer(Bus& local, Node& node, Nanos serverTimeAtStart, Sink sink)
    : bus_(local),
      node_(node),
      offset_(static_cast<std::int64_t>(local.Sched().Now()) - static_cast<std::int64_t>(serverTimeAtStart)),
      sink_(std::move(sink))
{
    bus_.SetRemote(this);
    ReportState();
}

LinkPeer::~LinkPeer()
{
    Detach();
}

void LinkPeer::Detach()
{
    if (attached_) {
        attached_ = false;
        for (const Waiting& w : waiting_) {  // messages still waiting for their time are dropped
            bus_.Sched().Cancel(w.event);
        }
        waiting_.clear();
        waitingFrames_ = 0;
        bus_.SetRemote(nullptr);
    }
}

Nanos LinkPeer::Local(Nanos serverTime) const
{
    std::int64_t t = static_cast<std::int64_t>(serverTime) + offset_;
    return t < 0 ? 0 : static_cast<Nanos>(t);
}

NodeState LinkPeer::Sample()
{
    NodeState s;
    s.active = node_.Active();
    s.listenOnly = node_.ListenOnly();
    s.selfTest = node_.SelfTest();
    s.errorPassive = node_.ErrorPassive();
    s.timingFits = node_.TimingFits(bus_.BitRate());
    const TxRequest* request = node_.Pending();
    // Every request ends with the node showing none (a state sample follows
    // each applied message and each wake), so a request seen after none is new.
    if (request && !hadRequest_) {
        ++seq_;
    }
    hadRequest_ = request != nullptr;
    s.seq = seq_;
    if (request) {
        s.request = *request;
    }
    return s;
}

void LinkPeer::ReportState()
{
    if (!attached_ || reporting_) {
        return;
    }
    reporting_ = true;
    NodeState s = Sample();
    if (!sent_ || *sent_ != s) {
        sent_ = s;
        Message m;
        m.kind = Kind::State;
        m.state = s;
        sink_(Encode(m));
    }
    reporting_ = false;
}

simcore::Parsed<std::monostate> LinkPeer::Receive(const Message& m)
{
    using Received = simcore::Parsed<std::monostate>;
    if (!attached_) {
        return Received::Fail("the link is gone");
    }
    switch (m.kind) {
    case Kind::Hello:
    case Kind::State:
    case Kind::RingOffer:  // the transport's, taken by the client
    case Kind::RingUse:
    case Kind::RingFrom:
    case Kind::Wake:
    case Kind::Nodes:
    case Kind::NodeStatus:  // taken by the client
    case Kind::NodesEnd:
        return Received::Fail("unexpected message from the server");
    case Kind::Error:
        return Received::Fail(m.text);
    default:
        break;
    }
    // Each message takes effect at its own time on the local clock, in the
    // order the server sent them: a board that runs behind the host reads
    // them ahead of their time, and a burst of them must not reach the node
    // at once. The bus state carries no time and goes with what came before.
    // Messages that come late (a stalled server) take effect as soon as
    // possible but keep the length of each frame, so they still reach the
    // node frame by frame; the delay is made up in the gaps between frames.
    const Nanos now = bus_.Sched().Now();
    if (m.kind != Kind::Bus && Local(m.time) <= now + kMaxLead) {
        leadSince_.reset();
    } else if (m.kind != Kind::Bus && !leadSince_) {
        leadSince_ = now;
    } else if (m.kind != Kind::Bus && now - *leadSince_ >= kMaxLead) {
        const std::uint64_t frames = waitingFrames_ + (m.kind == Kind::RxFrame || m.kind == Kind::Frame);
        return Received::Fail("this board fell " + std::to_string((Local(m.time) - now) / simcore::kNanosPerMilli) +
                              " ms behind the bus (its host cannot keep up); " + std::to_string(frames) +
                              " frames the bus carried are lost to it");
    }
    Nanos at = applyAt_;
    if (m.kind != Kind::Bus) {
        const bool startsFrame = m.kind == Kind::TxStart || m.kind == Kind::RxStart;
        const Nanos kept = startsFrame || !lastTime_ || m.time < *lastTime_ ? 0 : m.time - *lastTime_;
        at = std::max(Local(m.time), applyAt_ + kept);
        lastTime_ = m.time;
    }
    applyAt_ = std::max(at, now);
    if (waiting_.empty() && at <= now) {
        Apply(m);
        ReportState();
        return Received::Ok({});
    }
    waiting_.push_back({m, 0});
    waitingFrames_ += m.kind == Kind::RxFrame || m.kind == Kind::Frame;
    waiting_.back().event = bus_.Sched().At(at, [this] { ApplyNextWaiting(); });
    return Received::Ok({});
}

void LinkPeer::ApplyNextWaiting()
{
    const Message m = std::move(waiting_.front().message);
    waiting_.pop_front();
    waitingFrames_ -= m.kind == Kind::RxFrame || m.kind == Kind::Frame;
    Apply(m);
    ReportState();
}

void LinkPeer::Apply(const Message& m)
{
    const Nanos when = Local(m.time);
    switch (m.kind) {
    case Kind::Bus:
        bus_.SetRemoteState(m.busy, Local(m.idleSince));
        break;
    case Kind::TxStart:
        // A frame's start says the bus is busy; the server sends no BUS for it.
        bus_.SetRemoteState(true, bus_.IdleSince());
        if (m.seq == seq_ && hadRequest_) {
            node_.OnTxStart(when);
        }
        break;
    case Kind::TxEnd:
        // A report of an earlier request (ended here before the server knew) is stale.
        if (m.seq == seq_ && hadRequest_) {
            node_.OnTxEnd(when, m.report);
        }
        break;
    case Kind::RxStart:
        bus_.SetRemoteState(true, bus_.IdleSince());
        node_.OnRxStart(when);
        break;
    case Kind::RxFrame:
        node_.OnRxFrame(when, m.frame);
        if (m.carried) {
            bus_.NotifyObservers(when, m.frame);
        }
        break;
    case Kind::RxError:
        node_.OnRxError(when, m.error);
        break;
    case Kind::Frame:
        bus_.NotifyObservers(when, m.frame);
        break;
    case Kind::Hello:
    case Kind::State:
    case Kind::Error:
    case Kind::RingOffer:
    case Kind::RingUse:
    case Kind::RingFrom:
    case Kind::Wake:
    case Kind::Nodes:
    case Kind::NodeStatus:
    case Kind::NodesEnd:
        break;
    }
}

}  // namespace link

}  // namespace vbus
