// The bus server: one virtual bus in real time, shared by the nodes that join
// it over the bus link and by socketcand clients.
#pragma once

#include <poll.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_trouble.h"
#include "bus_link/net.h"
#include "bus_link/session.h"
#include "socketcand.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/bus_setup.h"
#include "sim_core/scheduler.h"

namespace canbus {

using vbus::link::Endpoint;
using vbus::link::LinkSession;

struct ServerOptions {
    std::uint32_t bitRate = 125000;
    Endpoint listen;
    vbus::PeerKind peer = vbus::PeerKind::None;
    std::string recordPath;
    std::string pcapPath;
    bool errorFrames = false;  // the recordings carry the bus's errors as SocketCAN error frames
    std::optional<Endpoint> socketcand;
    // A connection that has not completed its hello within this time is closed.
    simcore::Nanos helloTimeout = 5 * simcore::kNanosPerSecond;
};

// Parses the command line; on an error returns nothing and says why.
std::optional<ServerOptions> ParseServerOptions(const std::vector<std::string>& args, std::string& error);
std::string ServerUsage();

class Server {
public:
    static constexpr std::size_t kMaxLinkClients = 64;
    static constexpr std::size_t kMaxSocketcandClients = 64;
    static constexpr std::size_t kLinkOutputBound = 256 * 1024;
    static constexpr std::size_t kSocketcandOutputBound = 64 * 1024;

    // Binds its sockets and prints where, one line each, on standard output.
    explicit Server(const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGINT or SIGTERM; then flushes the recordings. Returns the exit status.
    int Run();

private:
    simcore::Nanos HostNow() const;
    void RunDue();
    void NoteBusState();
    void Accept(int listenFd, bool socketcand);
    void Reap();
    void CloseSilent();
    void FlushAll();
    // How long the loop may wait for its sockets.
    simcore::Nanos Wait();
    void ServeReady(const std::vector<struct pollfd>& fds, std::size_t polledLinks);

    ServerOptions options_;
    std::uint64_t hostStart_ = 0;
    simcore::Nanos wallEpoch_ = 0;
    simcore::Scheduler scheduler_;
    vbus::Bus bus_;
    BusTroubleReporter trouble_{stderr};
    std::unique_ptr<vbus::BusSetup> busSetup_;  // the server's own peers and the recorders
    // The link's messages for the nodes of this host (none: all go over their connections).
    std::optional<vbus::link::SharedRing> ring_;
    int linkFd_ = -1;
    int socketcandFd_ = -1;
    std::vector<std::unique_ptr<LinkSession>> links_;
    std::vector<std::unique_ptr<SocketcandSession>> socketcands_;
    std::atomic<bool> recordingFailed_{false};
    bool backlog_ = false;  // the last pass left due events for the next
    bool lastBusy_ = false;
    simcore::Nanos lastIdleSince_ = 0;
};

}  // namespace canbus
