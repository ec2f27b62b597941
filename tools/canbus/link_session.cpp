/*
 * Carries one connection's messages to the bus and the bus's callbacks back to the connection.
 * Input is split into lines and decoded; the first message must be a matching HELLO, which joins
 * the node to the bus, and each later one must be a STATE that replaces the stored state. The bus
 * then reads that state through the node queries, and a request's sequence number links an offer
 * to its outcome. A message that breaks these rules is answered with an error and fails the
 * connection.
 */
#include "link_session.h"

#include <cstdio>

namespace canbus {

namespace {

constexpr std::size_t kReadLimit = 16 * 1024;

}  // namespace

namespace link = vbus::link;

// The name is read through connection_ because the parameter has already been moved from. This
// relies on connection_ being declared before name_.
LinkSession::LinkSession(vbus::Bus& bus, std::unique_ptr<Connection> connection)
    : bus_(bus), connection_(std::move(connection)), name_(connection_->Peer())
{
}

LinkSession::~LinkSession()
{
    if (joined_) {
        bus_.RemoveObserver(*this);
        bus_.Detach(*this);
        bus_.Wake();
    }
}

void LinkSession::Send(const link::Message& message)
{
    connection_->Send(link::Encode(message));
}

void LinkSession::Refuse(const std::string& why)
{
    std::fprintf(stderr, "canbus: refused %s: %s\n", name_.c_str(), why.c_str());
    Send(link::ErrorMessage(why));
    connection_->Fail(why);
}

void LinkSession::OnReadable()
{
    std::string bytes = connection_->Read(kReadLimit);
    if (!reader_.Feed(bytes)) {
        Refuse("message longer than " + std::to_string(link::kMaxLineLength) + " bytes");
        return;
    }
    while (connection_->Ok()) {
        auto line = reader_.Next();
        if (!line) {
            break;
        }
        Handle(*line);
    }
}

void LinkSession::Handle(const std::string& line)
{
    std::string why;
    auto m = link::Decode(line, &why);
    if (!m) {
        Refuse("bad message (" + why + ")");
        return;
    }
    if (!joined_) {
        if (m->kind != link::Kind::Hello || m->protocol != link::kProtocolName) {
            Refuse("expected HELLO " + std::string(link::kProtocolName) + " " + std::to_string(link::kProtocolVersion));
            return;
        }
        if (m->version != link::kProtocolVersion) {
            Refuse("protocol version " + std::to_string(m->version) + " is not supported, this server speaks " +
                   std::to_string(link::kProtocolVersion));
            return;
        }
        if (m->name.empty()) {
            Refuse("HELLO without a node name");
            return;
        }
        name_ = m->name + "@" + connection_->Peer();
        // The greeting is sent before the session attaches, so no bus event can precede it.
        // joined_ must be set before SendBusState, which otherwise sends nothing.
        Send(link::HelloFromServer(bus_.BitRate(), bus_.Sched().Now()));
        joined_ = true;
        bus_.Attach(*this);
        bus_.AddObserver(*this);
        SendBusState();
        std::fprintf(stderr, "canbus: %s joined\n", name_.c_str());
        return;
    }
    if (m->kind != link::Kind::State) {
        Refuse("expected STATE");
        return;
    }
    state_ = m->state;
    bus_.Wake();
}

void LinkSession::SendBusState()
{
    if (!joined_) {
        return;
    }
    link::Message m;
    m.kind = link::Kind::Bus;
    m.busy = bus_.Busy();
    m.idleSince = bus_.IdleSince();
    Send(m);
}

const vbus::TxRequest* LinkSession::Pending() const
{
    // With completedSeq_ at 7, a state that still shows request 7 offers nothing, while request 8
    // is offered. As completedSeq_ starts at 0, a request numbered 0 is not offered.
    if (!Active() || !state_.request || state_.seq <= completedSeq_) {
        return nullptr;
    }
    offeredSeq_ = state_.seq;
    return &*state_.request;
}

namespace {

// A bus event for the joining side, at its bus time.
link::Message Event(link::Kind kind, simcore::Nanos when)
{
    link::Message m;
    m.kind = kind;
    m.time = when;
    return m;
}

}  // namespace

void LinkSession::OnTxStart(simcore::Nanos when)
{
    link::Message m = Event(link::Kind::TxStart, when);
    m.seq = offeredSeq_;
    Send(m);
}

void LinkSession::OnTxEnd(simcore::Nanos when, const vbus::TxReport& report)
{
    // A newer state may have replaced the request since it was offered, so its single-shot flag
    // counts only while the numbers still match. A failed request that is not single-shot stays
    // open and is offered again.
    const bool singleShot = state_.request && state_.seq == offeredSeq_ && state_.request->singleShot;
    if (report.result == vbus::TxResult::Success || singleShot) {
        completedSeq_ = std::max(completedSeq_, offeredSeq_);
    }
    link::Message m = Event(link::Kind::TxEnd, when);
    m.seq = offeredSeq_;
    m.report = report;
    Send(m);
}

void LinkSession::OnRxStart(simcore::Nanos when)
{
    Send(Event(link::Kind::RxStart, when));
}

void LinkSession::OnRxFrame(simcore::Nanos when, const vbus::Frame& frame)
{
    link::Message m = Event(link::Kind::RxFrame, when);
    m.frame = frame;
    Send(m);
}

void LinkSession::OnRxError(simcore::Nanos when, const vbus::BusError& error)
{
    link::Message m = Event(link::Kind::RxError, when);
    m.error = error;
    Send(m);
}

void LinkSession::OnBusFrame(simcore::Nanos when, const vbus::Frame& frame)
{
    link::Message m = Event(link::Kind::Frame, when);
    m.frame = frame;
    Send(m);
}

}  // namespace canbus
