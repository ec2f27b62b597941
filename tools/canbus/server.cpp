#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim_core/host_clock.h"
#include "virtual_bus/bus_options.h"

namespace canbus {

namespace {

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

// Zero means keep running; otherwise it holds the number of the signal that arrived, which Run
// prints at the end. The type is one that a signal handler may write.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStop(int sig)
{
    g_stop = sig;
}

using simcore::MonotonicNanos;
using simcore::WallNanos;

std::string PeerName(const struct sockaddr_in& addr)
{
    // The question mark stays as the host if the address cannot be turned into text.
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

Server::Server(const ServerOptions& options)
    : options_(options), hostStart_(MonotonicNanos()), wallEpoch_(WallNanos()), bus_(scheduler_, options.bus.bitRate)
{
    if (auto checked = vbus::CheckBusSettings(options_.bus); !checked) {
        throw std::runtime_error(checked.why());
    }
    // The trouble report hears the bus before the recorders.
    bus_.AddObserver(trouble_);
    vbus::BusSettings settings = options_.bus;
    settings.recording.epoch = wallEpoch_;
    // A failed recording ends the server (exit status 1) once the loop sees it.
    settings.recording.onFailure = [this](const std::string& message) {
        std::fprintf(stderr, "canbus: %s\n", message.c_str());
        recordingFailed_.store(true, std::memory_order_relaxed);
    };
    busSetup_ = std::make_unique<vbus::BusSetup>(bus_, settings);
    if (options_.bus.stats) {
        busSetup_->ReportStats(stderr, "canbus: ");
    }
    try {
        ring_.emplace(vbus::link::SharedRing::Create());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "canbus: %s; every node is served over its connection\n", e.what());
    }
    sessions_ = std::make_unique<Sessions>(bus_, wallEpoch_, options_.helloTimeout, log_, ring_ ? &*ring_ : nullptr);
    // With a recording on standard output, the addresses go to standard error.
    std::FILE* notes = options_.bus.recording.recordPath == vbus::RecordingFile::kStandardOutput ||
                               options_.bus.recording.pcapPath == vbus::RecordingFile::kStandardOutput
                           ? stderr
                           : stdout;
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
    sessions_.reset();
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
        sessions_->NoteBusState();
    }
    scheduler_.AdvanceTo(std::max(now, scheduler_.Now()));
}

void Server::Accept(int listenFd, bool socketcand)
{
    // Bounded: the backlog is finite, and so is one pass.
    for (std::size_t n = 0; n < Sessions::kMaxPending; ++n) {
        struct sockaddr_in addr {};
        socklen_t len = sizeof addr;
        int fd = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (socketcand) {
            sessions_->AddSocketcand(fd, PeerName(addr), MonotonicNanos());
        } else {
            sessions_->AddLink(fd, PeerName(addr), MonotonicNanos());
        }
    }
}

simcore::Nanos Server::Wait()
{
    simcore::Nanos wait = kMaxWait;
    const simcore::Nanos now = HostNow();
    if (auto next = scheduler_.NextTime()) {
        wait = backlog_ ? 0 : std::min(wait, std::max(*next > now ? *next - now : 0, kPassGap));
    }
    if (auto wake = sessions_->NextWake()) {
        const std::uint64_t host = MonotonicNanos();
        wait = *wake > host ? std::min<simcore::Nanos>(wait, *wake - host) : 0;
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
        sessions_->Service(MonotonicNanos());

        fds.clear();
        fds.push_back({linkFd_, POLLIN, 0});
        fds.push_back({socketcandFd_, static_cast<short>(socketcandFd_ >= 0 ? POLLIN : 0), 0});
        sessions_->AddPollDescriptors(fds);
        const simcore::Nanos wait = Wait();
        struct timespec ts {
            static_cast<time_t>(wait / simcore::kNanosPerSecond), static_cast<long>(wait % simcore::kNanosPerSecond)
        };
        int ready = ppoll(fds.data(), fds.size(), &ts, &during);
        if (ready <= 0) {
            continue;
        }
        // Messages act at the bus's present time.
        RunDue();
        ServeReady(fds);
    }
    busSetup_->Flush();
    sigprocmask(SIG_SETMASK, &during, nullptr);
    if (recordingFailed_.load(std::memory_order_relaxed)) {
        return 1;
    }
    std::fprintf(stderr, "canbus: stopped by signal %d\n", static_cast<int>(g_stop));
    return 0;
}

void Server::ServeReady(const std::vector<struct pollfd>& fds)
{
    // The listeners come first; the sessions' descriptors after them.
    constexpr std::size_t kFirstSession = 2;
    sessions_->ServeReady(fds, kFirstSession, MonotonicNanos());
    if (fds[0].revents) {
        Accept(linkFd_, false);
    }
    if (socketcandFd_ >= 0 && fds[1].revents) {
        Accept(socketcandFd_, true);
    }
}

}  // namespace canbus
