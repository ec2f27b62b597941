#include "server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim_core/host_clock.h"
#include "sim_core/number.h"

namespace canbus {

using vbus::link::ParseEndpoint;

namespace {

constexpr std::uint32_t kMinBitRate = 5000;
constexpr std::uint32_t kMaxBitRate = 1000000;
// Longest sleep of the loop when nothing is scheduled.
constexpr simcore::Nanos kMaxWait = 100 * simcore::kNanosPerMilli;
// Events run in one pass at most; more wait for the next pass (after the sockets).
constexpr unsigned kMaxEventsPerPass = 100000;
// For its own events the loop sleeps at least this long (input still wakes it
// at once): the events due meanwhile run together, each at its own bus time,
// and what they tell the nodes goes out in one batch. Every pass runs the
// events due before it takes input, so the bus decides as it would have; a
// node hears of an event up to this much later. On a busy bus this is what
// keeps the server's passes, polls and writes per frame below one.
constexpr simcore::Nanos kPassGap = 200 * simcore::kNanosPerMicro;
constexpr std::uint64_t kMaxHelloTimeoutMs = 3600 * 1000;

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStop(int sig)
{
    g_stop = sig;
}

using simcore::MonotonicNanos;
using simcore::WallNanos;

std::string PeerName(const struct sockaddr_in& addr)
{
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

std::string ServerUsage()
{
    return "usage: canbus --listen [HOST:]PORT [--bitrate BPS] [--peer none|ack|traffic]\n"
           "              [--record FILE] [--pcap FILE] [--error-frames] [--socketcand [HOST:]PORT]\n"
           "              [--hello-timeout MS]\n"
           "  --listen [HOST:]PORT      where boards join the bus (--bus HOST:PORT); HOST defaults to 127.0.0.1\n"
           "  --bitrate BPS             the bus's bit rate, 5000 to 1000000 (default 125000)\n"
           "  --peer none|ack|traffic   the server's own nodes (default none)\n"
           "  --record FILE             write every frame on the bus to FILE as a candump log\n"
           "  --pcap FILE               write every frame on the bus to FILE as a pcap capture\n"
           "  --error-frames            write the bus's errors into both as SocketCAN error frames\n"
           "  --socketcand [HOST:]PORT  serve socketcand clients (raw mode) there\n"
           "  --hello-timeout MS        close a connection that has not completed its hello\n"
           "                            (link HELLO, socketcand open) within MS milliseconds (default 5000)\n"
           "A port of 0 takes any free port; the ports taken are printed on standard output.\n";
}

std::optional<ServerOptions> ParseServerOptions(const std::vector<std::string>& args, std::string& error)
{
    ServerOptions o;
    bool listen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--error-frames") {
            o.errorFrames = true;
            continue;
        }
        if (name != "--listen" && name != "--bitrate" && name != "--peer" && name != "--record" && name != "--pcap" &&
            name != "--socketcand" && name != "--hello-timeout") {
            error = name.rfind("--", 0) == 0 ? "unknown option " + name : "unexpected argument '" + name + "'";
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            error = "option " + name + " needs a value";
            return std::nullopt;
        }
        const std::string& v = args[++i];
        auto bad = [&](const std::string& why) {
            error = "bad value '" + v + "' for " + name + ": " + why;
            return std::nullopt;
        };
        if (name == "--listen" || name == "--socketcand") {
            auto e = ParseEndpoint(v);
            if (!e) {
                return bad(e.why());
            }
            (name == "--listen" ? o.listen : o.socketcand.emplace()) = *e;
            listen = listen || name == "--listen";
        } else if (name == "--bitrate") {
            auto n = simcore::ParseNumber(v, simcore::NumberForm::DecimalOrHex, kMinBitRate, kMaxBitRate);
            if (!n) {
                return bad("expected a bit rate from 5000 to 1000000");
            }
            o.bitRate = static_cast<std::uint32_t>(*n);
        } else if (name == "--hello-timeout") {
            auto ms = simcore::ParseNumber(v, simcore::NumberForm::DecimalOrHex, 1, kMaxHelloTimeoutMs);
            if (!ms) {
                return bad(ms.why() + " (milliseconds)");
            }
            o.helloTimeout = *ms * simcore::kNanosPerMilli;
        } else if (name == "--peer") {
            auto peer = vbus::ParsePeerKind(v);
            if (!peer) {
                return bad(peer.why());
            }
            o.peer = *peer;
        } else if (v.empty()) {
            return bad("expected a file name");
        } else {
            (name == "--record" ? o.recordPath : o.pcapPath) = v;
        }
    }
    if (!listen) {
        error = "--listen is required";
        return std::nullopt;
    }
    return o;
}

Server::Server(const ServerOptions& options)
    : options_(options), hostStart_(MonotonicNanos()), wallEpoch_(WallNanos()), bus_(scheduler_, options.bitRate)
{
    if (!options_.recordPath.empty() && options_.recordPath == options_.pcapPath) {
        throw std::runtime_error("--record and --pcap would both write to " + options_.recordPath);
    }
    // The trouble report hears the bus before the recorders.
    bus_.AddObserver(trouble_);
    vbus::BusSettings settings;
    settings.peer = options_.peer;
    settings.recording.recordPath = options_.recordPath;
    settings.recording.pcapPath = options_.pcapPath;
    settings.recording.errorFrames = options_.errorFrames;
    settings.recording.epoch = wallEpoch_;
    // A failed recording ends the server (exit status 1) once the loop sees it.
    settings.recording.onFailure = [this](const std::string& message) {
        std::fprintf(stderr, "canbus: %s\n", message.c_str());
        recordingFailed_.store(true, std::memory_order_relaxed);
    };
    busSetup_ = std::make_unique<vbus::BusSetup>(bus_, settings);
    // With a recording on standard output, the addresses go to standard error.
    std::FILE* notes = options_.recordPath == vbus::RecordingFile::kStandardOutput ||
                               options_.pcapPath == vbus::RecordingFile::kStandardOutput
                           ? stderr
                           : stdout;
    try {
        ring_.emplace(vbus::link::SharedRing::Create());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "canbus: %s; every node is served over its connection\n", e.what());
    }
    Endpoint bound;
    linkFd_ = ListenOn(options_.listen, bound);
    std::fprintf(notes, "canbus: bus link on %s\n", bound.Text().c_str());
    if (options_.socketcand) {
        socketcandFd_ = ListenOn(*options_.socketcand, bound);
        std::fprintf(notes, "canbus: socketcand on %s\n", bound.Text().c_str());
    }
    std::fflush(notes);
}

Server::~Server()
{
    links_.clear();
    socketcands_.clear();
    busSetup_.reset();
    bus_.RemoveObserver(trouble_);
    if (linkFd_ >= 0) {
        close(linkFd_);
    }
    if (socketcandFd_ >= 0) {
        close(socketcandFd_);
    }
}

simcore::Nanos Server::HostNow() const
{
    return MonotonicNanos() - hostStart_;
}

// Runs the events that are due one time at a time, so that every change of
// the bus's busy state reaches the joined nodes.
void Server::RunDue()
{
    const simcore::Nanos now = HostNow();
    backlog_ = true;
    for (unsigned n = 0; n < kMaxEventsPerPass; ++n) {
        auto next = scheduler_.NextTime();
        if (!next || *next > now) {
            backlog_ = false;
            break;
        }
        scheduler_.AdvanceTo(*next);
        NoteBusState();
    }
    scheduler_.AdvanceTo(std::max(now, scheduler_.Now()));
}

void Server::NoteBusState()
{
    if (bus_.Busy() != lastBusy_ || bus_.IdleSince() != lastIdleSince_) {
        lastBusy_ = bus_.Busy();
        lastIdleSince_ = bus_.IdleSince();
        for (auto& s : links_) {
            s->SendBusState();
        }
    }
    for (auto& s : links_) {
        s->EndOfStep();
    }
}

void Server::Accept(int listenFd, bool socketcand)
{
    // Bounded: the backlog is finite, and so is one pass.
    for (std::size_t n = 0; n < kMaxLinkClients + kMaxSocketcandClients; ++n) {
        struct sockaddr_in addr {};
        socklen_t len = sizeof addr;
        int fd = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        std::string peer = PeerName(addr);
        const std::uint64_t now = MonotonicNanos();
        if (socketcand) {
            if (socketcands_.size() >= kMaxSocketcandClients) {
                const std::string msg = socketcand::FormatError("too many clients");
                (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
                close(fd);
                std::fprintf(stderr, "canbus: socketcand client %s refused: already %zu clients\n", peer.c_str(),
                             kMaxSocketcandClients);
                continue;
            }
            auto conn = std::make_unique<Connection>(fd, peer, kSocketcandOutputBound, now);
            socketcands_.push_back(std::make_unique<SocketcandSession>(bus_, std::move(conn), wallEpoch_));
            std::fprintf(stderr, "canbus: socketcand client %s connected\n", peer.c_str());
        } else {
            if (links_.size() >= kMaxLinkClients) {
                const std::string msg = vbus::link::Encode(vbus::link::ErrorMessage("too many nodes on this server"));
                (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
                close(fd);
                std::fprintf(stderr, "canbus: node %s refused: already %zu nodes\n", peer.c_str(), kMaxLinkClients);
                continue;
            }
            links_.push_back(std::make_unique<LinkSession>(
                bus_, std::make_unique<Connection>(fd, peer, kLinkOutputBound, now), ring_ ? &*ring_ : nullptr));
        }
    }
}

// Connections that hold a place without completing their hello are closed.
void Server::CloseSilent()
{
    const std::uint64_t now = MonotonicNanos();
    auto late = [&](Connection& c) { return c.Ok() && now - c.OpenedAt() >= options_.helloTimeout; };
    const std::string why = "no hello within " + std::to_string(options_.helloTimeout / simcore::kNanosPerMilli) + " ms";
    for (auto& s : links_) {
        if (!s->Joined() && late(s->Conn())) {
            s->Conn().Send(vbus::link::Encode(vbus::link::ErrorMessage(why)));
            s->Conn().Flush();
            s->Conn().Fail(why);
        }
    }
    for (auto& s : socketcands_) {
        if (!s->Opened() && late(s->Conn())) {
            s->Conn().Send(socketcand::FormatError(why));
            s->Conn().Flush();
            s->Conn().Fail(why);
        }
    }
}

void Server::Reap()
{
    for (auto it = links_.begin(); it != links_.end();) {
        if ((*it)->Conn().Ok()) {
            ++it;
            continue;
        }
        std::fprintf(stderr, "canbus: %s left (%s)\n", (*it)->NodeName().c_str(), (*it)->Conn().Why().c_str());
        it = links_.erase(it);
    }
    for (auto it = socketcands_.begin(); it != socketcands_.end();) {
        if (!(*it)->Finished()) {
            ++it;
            continue;
        }
        std::fprintf(stderr, "canbus: socketcand client %s left (%s)\n", (*it)->Conn().Peer().c_str(),
                     (*it)->Conn().Why().c_str());
        it = socketcands_.erase(it);
    }
}

void Server::FlushAll()
{
    // What the pass put in the shared ring is read from now on; its sleeping readers get one wake-up each.
    if (ring_) {
        ring_->Publish();
        for (auto& s : links_) {
            s->AfterPublish();
        }
    }
    for (auto& s : links_) {
        s->Conn().Flush();
    }
    for (auto& s : socketcands_) {
        s->Pump();
        s->Conn().Flush();
    }
}

simcore::Nanos Server::Wait()
{
    simcore::Nanos wait = kMaxWait;
    const simcore::Nanos now = HostNow();
    if (auto next = scheduler_.NextTime()) {
        wait = backlog_ ? 0 : std::min(wait, std::max(*next > now ? *next - now : 0, kPassGap));
    }
    const std::uint64_t host = MonotonicNanos();
    auto until = [&](std::uint64_t at) { wait = at > host ? std::min<simcore::Nanos>(wait, at - host) : 0; };
    for (const auto& s : links_) {
        if (!s->Joined()) {
            until(s->Conn().OpenedAt() + options_.helloTimeout);
        }
    }
    for (const auto& s : socketcands_) {
        if (!s->Opened()) {
            until(s->Conn().OpenedAt() + options_.helloTimeout);
        }
        if (s->Conn().WantsWrite() && s->Conn().HeldUntil() != 0) {
            until(s->Conn().HeldUntil());
        }
    }
    return wait;
}

int Server::Run()
{
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // The stop signals arrive only inside ppoll, so none is missed between the check and the wait.
    sigset_t blocked;
    sigset_t during;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &during);
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGTERM);

    std::vector<struct pollfd> fds;
    while (!g_stop && !recordingFailed_.load(std::memory_order_relaxed)) {
        RunDue();
        CloseSilent();
        // One write per connection per pass, of everything the pass produced.
        FlushAll();
        Reap();

        fds.clear();
        fds.push_back({linkFd_, POLLIN, 0});
        if (socketcandFd_ >= 0) {
            fds.push_back({socketcandFd_, POLLIN, 0});
        }
        // A broken connection is not polled (it would be ready for ever); a
        // socketcand client whose frames fill its queue is not read.
        for (auto& s : links_) {
            fds.push_back({s->Conn().Fd(), static_cast<short>(POLLIN | (s->Conn().WantsWrite() ? POLLOUT : 0)), 0});
        }
        const std::size_t polledLinks = links_.size();
        for (auto& s : socketcands_) {
            const short events = static_cast<short>((s->WantsInput() ? POLLIN : 0) |
                                                    (s->Conn().WantsWrite() && s->Conn().HeldUntil() == 0 ? POLLOUT : 0));
            fds.push_back({events != 0 ? s->Conn().Fd() : -1, events, 0});
        }
        const simcore::Nanos wait = Wait();
        struct timespec ts {static_cast<time_t>(wait / simcore::kNanosPerSecond), static_cast<long>(wait % simcore::kNanosPerSecond)};
        int ready = ppoll(fds.data(), fds.size(), &ts, &during);
        if (ready <= 0) {
            continue;
        }
        // Messages act at the bus's present time.
        RunDue();
        ServeReady(fds, polledLinks);
    }
    busSetup_->Flush();
    sigprocmask(SIG_SETMASK, &during, nullptr);
    if (recordingFailed_.load(std::memory_order_relaxed)) {
        return 1;
    }
    std::fprintf(stderr, "canbus: stopped by signal %d\n", static_cast<int>(g_stop));
    return 0;
}

void Server::ServeReady(const std::vector<struct pollfd>& fds, std::size_t polledLinks)
{
    auto readable = [&fds](std::size_t at) { return (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
    const std::size_t firstSession = socketcandFd_ >= 0 ? 2 : 1;
    for (std::size_t k = 0; k < polledLinks; ++k) {
        if (links_[k]->Conn().Ok() && readable(firstSession + k)) {
            links_[k]->OnReadable();
        }
    }
    for (std::size_t k = 0; firstSession + polledLinks + k < fds.size(); ++k) {
        if (socketcands_[k]->WantsInput() && readable(firstSession + polledLinks + k)) {
            socketcands_[k]->OnReadable();
        }
    }
    if (fds[0].revents) {
        Accept(linkFd_, false);
    }
    if (socketcandFd_ >= 0 && fds[1].revents) {
        Accept(socketcandFd_, true);
    }
}

}  // namespace canbus
