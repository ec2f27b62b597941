#include "bus_link/session.h"

#include <cstdio>

namespace vbus {

namespace link {

namespace {

constexpr std::size_t kReadLimit = 64 * 1024;

}  // namespace

namespace fault = vbus::fault;

LinkSession::LinkSession(vbus::Bus& bus, std::unique_ptr<Connection> connection, Log log, Admission admission)
    : bus_(bus),
      connection_(std::move(connection)),
      log_(std::move(log)),
      admission_(std::move(admission)),
      name_(connection_->Peer())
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
    connection_->Send(Encode(message));
}

void LinkSession::SendHeldFrame(bool carried)
{
    Message m = *heldFrame_;
    heldFrame_.reset();
    m.carried = carried;
    connection_->Send(Encode(m));
}

void LinkSession::EndOfStep()
{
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
        if (m->version != kProtocolVersion) {
            Refuse("protocol version " + std::to_string(m->version) + " is not supported, this server speaks " +
                   std::to_string(kProtocolVersion));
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
        Send(HelloFromServer(bus_.BitRate(), bus_.Sched().Now()));
        joined_ = true;
        bus_.Attach(*this);
        bus_.AddObserver(*this);
        toldBusy_ = !bus_.Busy();  // differs: the first SendBusState goes out
        SendBusState();
        Note(Event::Joined, name_ + " joined");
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
    Message m;
    m.kind = kind;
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
