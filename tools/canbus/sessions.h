// The bus server's connections: those that have not completed their hello
// yet, in a bounded pool of their own, the joined nodes and the socketcand
// clients, each in its bounded number of places, and the connections that
// have ended but still have their last words to write. It logs what happens
// to them through the server's bounded log.
//
// Times are host times (MonotonicNanos for the server), passed in, so that
// the whole can be driven on any clock.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_link/net.h"
#include "bus_link/session.h"
#include "server_log.h"
#include "socketcand.h"
#include "virtual_bus/bus.h"

namespace canbus {

class Sessions {
public:
    static constexpr std::size_t kMaxLinkClients = 64;
    static constexpr std::size_t kMaxSocketcandClients = 64;
    // Connections without their hello, per listener.
    static constexpr std::size_t kMaxPending = 128;
    // A newcomer to a full pool takes the place of the one that has waited
    // longest: a board says its hello with the connection, so it is through
    // long before as many connections as the pool holds came after it.
    // Ended connections that still write their last words, and how long they may.
    static constexpr std::size_t kMaxClosing = 256;
    static constexpr simcore::Nanos kLinger = 30 * simcore::kNanosPerSecond;
    static constexpr std::size_t kLinkOutputBound = 256 * 1024;
    static constexpr std::size_t kSocketcandOutputBound = 64 * 1024;

    // `ring`: the shared ring offered to the nodes of this host (none: all are served over TCP).
    Sessions(vbus::Bus& bus, simcore::Nanos wallEpoch, simcore::Nanos helloTimeout, ServerLog& log,
             vbus::link::SharedRing* ring = nullptr);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // A new connection (its descriptor now belongs to this), from `peer` ("HOST:PORT").
    void AddLink(int fd, const std::string& peer, std::uint64_t now);
    void AddSocketcand(int fd, const std::string& peer, std::uint64_t now);

    // After each step of the bus: the bus's state to the joined nodes, and what they hold back.
    void NoteBusState();
    // Closes the connections whose hello is late; flushes every connection;
    // reaps the ended ones; writes the log's summaries that are due.
    void Service(std::uint64_t now);
    // The descriptors to wait on (appended to `fds`), then what to do with them.
    void AddPollDescriptors(std::vector<struct pollfd>& fds);
    void ServeReady(const std::vector<struct pollfd>& fds, std::size_t first, std::uint64_t now);
    // The next host time at which Service has something to do without input.
    std::optional<std::uint64_t> NextWake() const;

    std::size_t Joined() const { return links_.size(); }
    std::size_t Clients() const { return socketcands_.size(); }
    std::size_t Pending() const { return pendingLinks_.size() + pendingSocketcands_.size(); }
    std::size_t Closing() const { return closing_.size(); }

private:
    struct Ending {
        std::unique_ptr<vbus::link::Connection> connection;
        std::uint64_t until;
    };
    template <typename Session>
    void MakeRoom(std::vector<std::unique_ptr<Session>>& pool, const std::string& peer, std::uint64_t now);
    void Promote(std::uint64_t now);
    void CloseSilent(std::uint64_t now);
    void Reap(std::uint64_t now);
    void Linger(std::unique_ptr<vbus::link::Connection> connection, std::uint64_t now);
    void Log(LogEvent event, const std::string& line, const std::string& peer, std::uint64_t now);

    vbus::Bus& bus_;
    simcore::Nanos wallEpoch_;
    simcore::Nanos helloTimeout_;
    ServerLog& log_;
    vbus::link::SharedRing* ring_;
    std::uint64_t now_ = 0;  // of the call being served, for the sessions' log
    std::vector<std::unique_ptr<vbus::link::LinkSession>> pendingLinks_;
    std::vector<std::unique_ptr<vbus::link::LinkSession>> links_;
    std::vector<std::unique_ptr<SocketcandSession>> pendingSocketcands_;
    std::vector<std::unique_ptr<SocketcandSession>> socketcands_;
    std::vector<Ending> closing_;
    bool lastBusy_ = false;
    simcore::Nanos lastIdleSince_ = 0;
    // What AddPollDescriptors listed, for ServeReady.
    std::size_t polledPendingLinks_ = 0;
    std::size_t polledLinks_ = 0;
    std::size_t polledPendingSocketcands_ = 0;
    std::size_t polledSocketcands_ = 0;
    std::size_t polledClosing_ = 0;
};

}  // namespace canbus
