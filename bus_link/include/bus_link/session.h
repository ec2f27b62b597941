// A board (or any node) joined over the bus link: its stand-in on the bus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bus_link/line_reader.h"
#include "bus_link/message.h"
#include "bus_link/net.h"
#include "bus_link/shared_ring.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/fault_confinement.h"

namespace vbus {

namespace link {

class LinkSession : public vbus::Node, private vbus::FrameObserver {
public:
    // What the session has to say to the server's operator: a node joined,
    // a joined node given up for what it sent, a node counted into error
    // passive or bus-off. (A connection refused at its hello is the
    // server's to tell: it says why it ended.)
    enum class Event { Joined, ProtocolError, ErrorState };
    using Log = std::function<void(Event event, const std::string& line)>;
    // Asked at a good hello: empty to let the node join, else why not.
    using Admission = std::function<std::string()>;

    // `ring`: the server's shared ring, offered to nodes that speak version 3
    // (none: every node is served over its connection).
    LinkSession(vbus::Bus& bus, std::unique_ptr<Connection> connection, Log log = {}, Admission admission = {},
                SharedRing* ring = nullptr);
    ~LinkSession() override;
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    Connection& Conn() { return *connection_; }
    // The connection, for what it still has to write once the session is gone.
    std::unique_ptr<Connection> TakeConnection() { return std::move(connection_); }
    bool Joined() const { return joined_; }
    void OnReadable();
    // The shared bus's state changed.
    void SendBusState();
    // One step of the bus ended: what this session holds back goes out.
    void EndOfStep();
    // The shared ring was published: a node that reads it and said it sleeps is woken, once.
    void AfterPublish();
    // Whether the node reads its messages from the shared ring.
    bool OnRing() const { return ringSlot_.has_value(); }
    // The error counters this server keeps for the node.
    const vbus::fault::Counters& Counters() const { return counters_; }

    // vbus::Node: the state the node last reported, within what the server
    // observed of it: a node this server counted into error passive or bus-off
    // is treated so, whatever it reports.
    std::string NodeName() const override { return name_; }
    bool Active() const override { return joined_ && connection_->Ok() && state_.active && !counters_.busOff; }
    bool ListenOnly() const override { return state_.listenOnly; }
    bool SelfTest() const override { return state_.selfTest; }
    bool ErrorPassive() const override { return state_.errorPassive || counters_.ErrorPassive(); }
    bool TimingFits(std::uint32_t) const override { return state_.timingFits; }
    std::optional<vbus::fault::Counters> FaultCounters() const override { return counters_; }
    const vbus::TxRequest* Pending() const override;
    void OnTxStart(simcore::Nanos when) override;
    void OnTxEnd(simcore::Nanos when, const vbus::TxReport& report) override;
    void OnRxStart(simcore::Nanos when) override;
    void OnRxFrame(simcore::Nanos when, const vbus::Frame& frame) override;
    void OnRxError(simcore::Nanos when, const vbus::BusError& error) override;

private:
    void OnBusFrame(simcore::Nanos when, const vbus::Frame& frame) override;
    void Handle(const std::string& line);
    void Refuse(const std::string& why);
    void Send(const Message& message);
    void SendHeldFrame(bool carried);
    // A message for the node: into the shared ring once it reads that, else on its connection.
    void Deliver(const Message& message);
    void UseRing(std::uint64_t token);
    void FellBehind();
    void Count(vbus::fault::Outcome outcome);
    void Note(Event event, const std::string& line);
    void SendNodes();
    void ApplyState(const NodeState& state);

    vbus::Bus& bus_;
    std::unique_ptr<Connection> connection_;
    Log log_;
    Admission admission_;
    LineReader reader_;
    std::string name_;
    bool joined_ = false;
    unsigned version_ = 0;  // the protocol version the node speaks
    SharedRing* ring_ = nullptr;
    std::optional<unsigned> ringSlot_;
    bool wakeDue_ = false;  // something went into the ring for the node since the last publication
    NodeState state_;
    vbus::fault::Counters counters_;
    std::optional<simcore::Nanos> txSuccess_;  // end of its last frame that went out
    // The bus state the node was last told (a frame's start tells it busy).
    bool toldBusy_ = false;
    simcore::Nanos toldIdleSince_ = 0;
    // A received frame held back until it is known whether the bus carried it
    // (then one RXFRAME tells the node and its recorders).
    std::optional<Message> heldFrame_;
    // Requests up to this number are done here (sent, or single-shot and
    // tried): a state report that still shows one, sent before the node
    // heard the outcome, does not bring it back.
    std::uint64_t completedSeq_ = 0;
    // The request the bus last took (it asks through Pending()).
    mutable std::uint64_t offeredSeq_ = 0;
};

}  // namespace link

}  // namespace vbus
