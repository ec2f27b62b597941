// The command-line tools' place on a bus server's bus: a local bus on the
// host's clock whose one node joins the server over the bus link, as a board
// with --bus does, and the loop that runs it until the tool is done.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bus_link/link_client.h"
#include "sim_core/scheduler.h"
#include "virtual_bus/bus.h"

namespace canbus {

// A tool's node that only listens: it takes part in no arbitration,
// acknowledges nothing and never turns error passive. `name` is what the
// server's node list shows.
class ListeningNode : public vbus::Node {
public:
    explicit ListeningNode(std::string name) : name_(std::move(name)) {}
    std::string NodeName() const override { return name_; }
    bool Active() const override { return true; }
    bool ListenOnly() const override { return true; }
    bool ErrorPassive() const override { return false; }
    bool TimingFits(std::uint32_t) const override { return true; }
    const vbus::TxRequest* Pending() const override { return nullptr; }
    void OnTxEnd(simcore::Nanos, const vbus::TxReport&) override {}

private:
    std::string name_;
};

// Set by SIGINT or SIGTERM while a tool runs; the tools end cleanly on it.
bool ToolStopRequested();

class ClientBus {
public:
    // Connects to HOST:PORT (throws std::runtime_error with a line for the user).
    // `version`: the link's version the tool speaks.
    ClientBus(const std::string& server, const std::string& nodeName, unsigned version = vbus::link::kBoardVersion);
    ~ClientBus();
    ClientBus(const ClientBus&) = delete;
    ClientBus& operator=(const ClientBus&) = delete;

    vbus::Bus& Bus() { return *bus_; }
    simcore::Scheduler& Sched() { return scheduler_; }
    std::uint32_t BitRate() const { return bitRate_; }
    vbus::link::LinkClient& Link() { return *link_; }
    // Puts the node (attached to Bus()) on the server's bus; local time 0 is
    // now. The node stays there until the returned value goes (declared
    // after the node, it goes first), when the link is closed.
    class Membership {
    public:
        explicit Membership(ClientBus& client) : client_(client) {}
        ~Membership() { client_.Leave(); }
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;

    private:
        ClientBus& client_;
    };
    [[nodiscard]] std::unique_ptr<Membership> Join(vbus::Node& node);
    // Writes out what waits for the server and closes the link.
    void Leave();
    // Wall-clock time of a local bus time, for timestamps.
    simcore::Nanos Wall(simcore::Nanos local) const { return wallAtJoin_ + local; }
    // The local bus time now.
    simcore::Nanos Now() const;
    // Runs the link and the local bus on the host's clock until `done` says
    // so, the host time `limit` (local bus time) has passed, a stop signal
    // came, or the server was lost (throws then). Returns whether `done` ended it.
    bool RunUntil(const std::function<bool()>& done, simcore::Nanos limit);

private:
    simcore::Scheduler scheduler_;
    std::unique_ptr<vbus::link::LinkClient> link_;
    std::uint32_t bitRate_ = 0;
    std::unique_ptr<vbus::Bus> bus_;
    std::uint64_t monotonicAtJoin_ = 0;
    simcore::Nanos wallAtJoin_ = 0;
    std::string lost_;
};

}  // namespace canbus
