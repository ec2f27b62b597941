// A board (or any node) joined over the bus link: its stand-in on the bus.
#pragma once

#include <memory>
#include <string>

#include "net.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/link.h"

namespace canbus {

class LinkSession : public vbus::Node, private vbus::FrameObserver {
public:
    LinkSession(vbus::Bus& bus, std::unique_ptr<Connection> connection);
    ~LinkSession() override;
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    Connection& Conn() { return *connection_; }
    bool Joined() const { return joined_; }
    void OnReadable();
    // The shared bus's state changed.
    void SendBusState();

    // vbus::Node: the state the node last reported.
    std::string NodeName() const override { return name_; }
    bool Active() const override { return joined_ && connection_->Ok() && state_.active; }
    bool ListenOnly() const override { return state_.listenOnly; }
    bool SelfTest() const override { return state_.selfTest; }
    bool ErrorPassive() const override { return state_.errorPassive; }
    bool TimingFits(std::uint32_t) const override { return state_.timingFits; }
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
    void Send(const vbus::link::Message& message);

    vbus::Bus& bus_;
    std::unique_ptr<Connection> connection_;
    vbus::link::LineReader reader_;
    std::string name_;
    bool joined_ = false;
    vbus::link::NodeState state_;
    // Requests up to this number are done here (sent, or single-shot and
    // tried): a state report that still shows one, sent before the node
    // heard the outcome, does not bring it back.
    std::uint64_t completedSeq_ = 0;
    // The request the bus last took (it asks through Pending()).
    mutable std::uint64_t offeredSeq_ = 0;
};

}  // namespace canbus
