// canbus send: one frame onto the bus, as cansend takes it.
//
// The frame goes out from a node of the tool's own that retransmits after an
// error as a controller does, until it went out, or until 16 attempts failed
// (ACK errors or error flags: an error-active node's transmit count then
// reaches 128, error passive), when the node withdraws it and the tool says
// so. Lost arbitration is not a failed attempt. Each attempt is a request of
// its own, tried once: the server would retry a standing request at once, and
// a withdrawal reaches it a little later, so only this way does no attempt
// beyond the 16th reach the bus.
#include <cstdio>
#include <optional>

#include "client_bus.h"
#include "tool_options.h"
#include "tools.h"
#include "virtual_bus/candump.h"

namespace canbus {

namespace {

constexpr unsigned kMaxFailedAttempts = 16;
// A frame that cannot get onto a busy bus in this time is withdrawn.
constexpr simcore::Nanos kSendLimit = 5 * simcore::kNanosPerSecond;

class SendNode : public vbus::Node {
public:
    SendNode(vbus::Bus& bus, const vbus::Frame& frame) : bus_(bus)
    {
        request_.frame = frame;
        request_.singleShot = true;
        bus_.Attach(*this);
    }
    ~SendNode() override
    {
        bus_.Sched().Cancel(retry_);
        bus_.Detach(*this);
    }

    bool Done() const { return !pending_ && retry_ == 0; }
    bool Sent() const { return sent_; }
    unsigned AckErrors() const { return ackErrors_; }
    unsigned Destroyed() const { return destroyed_; }
    void Withdraw()
    {
        bus_.Sched().Cancel(retry_);
        retry_ = 0;
        pending_ = false;
        bus_.Wake();
    }

    std::string NodeName() const override { return "send"; }
    bool Active() const override { return true; }
    bool ListenOnly() const override { return false; }
    bool ErrorPassive() const override { return txErr_ >= vbus::fault::kErrorPassiveLimit; }
    bool TimingFits(std::uint32_t) const override { return true; }
    const vbus::TxRequest* Pending() const override { return pending_ ? &request_ : nullptr; }
    void OnTxEnd(simcore::Nanos, const vbus::TxReport& report) override
    {
        pending_ = false;  // the attempt is over; another one is a new request
        switch (report.result) {
        case vbus::TxResult::Success:
            sent_ = true;
            return;
        case vbus::TxResult::ArbitrationLost:
            break;
        case vbus::TxResult::AckError:
            ++ackErrors_;
            txErr_ += vbus::fault::kTxErrorStep;
            break;
        case vbus::TxResult::Destroyed:
            ++destroyed_;
            txErr_ += vbus::fault::kTxErrorStep;
            break;
        }
        if (ackErrors_ + destroyed_ < kMaxFailedAttempts) {
            // Offered again once the end of this one has been reported.
            retry_ = bus_.Sched().At(bus_.Sched().Now(), [this] {
                retry_ = 0;
                pending_ = true;
                bus_.Wake();
            });
        }
    }
    void OnRxFrame(simcore::Nanos, const vbus::Frame&) override {}

private:
    vbus::Bus& bus_;
    vbus::TxRequest request_;
    bool pending_ = true;
    simcore::Scheduler::EventId retry_ = 0;
    bool sent_ = false;
    unsigned ackErrors_ = 0;
    unsigned destroyed_ = 0;
    unsigned txErr_ = 0;
};

}  // namespace

int RunSend(const std::vector<std::string>& args)
{
    const auto command = CommandToRun(ParseSendCommand(args), SendHelp);
    if (!command) {
        return 0;
    }
    const vbus::Frame& frame = command->frame;
    ClientBus client(command->server, "send");
    SendNode node(client.Bus(), frame);
    auto joined = client.Join(node);
    client.RunUntil([&node] { return node.Done(); }, kSendLimit);
    const std::string text = vbus::FormatCandumpFrame(frame);
    if (node.Sent()) {
        return 0;
    }
    if (!node.Done()) {
        node.Withdraw();
        client.RunUntil([] { return true; }, 0);
        std::fprintf(stderr, "canbus send: %s not sent: %s%s; withdrawn\n", text.c_str(),
                     ToolStopRequested() ? "stopped" : "the bus gave it no room within 5 s",
                     node.AckErrors() + node.Destroyed() > 0 ? " (it had failed attempts)" : "");
        return 1;
    }
    client.RunUntil([] { return true; }, 0);
    if (node.Destroyed() == 0) {
        std::fprintf(stderr, "canbus send: %s: no node acknowledged it (%u attempts, then withdrawn)\n", text.c_str(),
                     node.AckErrors());
    } else {
        std::fprintf(stderr,
                     "canbus send: %s not sent: %u attempts not acknowledged, %u destroyed by error flags; withdrawn\n",
                     text.c_str(), node.AckErrors(), node.Destroyed());
    }
    return 1;
}

}  // namespace canbus
