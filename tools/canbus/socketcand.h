// The socketcand protocol, raw mode, server side: messages from `<` to `>`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus_link/net.h"
#include "sim_core/parsed.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/peers.h"

namespace canbus {

using vbus::link::Connection;

namespace socketcand {

// Longest message taken, brackets included.
constexpr std::size_t kMaxMessageLength = 128;
// Frames a client may have waiting for the bus; while they are all waiting
// its connection is not read, so TCP's flow control holds the client back.
constexpr std::size_t kMaxQueuedFrames = 64;
// The server's messages after the hand-shake start with this separator: a
// widely used client drops the character that follows the last message of
// each of its reads, and must not lose the next message's '<' that way.
const std::string kSeparator = " ";

// One thing read from a client: a message's words, or what was wrong.
struct Input {
    std::vector<std::string> words;  // empty when `error` is set
    std::string error;
};

// Splits the client's byte stream into messages, bounding their length. It
// reads byte by byte, so the messages and errors it gives do not depend on
// how the stream was split into reads.
class Reader {
public:
    void Feed(std::string_view bytes);
    std::optional<Input> Next();
    // Messages (or errors) read and not yet taken.
    bool Holding() const { return !ready_.empty(); }

private:
    enum class State { Outside, Inside, Skipping };
    void Take(char c);
    void Emit(Input input) { ready_.push_back(std::move(input)); }

    State state_ = State::Outside;
    bool junkReported_ = false;  // bytes outside a message: one error per run of them
    std::string message_;        // the message being read, from its '<'
    std::deque<Input> ready_;
};

// `< send ID DLC B1 ... >` words (after "send") to a frame. An ID of exactly 8
// characters is extended; otherwise standard unless its value exceeds 0x7FF.
// DLC decimal 0 to 8, one hex byte (1 or 2 digits) per data byte.
simcore::Parsed<vbus::Frame> ParseSend(const std::vector<std::string>& words);

// `< frame ID SECS.USECS DATA >`; a remote frame carries no data.
std::string FormatFrame(const vbus::Frame& frame, simcore::Nanos wallTime);
std::string FormatError(const std::string& text);

}  // namespace socketcand

// Sends a socketcand client's frames onto the bus, one at a time, and
// acknowledges the other nodes' frames as any node does.
class QueueNode : public vbus::SendingPeer {
public:
    explicit QueueNode(vbus::Bus& bus, std::string name) : SendingPeer(bus), name_(std::move(name)) {}
    std::string NodeName() const override { return name_; }
    bool Queue(const vbus::Frame& frame);
    bool Full() const { return queue_.size() >= socketcand::kMaxQueuedFrames; }
    bool Idle() const { return queue_.empty(); }
    // True once for each frame of this node's that the bus carried.
    bool TakeOwnFrame();

private:
    void Sent(simcore::Nanos when) override;

    std::string name_;
    std::deque<vbus::Frame> queue_;
    bool sending_ = false;
    unsigned ownFrames_ = 0;
};

class SocketcandSession : private vbus::FrameObserver {
public:
    // Asked at `open`: empty to let the client in, else why not.
    using Admission = std::function<std::string()>;

    // `clock` tells the host time (MonotonicNanos unless given).
    SocketcandSession(vbus::Bus& bus, std::unique_ptr<Connection> connection, simcore::Nanos wallEpoch,
                      Admission admission = {}, std::function<std::uint64_t()> clock = {});
    ~SocketcandSession() override;
    SocketcandSession(const SocketcandSession&) = delete;
    SocketcandSession& operator=(const SocketcandSession&) = delete;

    Connection& Conn() { return *connection_; }
    // The connection, for what it still has to write once the session is gone.
    std::unique_ptr<Connection> TakeConnection() { return std::move(connection_); }
    bool Opened() const { return open_; }
    // Whether its connection is to be read: not while its frames fill the queue.
    bool WantsInput() const { return connection_->Ok() && !blocked_ && !node_.Full(); }
    void OnReadable();
    // Carries out the commands received, as far as the queue takes their frames.
    void Pump();
    // Gone, and every command it sent carried out.
    bool Finished() const { return !connection_->Ok() && !blocked_ && !reader_.Holding() && node_.Idle(); }

private:
    void OnBusFrame(simcore::Nanos when, const vbus::Frame& frame) override;
    void Handle(const socketcand::Input& input);

    vbus::Bus& bus_;
    std::unique_ptr<Connection> connection_;
    simcore::Nanos wallEpoch_;
    Admission admission_;
    std::function<std::uint64_t()> clock_;
    socketcand::Reader reader_;
    QueueNode node_;
    bool open_ = false;
    bool raw_ = false;
    std::optional<vbus::Frame> blocked_;  // a frame sent while the queue was full
};

}  // namespace canbus
