// A node on the bus for tests: it acknowledges (the bus does that for every
// node that fits the rate), records what it receives with the time, and sends
// the frames queued on it one after another; with echo set it sends every
// received frame back.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "virtual_bus/bus.h"

namespace testsupport {

class PeerNode : public vbus::Node {
public:
    struct Heard {
        simcore::Nanos when;
        vbus::Frame frame;
    };

    explicit PeerNode(vbus::Bus& bus, bool echo = false) : bus_(bus), echo_(echo) { bus_.Attach(*this); }
    ~PeerNode() override { bus_.Detach(*this); }
    PeerNode(const PeerNode&) = delete;
    PeerNode& operator=(const PeerNode&) = delete;

    void Send(const vbus::Frame& frame)
    {
        queue_.push_back(frame);
        Offer();
    }
    bool Idle() const { return queue_.empty(); }

    // The frames received, without their times.
    std::vector<vbus::Frame> Frames() const
    {
        std::vector<vbus::Frame> out;
        for (const Heard& h : received) {
            out.push_back(h.frame);
        }
        return out;
    }

    std::vector<Heard> received;
    std::vector<Heard> sent;  // with the time each ended on the bus

    std::string NodeName() const override { return "peer"; }
    bool Active() const override { return true; }
    bool ListenOnly() const override { return false; }
    bool ErrorPassive() const override { return false; }
    bool TimingFits(std::uint32_t) const override { return true; }
    const vbus::TxRequest* Pending() const override { return request_ ? &*request_ : nullptr; }
    void OnTxEnd(simcore::Nanos when, const vbus::TxReport& report) override
    {
        if (report.result == vbus::TxResult::Success && !queue_.empty()) {
            sent.push_back({when, queue_.front()});
            queue_.pop_front();
            request_.reset();
            Offer();
        }
    }
    void OnRxFrame(simcore::Nanos when, const vbus::Frame& frame) override
    {
        received.push_back({when, frame});
        if (echo_) {
            Send(frame);
        }
    }

private:
    void Offer()
    {
        if (!request_ && !queue_.empty()) {
            request_ = vbus::TxRequest{queue_.front(), false, false};
            bus_.Wake();
        }
    }

    vbus::Bus& bus_;
    bool echo_;
    std::deque<vbus::Frame> queue_;
    std::optional<vbus::TxRequest> request_;
};

}  // namespace testsupport
