// A scriptable bus node for the bus tests: its state is set by the test and
// every callback it hears is logged.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support/frames.h"
#include "virtual_bus/bus.h"

namespace vbustest {

using simcore::Nanos;

enum class Heard { TxStart, TxEnd, RxStart, RxFrame, RxError };

// Only the field that goes with kind is filled: report for TxEnd, frame for RxFrame, error for
// RxError. The two start events carry just the time, and unused fields keep their defaults.
struct Event {
    Heard kind;
    Nanos when = 0;
    vbus::TxReport report{};
    vbus::Frame frame{};
    vbus::BusError error{};
};

// Attached to the bus from construction to destruction, so the bus must outlive the node. The
// overrides read the public switches at each query, but setting a switch does not wake the bus;
// only Send does.
class TestNode : public vbus::Node {
public:
    TestNode(vbus::Bus& bus, std::string name) : bus_(bus), name_(std::move(name)) { bus_.Attach(*this); }
    ~TestNode() override { bus_.Detach(*this); }

    bool active = true;
    bool listenOnly = false;
    bool selfTest = false;
    bool errorPassive = false;
    bool fits = true;
    bool retry = true;  // keep the frame pending after an error or a lost arbitration

    void Send(const vbus::Frame& frame, bool selfReception = false)
    {
        // Replaces a request that is still pending. There is no queue, so a test that wants both
        // frames sent waits until HasPending is false.
        request_ = vbus::TxRequest{frame, selfReception, false};
        bus_.Wake();
    }
    bool HasPending() const { return request_.has_value(); }

    std::vector<Event> events;
    std::vector<Event> Of(Heard kind) const
    {
        std::vector<Event> out;
        for (const Event& e : events) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::size_t Count(Heard kind) const { return Of(kind).size(); }
    std::size_t CountTx(vbus::TxResult result) const
    {
        std::size_t n = 0;
        for (const Event& e : Of(Heard::TxEnd)) {
            n += e.report.result == result ? 1 : 0;
        }
        return n;
    }

    std::string NodeName() const override { return name_; }
    bool Active() const override { return active; }
    bool ListenOnly() const override { return listenOnly; }
    bool SelfTest() const override { return selfTest; }
    bool ErrorPassive() const override { return errorPassive; }
    bool TimingFits(std::uint32_t) const override { return fits; }
    // The pointer leads into request_ itself: Send overwrites what it points to, and OnTxEnd may
    // end its life.
    const vbus::TxRequest* Pending() const override { return request_ ? &*request_ : nullptr; }

    void OnTxStart(Nanos when) override { events.push_back({Heard::TxStart, when}); }
    void OnTxEnd(Nanos when, const vbus::TxReport& report) override
    {
        Event e{Heard::TxEnd, when};
        e.report = report;
        events.push_back(e);
        // Success ends the request whatever retry says. After any other result with retry set it
        // stays, and Pending offers the same frame again.
        if (report.result == vbus::TxResult::Success || !retry) {
            request_.reset();
        }
    }
    void OnRxStart(Nanos when) override { events.push_back({Heard::RxStart, when}); }
    void OnRxFrame(Nanos when, const vbus::Frame& frame) override
    {
        Event e{Heard::RxFrame, when};
        e.frame = frame;
        events.push_back(e);
    }
    void OnRxError(Nanos when, const vbus::BusError& error) override
    {
        Event e{Heard::RxError, when};
        e.error = error;
        events.push_back(e);
    }

private:
    vbus::Bus& bus_;
    std::string name_;
    std::optional<vbus::TxRequest> request_;
};

struct RecordedFrame {
    Nanos when;
    vbus::Frame frame;
};

class FrameLog : public vbus::FrameObserver {
public:
    explicit FrameLog(vbus::Bus& bus) : bus_(bus) { bus_.AddObserver(*this); }
    ~FrameLog() override { bus_.RemoveObserver(*this); }
    void OnBusFrame(Nanos when, const vbus::Frame& frame) override { frames.push_back({when, frame}); }
    std::vector<RecordedFrame> frames;

private:
    vbus::Bus& bus_;
};

using testsupport::MakeFrame;

// Time of n bits from a frame's start, from the exact rate.
inline simcore::Nanos Bits(std::uint32_t rate, std::uint64_t n)
{
    // Scales first and rounds once, so the error does not grow with n: at 300000 bit/s two bits
    // last 6666.67 ns and give 6667, while doubling one rounded bit, 3333, would give 6666. The
    // rate must not be zero.
    return static_cast<simcore::Nanos>(std::llround(static_cast<long double>(n) * 1e9L / rate));
}

}  // namespace vbustest
