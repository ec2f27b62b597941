#include "bus_link/session.h"

#include <algorithm>
#include <cstdio>

namespace vbus {

namespace link {

namespace {

constexpr std::size_t kReadLimit = std::size_t{64} * 1024;

Message Of(Kind kind)
{
    Message m;
    m.kind = kind;
    return m;
}

}  // namespace

namespace fault = vbus::fault;

LinkSession::LinkSession(vbus::Bus& bus, std::unique_ptr<Connection> connection, Log log, Admission admission,
                         SharedRing* ring)
    : bus_(bus),
      connection_(std::move(connection)),
      log_(std::move(log)),
      admission_(std::move(admission)),
      name_(connection_->Peer()),
      ring_(ring)
{
    // A node given up is told why.
    connection_->SetFarewell({[](const std::string& why) { return Encode(ErrorMessage(why)); }, '\n'});
}

void LinkSession::Note(Event event, const std::string& line)
{
    if (log_) {
        log_(event, line);
    } else {
        std::fprintf(stderr, "canbus: %s\n", line.c_str());
    }
}

LinkSession::~LinkSession()
{
    if (ringSlot_) {
        ring_->FreeSlot(*ringSlot_);
    }
    if (joined_) {
        bus_.RemoveObserver(*this);
        bus_.Detach(*this);
        bus_.Wake();
    }
}

void LinkSession::Send(const Message& message)
{
    if (heldFrame_) {
        SendHeldFrame(false);
    }
    Deliver(message);
}

void LinkSession::SendHeldFrame(bool carried)
{
    Message m = *heldFrame_;
    heldFrame_.reset();
    m.carried = carried;
    Deliver(m);
}

void LinkSession::Deliver(const Message& message)
{
    // The reason for giving a node up goes where it is sure to be read.
    if (!ringSlot_ || message.kind == Kind::Error) {
        connection_->Send(Encode(message));
        return;
    }
    if (!connection_->Ok()) {
        return;
    }
    if (!ring_->Append(*ringSlot_, message)) {
        FellBehind();
        return;
    }
    wakeDue_ = true;
}

void LinkSession::AfterPublish()
{
    static const std::string kWakeLine = Encode(Of(Kind::Wake));
    if (ringSlot_ && wakeDue_) {
        wakeDue_ = false;
        if (ring_->TakeSleeping(*ringSlot_)) {
            connection_->Send(kWakeLine);
        }
    }
}

// The node left a whole ring unread: it cannot keep up with the bus. It is
// told how far behind it fell (on its connection, where it is sure to be
// read), and given up.
void LinkSession::FellBehind()
{
    Note(Event::ProtocolError, name_ + " fell " + std::to_string(ring_->Lagging(*ringSlot_)) +
                                   " messages behind the bus (more than the shared ring holds); given up");
    // The reason a node that stops reading its connection is given.
    connection_->Fail("too far behind (stopped reading)");  // its farewell tells the node why
}

// The node mapped the ring the server offered: from the next entry on, its
// messages go there. What it was sent before came on its connection, and the
// RINGFROM there tells it where in the ring to go on.
void LinkSession::UseRing(std::uint64_t token)
{
    if (ringSlot_ || !ring_ || token != ring_->Token()) {
        return;  // it stays on its connection
    }
    if (heldFrame_) {
        SendHeldFrame(false);
    }
    const std::optional<unsigned> slot = ring_->TakeSlot();
    if (!slot) {
        return;
    }
    Message m = Of(Kind::RingFrom);
    m.slot = *slot;
    m.seq = ring_->NextSeq();
    connection_->Send(Encode(m));
    ringSlot_ = slot;
}

void LinkSession::EndOfStep()
{
    // No matching bus frame came in this step, so the frame goes out marked as not carried.
    if (heldFrame_) {
        SendHeldFrame(false);
    }
}

void LinkSession::Refuse(const std::string& why)
{
    if (joined_) {
        Note(Event::ProtocolError, "refused " + name_ + ": " + why);
    }
    if (heldFrame_) {
        SendHeldFrame(false);
    }
    connection_->Fail(why);  // its farewell tells the node why
}

void LinkSession::OnReadable()
{
    reader_.Feed(connection_->Read(kReadLimit));
    // What came before the client closed its side is still taken.
    while (connection_->Writable()) {
        auto line = reader_.Next();
        if (!line) {
            break;
        }
        Handle(*line);
    }
    if (connection_->Writable() && reader_.Failed()) {
        Refuse("message longer than " + std::to_string(kMaxLineLength) + " bytes");
    }
}

void LinkSession::Handle(const std::string& line)
{
    auto m = Decode(line);
    if (!m) {
        Refuse("bad message (" + m.why() + ")");
        return;
    }
    if (!joined_) {
        if (m->kind != Kind::Hello || m->protocol != kProtocolName) {
            Refuse("expected HELLO " + std::string(kProtocolName) + " " + std::to_string(kProtocolVersion));
            return;
        }
        if (m->version < kOldestProtocolVersion || m->version > kProtocolVersion) {
            Refuse("protocol version " + std::to_string(m->version) + " is not supported, this server speaks " +
                   std::to_string(kOldestProtocolVersion) + " to " + std::to_string(kProtocolVersion));
            return;
        }
        if (m->name.empty()) {
            Refuse("HELLO without a node name");
            return;
        }
        if (admission_) {
            if (const std::string refusal = admission_(); !refusal.empty()) {
                Refuse(refusal);
                return;
            }
        }
        name_ = m->name + "@" + connection_->Peer();
        version_ = m->version;
        Send(HelloFromServer(bus_.BitRate(), bus_.Sched().Now(), version_));
        joined_ = true;
        bus_.Attach(*this);
        bus_.AddObserver(*this);
        toldBusy_ = !bus_.Busy();  // differs: the first SendBusState goes out
        SendBusState();
        if (ring_ && version_ >= kRingVersion) {
            Message offer = Of(Kind::RingOffer);
            offer.path = ring_->Path();
            offer.token = ring_->Token();
            Send(offer);
        }
        Note(Event::Joined, name_ + " joined");
        return;
    }
    if (m->kind == Kind::RingUse && version_ >= kRingVersion) {
        UseRing(m->token);
        return;
    }
    if (m->kind == Kind::Nodes && version_ >= kNodesVersion) {
        SendNodes();
        return;
    }
    if (m->kind != Kind::State) {
        Refuse("expected STATE");
        return;
    }
    // One pending transmission, as a controller holds: another request
    // comes only after that one was sent, tried once, or withdrawn.
    const bool pending = state_.request && state_.seq > completedSeq_;
    if (pending && m->state.request && m->state.seq != state_.seq) {
        Refuse("transmit request " + std::to_string(m->state.seq) + " while request " + std::to_string(state_.seq) +
               " is pending (one at a time)");
        return;
    }
    ApplyState(m->state);
    bus_.Wake();
}

// Every other node of the bus, in the order they joined, and how many.
void LinkSession::SendNodes()
{
    std::uint64_t count = 0;
    for (const Node* node : bus_.Nodes()) {
        if (node == this) {
            continue;
        }
        Message m = Of(Kind::NodeStatus);
        m.node = StatusOf(*node);
        // One token on the line, short enough for it.
        constexpr std::size_t kMaxShownName = 160;
        m.node.name.resize(std::min(m.node.name.size(), kMaxShownName));
        for (char& c : m.node.name) {
            c = c > ' ' && c < 0x7F ? c : '_';
        }
        if (m.node.name.empty()) {
            m.node.name = "_";
        }
        Send(m);
        ++count;
    }
    Message end = Of(Kind::NodesEnd);
    end.seq = count;
    Send(end);
}

void LinkSession::ApplyState(const NodeState& state)
{
    // A node this server put bus-off comes back only through its own reset:
    // it reports itself inactive, then active again, with fresh counters.
    if (counters_.busOff && !state.active) {
        counters_ = fault::Counters{};
    }
    state_ = state;
}

void LinkSession::Count(fault::Outcome outcome)
{
    const fault::Counters before = counters_;
    counters_ = fault::Count(counters_, outcome);
    if (counters_.busOff && !before.busOff) {
        Note(Event::ErrorState, name_ + " is bus-off (transmit error count " + std::to_string(counters_.tx) + ")");
    } else if (counters_.ErrorPassive() && !before.ErrorPassive()) {
        Note(Event::ErrorState, name_ + " is error passive (transmit error count " + std::to_string(counters_.tx) +
                                    ", receive error count " + std::to_string(counters_.rx) + ")");
    }
}

void LinkSession::SendBusState()
{
    // The time since which the bus has been idle means something only while it is idle.
    const bool told = bus_.Busy() ? toldBusy_ : !toldBusy_ && bus_.IdleSince() == toldIdleSince_;
    if (!joined_ || told) {
        return;
    }
    toldBusy_ = bus_.Busy();
    toldIdleSince_ = bus_.IdleSince();
    Message m;
    m.kind = Kind::Bus;
    m.busy = toldBusy_;
    m.idleSince = toldIdleSince_;
    Send(m);
}

const vbus::TxRequest* LinkSession::Pending() const
{
    // A request whose number is not above completedSeq_ is finished. After 7 completes, a state
    // still carrying 7 offers nothing, while 8 is offered. The returned pointer leads into state_,
    // which the next STATE message overwrites.
    if (!Active() || !state_.request || state_.seq <= completedSeq_) {
        return nullptr;
    }
    offeredSeq_ = state_.seq;
    return &*state_.request;
}

namespace {

// A bus event for the joining side, at its bus time.
Message BusEvent(Kind kind, simcore::Nanos when)
{
    Message m = Of(kind);
    m.time = when;
    return m;
}

}  // namespace

void LinkSession::OnTxStart(simcore::Nanos when)
{
    Message m = BusEvent(Kind::TxStart, when);
    m.seq = offeredSeq_;
    Send(m);
    toldBusy_ = true;
}

void LinkSession::OnTxEnd(simcore::Nanos when, const vbus::TxReport& report)
{
    const bool singleShot = state_.request && state_.seq == offeredSeq_ && state_.request->singleShot;
    if (report.result == vbus::TxResult::Success || singleShot) {
        completedSeq_ = std::max(completedSeq_, offeredSeq_);
    }
    switch (report.result) {
    case vbus::TxResult::Success:
        txSuccess_ = when;
        Count(fault::Outcome::TxSuccess);
        break;
    case vbus::TxResult::AckError:
        Count(fault::Outcome::TxAckError);
        break;
    case vbus::TxResult::Destroyed:
        Count(fault::Outcome::TxError);
        break;
    case vbus::TxResult::ArbitrationLost:
        break;
    }
    Message m = BusEvent(Kind::TxEnd, when);
    m.seq = offeredSeq_;
    m.report = report;
    Send(m);
}

void LinkSession::OnRxStart(simcore::Nanos when)
{
    Send(BusEvent(Kind::RxStart, when));
    toldBusy_ = true;
}

void LinkSession::OnRxFrame(simcore::Nanos when, const vbus::Frame& frame)
{
    // Its own frame, received back at the end of its transmission, counts
    // nothing more: the transmission did.
    const bool own = txSuccess_ && *txSuccess_ == when;
    if (!own && !state_.listenOnly) {
        Count(fault::Outcome::RxSuccess);
    }
    Message m = BusEvent(Kind::RxFrame, when);
    m.frame = frame;
    if (heldFrame_) {
        SendHeldFrame(false);
    }
    heldFrame_ = m;
}

void LinkSession::OnRxError(simcore::Nanos when, const vbus::BusError& error)
{
    if (!state_.listenOnly) {
        Count(fault::Outcome::RxError);
    }
    Message m = BusEvent(Kind::RxError, when);
    m.error = error;
    Send(m);
}

void LinkSession::OnBusFrame(simcore::Nanos when, const vbus::Frame& frame)
{
    if (heldFrame_ && heldFrame_->time == when && heldFrame_->frame == frame) {
        SendHeldFrame(true);
        return;
    }
    Message m = BusEvent(Kind::Frame, when);
    m.frame = frame;
    Send(m);
}

}  // namespace link

}  // namespace vbus
