// The bus link's messages: a node of one process on the bus of a bus server.
//
// The server runs the shared bus; every node that joins it over the link is
// represented there by a stand-in node whose state the joining side reports
// whenever it changes, and the shared bus's callbacks to that stand-in come
// back over the link. The messages are lines of text; bus_link/PROTOCOL.md
// describes them. This file holds their encoding, used by both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim_core/parsed.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/bus_stats.h"
#include "virtual_bus/frame.h"

namespace vbus {

namespace link {

constexpr const char* kProtocolName = "canbus-link";
// The newest version, which a server speaks; a server answers each node in
// the node's own version.
constexpr unsigned kProtocolVersion = 4;
// The oldest version a server still serves (without the shared ring).
constexpr unsigned kOldestProtocolVersion = 2;
// From version 3: the shared ring for nodes on the server's host.
constexpr unsigned kRingVersion = 3;
// From version 4: a node may ask for the error states of the bus's nodes.
constexpr unsigned kNodesVersion = 4;
// What a board speaks: it needs nothing of version 4, and so still joins a
// server of version 3.
constexpr unsigned kBoardVersion = 3;
// Longest message, line end included; a longer one is a protocol error.
constexpr std::size_t kMaxLineLength = 256;
// Longest node name in a hello.
constexpr std::size_t kMaxNameLength = 64;
// Bus times on the link: nanoseconds since the server started, at most this
// (146 years), so that mapping them to another clock cannot overflow.
constexpr Nanos kMaxBusTime = Nanos{1} << 62;
// Bit rates a server's hello may give.
constexpr std::uint32_t kMinBitRate = 1;
constexpr std::uint32_t kMaxBitRate = 1000000;

// What a joining node reports of itself.
struct NodeState {
    bool active = false;
    bool listenOnly = false;
    bool selfTest = false;
    bool errorPassive = false;
    bool timingFits = false;
    // Number of the pending request; a new request gets a new number.
    std::uint64_t seq = 0;
    std::optional<TxRequest> request;

    friend bool operator==(const NodeState& a, const NodeState& b);
    friend bool operator!=(const NodeState& a, const NodeState& b) { return !(a == b); }
};

enum class Kind {
    Hello,    // both sides, first: protocol name and version; the server adds bit rate and bus time
    Error,    // text: the sender closes the connection after it
    State,    // joining side: NodeState
    Bus,      // server: busy, idleSince
    TxStart,  // server: seq, time
    TxEnd,    // server: seq, time, report
    RxStart,  // server: time
    RxFrame,  // server: time, frame, carried (the bus carried it: for the recorders too)
    RxError,  // server: time, error
    Frame,    // server: time, frame (a frame the bus carried that no RxFrame brought)
    // Version 3, the shared ring for nodes on the server's host:
    RingOffer,  // server: path, token: the ring a node of this host may read
    RingUse,    // joining side: token: it has mapped the ring
    RingFrom,   // server: slot, seq: from that entry on, the node's messages come in the ring
    Wake,       // server: something came in the ring for a node that said it sleeps
    // Version 4, the nodes' error states for a listening tool:
    Nodes,       // joining side: asks for them
    NodeStatus,  // server: one node's state and counters (node)
    NodesEnd,    // server: the answer is complete; seq: how many NodeStatus it had
};

struct Message {
    Kind kind = Kind::Hello;
    // Hello
    std::string protocol;
    unsigned version = 0;
    std::string name;           // Hello from the joining side: the node's name
    std::uint32_t bitRate = 0;  // Hello from the server
    // Error
    std::string text;
    NodeState state;
    bool busy = false;
    Nanos idleSince = 0;
    std::uint64_t seq = 0;
    Nanos time = 0;
    TxReport report;
    vbus::Frame frame;
    bool carried = false;  // RxFrame
    BusError error;
    std::string path;         // RingOffer
    std::uint64_t token = 0;  // RingOffer, RingUse
    unsigned slot = 0;        // RingFrom (its seq in seq)
    vbus::NodeStatus node;    // NodeStatus
};

// The message as one line, line end included.
std::string Encode(const Message& message);
// Parses one line (without its line end): the message, or why it is none.
simcore::Parsed<Message> Decode(std::string_view line);

Message HelloFromNode(const std::string& name, unsigned version = kBoardVersion);
// `version`: the joining side's, which the server answers in.
Message HelloFromServer(std::uint32_t bitRate, Nanos busTime, unsigned version = kProtocolVersion);
Message ErrorMessage(const std::string& text);

}  // namespace link

}  // namespace vbus
