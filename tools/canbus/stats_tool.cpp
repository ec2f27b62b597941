// canbus stats: the load of a bus server's bus, as canbusload shows it but
// exact (see vbus::BusStats), once an interval on standard output.
//
// The tool's node listens only. It hears every frame's start and end, or the
// error that cut it short, at the server's bus time (however late the
// messages come): the busy time is counted from those; the frames by
// identifier from the frames the bus carried, and a frame received that the
// bus did not carry was not acknowledged. The other nodes' error states are
// the server's to give: the tool asks for them at each interval's end.
#include <cstdio>
#include <limits>
#include <optional>

#include "client_bus.h"
#include "tool_options.h"
#include "tools.h"
#include "virtual_bus/bus_stats.h"

namespace canbus {

namespace {

// After an error the bus is busy with the error flag (6 bits), its delimiter
// (8) and the intermission (3).
constexpr unsigned kErrorFrameBits = 6 + 8 + 3;
// A server answers at once; one that does not within this is busy, and the
// interval's report goes without the nodes.
constexpr simcore::Nanos kNodesAnswerLimit = simcore::kNanosPerSecond;

class ListenNode : public ListeningNode {
public:
    ListenNode(vbus::Bus& bus, vbus::BusStats& stats) : ListeningNode("stats"), bus_(bus), stats_(stats)
    {
        bus_.Attach(*this);
    }
    ~ListenNode() override { bus_.Detach(*this); }

    void OnRxStart(simcore::Nanos when) override { start_ = when; }
    void OnRxFrame(simcore::Nanos when, const vbus::Frame&) override
    {
        received_ = when;
        Busy(when);
    }
    void OnRxError(simcore::Nanos when, const vbus::BusError& error) override
    {
        Busy(when + bus_.BitsToNanos(kErrorFrameBits));
        const bool noAck = error.type == vbus::ErrorType::Form && error.segment == vbus::segment::kAckDelimiter;
        stats_.CountError(noAck ? vbus::BusErrorEvent::Kind::NoAck : vbus::BusErrorEvent::Kind::Protocol);
    }
    // A frame received that the bus did not carry: its error-passive
    // sender had no acknowledge.
    std::optional<simcore::Nanos> received_;

private:
    void Busy(simcore::Nanos end)
    {
        if (start_ && end > *start_) {
            stats_.CountBusy(end - *start_);
        }
        start_.reset();
    }

    vbus::Bus& bus_;
    vbus::BusStats& stats_;
    std::optional<simcore::Nanos> start_;
};

// Hears whether the bus carried the frame the node received.
class Carried : public vbus::FrameObserver {
public:
    Carried(vbus::Bus& bus, ListenNode& node, vbus::BusStats& stats) : bus_(bus), node_(node), stats_(stats)
    {
        bus_.AddObserver(*this);
    }
    ~Carried() override { bus_.RemoveObserver(*this); }
    void OnBusFrame(simcore::Nanos when, const vbus::Frame&) override
    {
        if (node_.received_ && *node_.received_ == when) {
            node_.received_.reset();
        }
    }
    // Before the next frame starts: a frame received and not carried.
    void Settle()
    {
        if (node_.received_ && *node_.received_ < bus_.Sched().Now()) {
            node_.received_.reset();
            stats_.CountError(vbus::BusErrorEvent::Kind::NoAck);
        }
    }

private:
    vbus::Bus& bus_;
    ListenNode& node_;
    vbus::BusStats& stats_;
};

}  // namespace

int RunStats(const std::vector<std::string>& args)
{
    const auto command = CommandToRun(ParseStatsCommand(args), StatsHelp);
    if (!command) {
        return 0;
    }
    const std::uint64_t intervalMs = command->intervalMs;
    const std::optional<std::uint64_t> count = command->count;
    ClientBus client(command->server, "stats", vbus::link::kNodesVersion);
    vbus::BusStats stats(client.Bus(), false, false);
    ListenNode node(client.Bus(), stats);
    Carried carried(client.Bus(), node, stats);
    auto joined = client.Join(node);
    const simcore::Nanos interval = intervalMs * simcore::kNanosPerMilli;
    std::uint64_t reported = 0;
    const std::string prefix = "canbus@" + std::to_string(client.BitRate()) + ": ";
    while (!count || reported < *count) {
        const simcore::Nanos end = (reported + 1) * interval;
        // The server's messages take effect at their bus time, or as they
        // come when they come late (well under a millisecond on one host): a
        // frame that ends at an interval's end may be counted in the next one.
        client.RunUntil([&] { return client.Sched().Now() >= end; }, end);
        if (ToolStopRequested()) {
            break;
        }
        carried.Settle();
        vbus::BusStatsReport r = stats.Take(end);
        // The server's other nodes as they are at the interval's end (a
        // server of version 3 keeps them to itself).
        if (client.Link().CanAskNodes()) {
            client.Link().AskNodes();
            std::optional<std::vector<vbus::NodeStatus>> nodes;
            client.RunUntil([&] { return (nodes = client.Link().TakeNodes()).has_value(); },
                            client.Now() + kNodesAnswerLimit);
            if (nodes) {
                r.nodes = std::move(*nodes);
            }
        }
        std::fputs(FormatBusStats(r, prefix).c_str(), stdout);
        std::fflush(stdout);
        ++reported;
    }
    return 0;
}

}  // namespace canbus
