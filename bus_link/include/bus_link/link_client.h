// The joining side of the bus link over TCP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_link/line_reader.h"
#include "bus_link/link_peer.h"
#include "bus_link/output_buffer.h"
#include "bus_link/shared_ring.h"
#include "virtual_bus/bus.h"

namespace vbus {

namespace link {

// A LinkPeer over TCP, for a realtime board: connects, exchanges the hellos
// (bounded wait), and then runs on the board's host-input polling.
class LinkClient {
public:
    // Output waiting for a server that does not read; beyond it the link is given up.
    static constexpr std::size_t kMaxOutput = std::size_t{64} * 1024;

    // Connects to HOST:PORT and waits for the server's hello. Throws
    // std::runtime_error with a one-line message when that fails or the
    // server speaks another protocol version.
    // `version`: the one the node speaks (the server answers in it).
    LinkClient(const std::string& hostPort, const std::string& nodeName, unsigned version = kBoardVersion);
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
    // Before the board sleeps: false when something is waiting to be read
    // already (it must not sleep); true when it may sleep, woken by input on
    // Fd() or at NextLook().
    bool PrepareSleep();
    // The host time (MonotonicNanos) by which a sleeping board looks at the
    // shared ring by itself, without being woken: while the ring brings it
    // traffic and it has no request of its own (none: it is woken).
    std::optional<std::uint64_t> NextLook() const;
    // Whether the messages come in the server's shared ring.
    bool OnRing() const { return ringSlot_.has_value(); }
    // The error states of the server's other nodes (version 4): AskNodes()
    // asks for them, TakeNodes() gives the answer once it is complete.
    bool CanAskNodes() const { return version_ >= kNodesVersion; }
    void AskNodes();
    std::optional<std::vector<NodeStatus>> TakeNodes();

private:
    void Send(const std::string& line);
    void FlushOutput();
    void Lost(const std::string& why);
    // A message of the server, from either transport; false when the link was lost over it.
    bool Take(std::string_view line);
    void TakeBuffered();
    void OfferedRing(const std::string& path, std::uint64_t token);
    void ReadRing();

    std::string where_;
    int fd_ = -1;
    bool connected_ = false;
    int quietWriter_ = -1;
    std::uint32_t bitRate_ = 0;
    Nanos serverTime_ = 0;
    std::uint64_t helloMonotonic_ = 0;
    LineReader reader_;
    std::vector<char> readBuffer_;
    OutputBuffer output_{kMaxOutput};
    std::unique_ptr<LinkPeer> peer_;
    // The server's shared ring, once mapped; the node's slot and next entry once the server moved it there.
    std::optional<SharedRing> ring_;
    std::optional<unsigned> ringSlot_;
    std::uint64_t ringSeq_ = 0;
    std::uint64_t lastRingTraffic_ = 0;  // host time of the last message the ring brought
    std::function<void(const std::string&)> onLost_;
    unsigned version_ = kBoardVersion;  // the one the server answered in
    std::vector<NodeStatus> nodesComing_;
    std::optional<std::vector<NodeStatus>> nodes_;
};

}  // namespace link

}  // namespace vbus
