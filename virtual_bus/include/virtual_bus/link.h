// The bus link: a node of one process on the bus of a bus server.
//
// The server runs the shared bus; every node that joins it over the link is
// represented there by a stand-in node whose state the joining side reports
// whenever it changes, and the shared bus's callbacks to that stand-in come
// back over the link. The messages are lines of text; tools/canbus/PROTOCOL.md
// describes them. This file holds their encoding (used by both sides) and the
// joining side: LinkPeer, the protocol engine for one local node, and
// LinkClient, which runs it over a TCP connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"

namespace vbus {

namespace link {

constexpr const char* kProtocolName = "canbus-link";
constexpr unsigned kProtocolVersion = 2;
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
};

struct Message {
    Kind kind = Kind::Hello;
    // Hello
    std::string protocol;
    unsigned version = 0;
    std::string name;          // Hello from the joining side: the node's name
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
};

// The message as one line, line end included.
std::string Encode(const Message& message);
// Parses one line (without its line end); on failure says why in `why`.
std::optional<Message> Decode(std::string_view line, std::string* why = nullptr);

Message HelloFromNode(const std::string& name);
Message HelloFromServer(std::uint32_t bitRate, Nanos busTime);
Message ErrorMessage(const std::string& text);

// Splits a byte stream into lines, bounding each line's length (measured
// from its own start, however the bytes were split into reads).
class LineReader {
public:
    // Appends bytes; returns false once the input holds a line longer than
    // kMaxLineLength. Nothing after that line is kept.
    bool Feed(std::string_view bytes);
    // The next complete line, without its line end. The lines before an
    // overlong one are still handed out; then Failed() is true.
    std::optional<std::string> Next();
    // No more lines will come: the next one is overlong.
    bool Failed() const { return overlong_ && head_ == overlongAt_; }

private:
    std::string buffer_;
    std::size_t head_ = 0;       // start of the first line not taken yet
    std::size_t lineStart_ = 0;  // start of the line being scanned
    std::size_t scanned_ = 0;    // bytes already looked at for line ends
    bool overlong_ = false;
    std::size_t overlongAt_ = 0;  // start of the overlong line
};

}  // namespace link

// The joining side's protocol engine for one node on a local bus: the local
// bus hands its arbitration to the link (it becomes the node's view of the
// shared bus), the node's state goes out whenever it changes, and the server's
// messages are applied to the node. Server times are mapped to local time by
// a fixed offset.
class LinkPeer : private RemoteArbiter {
public:
    using Sink = std::function<void(const std::string& line)>;

    // `serverTimeAtStart` is the server's bus time when the local clock stood at
    // the local bus's scheduler's current time.
    LinkPeer(Bus& local, Node& node, Nanos serverTimeAtStart, Sink sink);
    ~LinkPeer() override;
    LinkPeer(const LinkPeer&) = delete;
    LinkPeer& operator=(const LinkPeer&) = delete;

    // Takes one server message; it takes effect at its time on the local clock
    // (at once when that has passed), after the messages before it. Returns
    // false with a reason on a protocol error or when the server sent Error.
    bool Receive(const link::Message& message, std::string* why);
    // Sends the node's state if it changed since it was last sent.
    void ReportState();
    // The link is gone: the local bus arbitrates again, the node alone on it.
    void Detach();

private:
    void Wake() override { ReportState(); }
    void Apply(const link::Message& message);
    Nanos Local(Nanos serverTime) const;
    link::NodeState Sample();

    Bus& bus_;
    Node& node_;
    std::int64_t offset_;  // local time - server time
    Sink sink_;
    bool attached_ = true;
    bool reporting_ = false;
    bool hadRequest_ = false;
    std::uint64_t seq_ = 0;
    std::optional<link::NodeState> sent_;
    // Messages waiting on the local scheduler for their time, in the order
    // they arrived (their times never go back, so the front is due first);
    // dropped, their events cancelled, when the link is gone.
    struct Waiting {
        link::Message message;
        simcore::Scheduler::EventId event = 0;
    };
    void ApplyNextWaiting();
    Nanos applyAt_ = 0;              // local time the last message took or takes effect
    std::optional<Nanos> lastTime_;  // server time of the last timed message
    std::deque<Waiting> waiting_;
};

// A LinkPeer over TCP, for a realtime board: connects, exchanges the hellos
// (bounded wait), and then runs on the board's host-input polling.
class LinkClient {
public:
    // Connects to HOST:PORT and waits for the server's hello. Throws
    // std::runtime_error with a one-line message when that fails or the
    // server speaks another protocol version.
    LinkClient(const std::string& hostPort, const std::string& nodeName);
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    std::uint32_t BitRate() const { return bitRate_; }
    int Fd() const { return fd_; }
    // Puts `node` of `local` on the server's bus; the local bus's scheduler
    // clock is taken to follow the host's monotonic clock from now on.
    void Attach(Bus& local, Node& node);
    // Reads and applies what the server sent, reports the node's state and
    // writes what is waiting. On loss of the server the node stays alone on
    // its local bus; `onLost` hears why, once.
    void Poll();
    void SetLostListener(std::function<void(const std::string&)> onLost) { onLost_ = std::move(onLost); }
    bool Connected() const { return connected_; }

private:
    void Send(const std::string& line);
    void FlushOutput();
    void Lost(const std::string& why);

    std::string where_;
    int fd_ = -1;
    bool connected_ = false;
    int quietWriter_ = -1;
    std::uint32_t bitRate_ = 0;
    Nanos serverTime_ = 0;
    std::uint64_t helloMonotonic_ = 0;
    link::LineReader reader_;
    std::vector<char> readBuffer_;
    std::string output_;
    std::unique_ptr<LinkPeer> peer_;
    std::function<void(const std::string&)> onLost_;
};

}  // namespace vbus
