// A LinkPeer over TCP, for a realtime board.
#include "bus_link/link_client.h"

#include "bus_link/message.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim_core/host_clock.h"

namespace vbus {

namespace link {

namespace {

constexpr int kHelloTimeoutMs = 5000;
// The link is read in bulk: one read takes what a busy bus sends in many milliseconds.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Reads in one poll at most, so that a flood cannot hold the board.
constexpr int kMaxReadsPerPoll = 4;
// Entries of the shared ring looked at in one poll at most, for the same reason.
constexpr std::uint64_t kMaxRingEntriesPerPoll = 4096;
// A board that the ring brought traffic within this time, and that waits for
// nothing of its own, looks at the ring by itself at least every kLookPeriod
// while it sleeps, and is not woken for each batch: on a busy bus the server
// wakes no board, and each board wakes at most once a look period for it.
constexpr std::uint64_t kBusyWindow = 10 * kNanosPerMilli;
constexpr std::uint64_t kLookPeriod = kNanosPerMilli;

using simcore::MonotonicNanos;

// Tries the resolved addresses in order and returns the first that connects, as a blocking
// descriptor the caller must close. Throws when none does.
int ConnectTo(const std::string& hostPort)
{
    // Splitting at the last colon keeps colons inside the host: "::1:5000" gives host "::1" and
    // port "5000".
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
        throw std::runtime_error("bad bus server address " + hostPort + " (expected HOST:PORT)");
    }
    std::string host = hostPort.substr(0, colon);
    std::string port = hostPort.substr(colon + 1);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw std::runtime_error("cannot find the bus server " + hostPort + ": " + gai_strerror(rc));
    }
    int fd = -1;
    std::string reason = "no address";
    for (struct addrinfo* a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // The link's messages are small and time-critical: no coalescing delay.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            break;
        }
        // The error text is taken before close(), which may overwrite errno. If no address works,
        // the last reason kept here is the one reported.
        reason = std::strerror(errno);
        close(fd);
        // Without this reset, a failure on the last address would leave a closed number in fd and
        // pass for a connection below.
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        throw std::runtime_error("cannot connect to the bus server " + hostPort + ": " + reason);
    }
    return fd;
}

}  // namespace

LinkClient::LinkClient(const std::string& hostPort, const std::string& nodeName, unsigned version) : where_(hostPort)
{
    fd_ = ConnectTo(hostPort);
    const std::string hello = Encode(HelloFromNode(nodeName, version));
    if (send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        close(fd_);
        throw std::runtime_error("cannot talk to the bus server " + hostPort + ": " + std::strerror(errno));
    }
    auto fail = [this](const std::string& why) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("bus server " + where_ + ": " + why);
    };
    const std::uint64_t deadline = MonotonicNanos() + kHelloTimeoutMs * kNanosPerMilli;
    for (;;) {
        if (auto line = reader_.Next()) {
            auto m = Decode(*line);
            if (!m) {
                fail("bad first message (" + m.why() + ")");
            }
            if (m->kind == Kind::Error) {
                fail(m->text);
            }
            if (m->kind != Kind::Hello || m->protocol != kProtocolName) {
                fail("not a bus server");
            }
            if (m->version < kOldestProtocolVersion || m->version > version) {
                fail("it speaks protocol version " + std::to_string(m->version) + ", this board speaks " +
                     std::to_string(version));
            }
            version_ = m->version;
            if (m->name.size() || m->bitRate == 0) {
                fail("not a bus server");
            }
            bitRate_ = m->bitRate;
            serverTime_ = m->time;
            helloMonotonic_ = MonotonicNanos();
            break;
        }
        const std::uint64_t now = MonotonicNanos();
        if (now >= deadline) {
            fail("no answer to the hello");
        }
        struct pollfd p {
            fd_, POLLIN, 0
        };
        int waitMs = static_cast<int>((deadline - now) / kNanosPerMilli) + 1;
        if (poll(&p, 1, waitMs) < 0 && errno != EINTR) {
            fail(std::strerror(errno));
        }
        char buf[kReadChunk];
        ssize_t n = p.revents ? recv(fd_, buf, sizeof buf, 0) : -1;
        if (n == 0) {
            fail("closed the connection");
        }
        if (n < 0 && p.revents && errno != EINTR && errno != EAGAIN) {
            fail(std::strerror(errno));
        }
        if (n > 0) {
            reader_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (reader_.Failed()) {
            fail("not a bus server");
        }
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    connected_ = true;
}

LinkClient::~LinkClient()
{
    // The peer goes first, which takes it off the local bus and cancels its waiting events. Output
    // still queued then gets one last attempt that does not block.
    peer_.reset();
    if (connected_) {
        FlushOutput();
    }
    if (fd_ >= 0) {
        close(fd_);
    }
    if (quietWriter_ >= 0) {
        close(quietWriter_);
    }
}

void LinkClient::Attach(Bus& local, Node& node)
{
    // The server's time now, estimated from its hello.
    const Nanos serverNow = serverTime_ + (MonotonicNanos() - helloMonotonic_);
    peer_ = std::make_unique<LinkPeer>(local, node, serverNow, [this](const std::string& line) { Send(line); });
    TakeBuffered();
    FlushOutput();
}

void LinkClient::Send(const std::string& line)
{
    if (!connected_) {
        return;
    }
    // Append() takes the whole line or nothing, so a full buffer never leaves half a message
    // queued; the link is given up instead.
    if (!output_.Append(line)) {
        Lost("it stopped reading");
        return;
    }
    FlushOutput();
}

void LinkClient::FlushOutput()
{
    // A blocked socket is no failure: the rest stays in output_ for the next flush.
    if (connected_ && output_.WriteTo(fd_) == OutputBuffer::Written::Failed) {
        Lost(output_.Error());
    }
}

void LinkClient::Poll()
{
    if (!connected_) {
        return;
    }
    TakeBuffered();
    for (int reads = 0; reads < kMaxReadsPerPoll && connected_; ++reads) {
        readBuffer_.resize(kReadChunk);
        ssize_t n = recv(fd_, readBuffer_.data(), readBuffer_.size(), 0);
        if (n == 0) {
            Lost("closed the connection");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                break;
            }
            Lost(std::strerror(errno));
            return;
        }
        reader_.Feed(std::string_view(readBuffer_.data(), static_cast<std::size_t>(n)));
        while (connected_) {
            auto line = reader_.Next();
            if (!line || !Take(*line)) {
                break;
            }
        }
        if (!connected_) {
            return;
        }
        if (reader_.Failed()) {
            Lost("sent an overlong message");
            return;
        }
        if (static_cast<std::size_t>(n) < readBuffer_.size()) {
            break;  // the socket is empty for now
        }
    }
    ReadRing();
    if (peer_ && connected_) {
        peer_->ReportState();
    }
    FlushOutput();
}

// What came with the server's hello (the first bus state, the ring's offer)
// is taken at once: no more input may come to wake the board for it.
void LinkClient::TakeBuffered()
{
    while (connected_) {
        auto line = reader_.Next();
        if (!line || !Take(*line)) {
            break;
        }
    }
}

bool LinkClient::Take(std::string_view line)
{
    auto m = Decode(line);
    if (!m) {
        Lost(m.why());
        return false;
    }
    switch (m->kind) {
    case Kind::RingOffer:
        OfferedRing(m->path, m->token);
        return true;
    case Kind::RingFrom:
        if (!ring_ || ringSlot_) {
            Lost("moved the link to a shared ring it had not offered");
            return false;
        }
        ringSlot_ = m->slot;
        ringSeq_ = m->seq;
        return true;
    case Kind::Wake:
        return true;  // what it woke the board for is in the ring
    case Kind::NodeStatus:
        nodesComing_.push_back(m->node);
        return true;
    case Kind::NodesEnd:
        nodes_ = std::move(nodesComing_);
        nodesComing_.clear();
        return true;
    default:
        break;
    }
    if (!peer_) {
        Lost("");
        return false;
    }
    const simcore::Parsed<std::monostate> taken = peer_->Receive(*m);
    if (!taken) {
        Lost(taken.why());
        return false;
    }
    return true;
}

void LinkClient::AskNodes()
{
    nodes_.reset();
    nodesComing_.clear();
    Message ask;
    ask.kind = Kind::Nodes;
    Send(Encode(ask));
}

std::optional<std::vector<NodeStatus>> LinkClient::TakeNodes()
{
    auto nodes = std::move(nodes_);
    nodes_.reset();
    return nodes;
}

// A board on the server's host maps the ring and says so; elsewhere the path
// is not there (or is another file), and the link stays on TCP.
void LinkClient::OfferedRing(const std::string& path, std::uint64_t token)
{
    if (ring_) {
        return;
    }
    ring_ = SharedRing::Open(path, token);
    if (ring_) {
        Message use;
        use.kind = Kind::RingUse;
        use.token = token;
        Send(Encode(use));
    }
}

void LinkClient::ReadRing()
{
    if (!ringSlot_ || !connected_) {
        return;
    }
    ring_->SetWait(*ringSlot_, SharedRing::Wait::Awake);
    const std::uint64_t before = ringSeq_;
    const bool kept = ring_->Read(*ringSlot_, &ringSeq_, kMaxRingEntriesPerPoll,
                                  [this](std::string_view line) { return Take(line.substr(0, line.size() - 1)); });
    if (ringSeq_ != before) {
        lastRingTraffic_ = MonotonicNanos();
    }
    if (!kept && connected_) {
        Lost("wrote over messages in the shared ring that this board had not read (after " +
             std::to_string(ringSeq_ - before) + " read in this poll): it fell behind the bus");
    }
}

bool LinkClient::PrepareSleep()
{
    if (!ringSlot_ || !connected_) {
        return true;
    }
    // A board that looks by itself soon stays awake to the server.
    const bool looks = NextLook().has_value();
    if (!looks) {
        ring_->SetWait(*ringSlot_, SharedRing::Wait::Asleep);
    }
    if (ring_->HasNew(ringSeq_)) {
        ring_->SetWait(*ringSlot_, SharedRing::Wait::Awake);
        return false;
    }
    return true;
}

std::optional<std::uint64_t> LinkClient::NextLook() const
{
    if (!ringSlot_ || !connected_ || (peer_ && peer_->RequestPending())) {
        return std::nullopt;
    }
    const std::uint64_t now = MonotonicNanos();
    if (now - lastRingTraffic_ >= kBusyWindow) {
        return std::nullopt;
    }
    return now + kLookPeriod;
}

// Ends the link once. It can run inside a call made by the peer itself (a state report whose write
// fails), so the peer is detached here, not destroyed.
void LinkClient::Lost(const std::string& why)
{
    if (!connected_) {
        return;
    }
    // The descriptor stays valid but never readable again, so whoever polls it
    // (the board holds it) neither spins on it nor meets a reused number.
    connected_ = false;
    int quiet[2];
    if (pipe2(quiet, O_CLOEXEC) == 0) {
        // dup2() closes the socket and puts the pipe's read end under the same number in one step.
        // The write end stays open in quietWriter_, since closing it would make the read end
        // report end of file.
        dup2(quiet[0], fd_);
        close(quiet[0]);
        quietWriter_ = quiet[1];
    }
    output_.Clear();
    if (peer_) {
        peer_->Detach();
    }
    if (onLost_) {
        onLost_("bus server " + where_ + ": " + why);
    }
}

}  // namespace link

}  // namespace vbus
