// Bus statistics in the manner of can-utils' canbusload, but exact: the bus
// is counted busy from the first bit of each frame (its start of frame)
// through its intermission, or through the error frame that ended it, as the
// bus itself runs them, so that stuff bits, acknowledge, intermission and
// error frames are all in the load, bit for bit. Each interval gives the
// frames per second, the load, the frames of each identifier, the errors and
// every node's error state with its counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "virtual_bus/bus.h"

namespace vbus {

// One node's error state at the end of an interval.
struct NodeStatus {
    std::string name;
    enum class State { Active, Passive, BusOff, Off } state = State::Active;  // Off: not on the bus (reset)
    bool countersKnown = false;
    unsigned tx = 0;
    unsigned rx = 0;
};

// A node's error state as it is now.
NodeStatus StatusOf(const Node& node);

struct BusStatsReport {
    Nanos from = 0;  // the interval, in bus time
    Nanos to = 0;
    std::uint32_t bitRate = 0;
    std::uint64_t frames = 0;
    Nanos busy = 0;  // time the bus was busy within the interval
    // Frames by identifier: (extended, identifier), in order of identifier.
    std::map<std::pair<bool, std::uint32_t>, std::uint64_t> byId;
    std::uint64_t notAcknowledged = 0;
    std::uint64_t destroyed = 0;
    std::vector<NodeStatus> nodes;

    // Bit times the bus was busy (the busy time at the bus's rate, rounded).
    std::uint64_t BusyBits() const;
    // Bit times of the interval.
    std::uint64_t IntervalBits() const;
};

// The report as a few lines of text for standard error, each ending in '\n':
//   canbus: stats 1.000-2.000 s: 805 frames (805.0/s), load 24.92 % (31150 of 125000 bits), errors: 0 not acknowledged, 0 destroyed
//     ids: 123 x402, 12345678 x403
//     nodes: controller active (tx 0, rx 0), ack active (tx 0, rx 0)
std::string FormatBusStats(const BusStatsReport& report, const std::string& prefix);

class BusStats : private FrameObserver {
public:
    // Starts counting on `bus` at its present time. With `listNodes` each
    // report gives the states of the bus's nodes (on a bus joined to a
    // server the nodes are the server's, which this bus does not have).
    // Without `watchBusy` the busy time is only what CountBusy() is told.
    explicit BusStats(Bus& bus, bool listNodes = true, bool watchBusy = true);
    ~BusStats() override;
    BusStats(const BusStats&) = delete;
    BusStats& operator=(const BusStats&) = delete;

    // Ends the interval at `now` (the bus's present time or later) with the
    // nodes' states as they are, and starts the next one there.
    BusStatsReport Take(Nanos now);
    // A fault heard other than from the bus (by a node joined to a server).
    void CountError(BusErrorEvent::Kind kind);
    // Busy time heard other than from the bus: a frame or error frame that
    // lasted this long (it counts in the interval under way).
    void CountBusy(Nanos length) { current_.busy += length; }

private:
    void OnBusFrame(Nanos when, const Frame& frame) override;
    void OnBusError(Nanos when, const BusErrorEvent& event) override;
    void OnBusActivity(Nanos when) override;
    void OnBusIdle(Nanos when) override;

    Bus& bus_;
    bool listNodes_;
    bool watchBusy_;
    BusStatsReport current_;
    bool busy_ = false;
    Nanos busySince_ = 0;  // while busy: the frame's start, or the interval's if later
};

}  // namespace vbus
