// The joining side of the bus link: the protocol engine for one local node.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "bus_link/message.h"
#include "sim_core/parsed.h"
#include "sim_core/scheduler.h"
#include "virtual_bus/bus.h"

namespace vbus {

namespace link {

// The joining side's protocol engine for one node on a local bus: the local
// bus hands its arbitration to the link (it becomes the node's view of the
// shared bus), the node's state goes out whenever it changes, and the server's
// messages are applied to the node. Server times are mapped to local time by
// a fixed offset.
class LinkPeer : private RemoteArbiter {
public:
    using Sink = std::function<void(const std::string& line)>;
    // The server's messages lying this far ahead of the board's clock for
    // this long of board time tell that the board falls behind the bus (its
    // host is slower than the bus): it cannot keep up, and says so rather
    // than fall behind without end. (A board that was held up, stopped or
    // suspended, catches up running flat out: its lead shrinks in time.)
    static constexpr Nanos kMaxLead = 2 * simcore::kNanosPerSecond;

    // `serverTimeAtStart` is the server's bus time when the local clock stood at
    // the local bus's scheduler's current time.
    LinkPeer(Bus& local, Node& node, Nanos serverTimeAtStart, Sink sink);
    ~LinkPeer() override;
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;

    // Takes one server message; it takes effect at its time on the local clock
    // (at once when that has passed), after the messages before it. Fails with
    // the reason on a protocol error, when the server sent Error, when the board
    // fell behind the bus, or once the link is gone.
    simcore::Parsed<std::monostate> Receive(const Message& message);
    // Sends the node's state if it changed since it was last sent.
    void ReportState();
    // The link is gone: the local bus arbitrates again, the node alone on it.
    void Detach();
    // Whether the node has a transmission request (it waits on the server's answers).
    bool RequestPending() const { return node_.Pending() != nullptr; }

private:
    void Wake() override { ReportState(); }
    void Apply(const Message& message);
    Nanos Local(Nanos serverTime) const;
    NodeState Sample();

    Bus& bus_;
    Node& node_;
    std::int64_t offset_;  // local time - server time
    Sink sink_;
    bool attached_ = true;
    bool reporting_ = false;
    bool hadRequest_ = false;
    std::uint64_t seq_ = 0;
    std::optional<NodeState> sent_;
    // Messages waiting on the local scheduler for their time, in the order
    // they arrived (their times never go back, so the front is due first);
    // dropped, their events cancelled, when the link is gone.
    struct Waiting {
        Message message;
        simcore::Scheduler::EventId event = 0;
    };
    void ApplyNextWaiting();
    Nanos applyAt_ = 0;              // local time the last message took or takes effect
    std::optional<Nanos> lastTime_;  // server time of the last timed message
    std::deque<Waiting> waiting_;
    std::uint64_t waitingFrames_ = 0;  // frames among them
    std::optional<Nanos> leadSince_;   // board time since which the lead has been above kMaxLead
};

}  // namespace link

}  // namespace vbus
