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

#include "bus_link/net.h"
#include "bus_link/session.h"
#include "bus_link/shared_ring.h"
#include "bus_trouble.h"
#include "server_log.h"
#include "server_options.h"
#include "sessions.h"
#include "sim_core/scheduler.h"
#include "socketcand.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/bus_setup.h"

namespace canbus {

using vbus::link::LinkSession;

class Server {
public:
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
    void Accept(int listenFd, bool socketcand);
    // How long the loop may wait for its sockets.
    simcore::Nanos Wait();
    void ServeReady(const std::vector<struct pollfd>& fds);

    ServerOptions options_;
    std::uint64_t hostStart_ = 0;
    simcore::Nanos wallEpoch_ = 0;
    simcore::Scheduler scheduler_;
    vbus::Bus bus_;
    BusTroubleReporter trouble_{stderr};
    ServerLog log_{stderr};
    std::unique_ptr<vbus::BusSetup> busSetup_;  // the server's own peers and the recorders
    // The link's messages for the nodes of this host (none: all go over their
    // connections); it outlives the sessions that read it.
    std::optional<vbus::link::SharedRing> ring_;
    std::unique_ptr<Sessions> sessions_;
    bool backlog_ = false;  // the last pass left due events for the next
    int linkFd_ = -1;
    int socketcandFd_ = -1;
    std::atomic<bool> recordingFailed_{false};
};

}  // namespace canbus
