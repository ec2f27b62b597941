/*
 * Counts frames, errors and busy time on a bus over successive intervals and formats the result as
 * text. BusStats listens as an observer and gathers into a running report; Take closes that report
 * at a given time and starts the next one at the same instant, so intervals join without a gap.
 * Busy time is kept as a flag and a start time, and is added up when the bus goes idle or when
 * Take cuts through a busy stretch.
 */
#include "virtual_bus/bus_stats.h"

#include <cinttypes>
#include <cstdio>

namespace vbus {

namespace {

constexpr std::size_t kNumberText = 64;
constexpr double kPercent = 100.0;

// Cuts to whole milliseconds instead of rounding: 1234567890 ns becomes "1.234".
std::string Seconds(Nanos t)
{
    char text[kNumberText];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, t / kNanosPerSecond,
                  (t % kNanosPerSecond) / kNanosPerMilli);
    return text;
}

const char* StateName(NodeStatus::State state)
{
    switch (state) {
    case NodeStatus::State::Active:
        return "active";
    case NodeStatus::State::Passive:
        return "passive";
    case NodeStatus::State::BusOff:
        return "bus-off";
    case NodeStatus::State::Off:
        return "off";
    }
    return "?";
}

}  // namespace

std::uint64_t BusStatsReport::BusyBits() const
{
    // Adding half a second's worth before the division rounds to the nearest bit. At 500000 bit/s,
    // 222000 ns gives 111 bits, and 223100 ns (111.55 bits) gives 112.
    return (static_cast<std::uint64_t>(busy) * bitRate + kNanosPerSecond / 2) / kNanosPerSecond;
}

std::uint64_t BusStatsReport::IntervalBits() const
{
    return (static_cast<std::uint64_t>(to - from) * bitRate + kNanosPerSecond / 2) / kNanosPerSecond;
}

// Builds a headline and, where there is something to list, a line of identifiers and a line of
// nodes, each starting with the prefix. With 250 ms busy in a 1 s interval the load reads 25.00 %.
std::string FormatBusStats(const BusStatsReport& r, const std::string& prefix)
{
    const Nanos length = r.to - r.from;
    const double seconds = static_cast<double>(length) / kNanosPerSecond;
    // An interval of no length would divide by zero, so its rate and load are reported as 0.
    const double perSecond = length > 0 ? static_cast<double>(r.frames) / seconds : 0.0;
    const double load = length > 0 ? kPercent * static_cast<double>(r.busy) / static_cast<double>(length) : 0.0;
    char head[256];
    std::snprintf(head, sizeof head,
                  "stats %s-%s s: %" PRIu64 " frames (%.1f/s), load %.2f %% (%" PRIu64 " of %" PRIu64
                  " bits), errors: %" PRIu64 " not acknowledged, %" PRIu64 " destroyed\n",
                  Seconds(r.from).c_str(), Seconds(r.to).c_str(), r.frames, perSecond, load, r.BusyBits(),
                  r.IntervalBits(), r.notAcknowledged, r.destroyed);
    std::string out = prefix + head;
    if (!r.byId.empty()) {
        out += prefix + "  ids:";
        const char* sep = " ";
        for (const auto& [key, count] : r.byId) {
            char item[kNumberText];
            // Extended identifiers get 8 digits and standard ones 3, so standard 123 and extended
            // 00000123, counted apart in byId, also look different here.
            std::snprintf(item, sizeof item, key.first ? "%s%08" PRIX32 " x%" PRIu64 : "%s%03" PRIX32 " x%" PRIu64, sep,
                          key.second, count);
            out += item;
            sep = ", ";
        }
        out += "\n";
    }
    if (!r.nodes.empty()) {
        out += prefix + "  nodes:";
        const char* sep = " ";
        for (const NodeStatus& n : r.nodes) {
            out += sep + n.name + " " + StateName(n.state);
            if (n.countersKnown) {
                out += " (tx " + std::to_string(n.tx) + ", rx " + std::to_string(n.rx) + ")";
            }
            sep = ", ";
        }
        out += "\n";
    }
    return out;
}

// ---------------------------------------------------------------------------

BusStats::BusStats(Bus& bus, bool listNodes, bool watchBusy) : bus_(bus), listNodes_(listNodes), watchBusy_(watchBusy)
{
    current_.from = bus_.Sched().Now();
    current_.bitRate = bus_.BitRate();
    // The bus may be in the middle of a frame when counting starts. The stretch then counts from
    // now, not from the start of that frame.
    busy_ = watchBusy_ && bus_.Busy();
    busySince_ = current_.from;
    bus_.AddObserver(*this);
    if (watchBusy_) {
        bus_.WatchActivity(*this, true);
        bus_.WatchIdle(*this, true);
    }
}

BusStats::~BusStats()
{
    if (watchBusy_) {
        bus_.WatchIdle(*this, false);
        bus_.WatchActivity(*this, false);
    }
    bus_.RemoveObserver(*this);
}

// The key pairs the extended flag with the identifier, since equal numbers in the two formats are
// different identifiers.
void BusStats::OnBusFrame(Nanos, const Frame& frame)
{
    ++current_.frames;
    ++current_.byId[{frame.extended, frame.id}];
}

void BusStats::OnBusError(Nanos, const BusErrorEvent& event)
{
    CountError(event.kind);
}

void BusStats::CountError(BusErrorEvent::Kind kind)
{
    switch (kind) {
    case BusErrorEvent::Kind::NoAck:
        ++current_.notAcknowledged;
        break;
    case BusErrorEvent::Kind::Protocol:
        ++current_.destroyed;
        break;
    case BusErrorEvent::Kind::ErrorPassive:
    case BusErrorEvent::Kind::BusOff:
        break;  // the node lines show the states
    }
}

void BusStats::OnBusActivity(Nanos when)
{
    // A repeated activity notice during a busy stretch must not move its start, or the time
    // already passed would be lost.
    if (!busy_) {
        busy_ = true;
        // The part before the interval's start belongs to an earlier report, so the start is
        // clamped.
        busySince_ = std::max(when, current_.from);
    }
}

void BusStats::OnBusIdle(Nanos when)
{
    if (busy_) {
        busy_ = false;
        // A bus joined to a server hears that the bus went idle with the
        // message before (the end of an error flag comes with the error); the
        // time it went idle is the server's.
        const Nanos end = bus_.Remote() != nullptr ? std::max(when, bus_.IdleSince()) : when;
        // An end at or before the start can occur after Take has moved busySince_ forward; it adds
        // nothing.
        if (end > busySince_) {
            current_.busy += end - busySince_;
        }
    }
}

// Bus-off, read from the fault counters, takes precedence over the other states; after it come
// off, passive and active in that order. A node that gives no counters is listed without tx and
// rx.
NodeStatus StatusOf(const Node& node)
{
    NodeStatus s;
    s.name = node.NodeName();
    if (auto c = node.FaultCounters()) {
        s.countersKnown = true;
        s.tx = c->tx;
        s.rx = c->rx;
        if (c->busOff) {
            s.state = NodeStatus::State::BusOff;
        }
    }
    if (s.state != NodeStatus::State::BusOff) {
        s.state = !node.Active()        ? NodeStatus::State::Off
                  : node.ErrorPassive() ? NodeStatus::State::Passive
                                        : NodeStatus::State::Active;
    }
    return s;
}

BusStatsReport BusStats::Take(Nanos now)
{
    // A time before the interval's start would give a negative length, so it is raised to the
    // start and the report comes out empty in length.
    now = std::max(now, current_.from);
    BusStatsReport out = std::move(current_);
    out.to = now;
    // A stretch still running is split at now: busy since 0.9 s and taken at 1.0 s, 0.1 s goes
    // into this report and the rest counts from 1.0 s in the next.
    if (busy_ && now > busySince_) {
        out.busy += now - busySince_;
    }
    for (const Node* n : listNodes_ ? bus_.Nodes() : std::vector<Node*>{}) {
        out.nodes.push_back(StatusOf(*n));
    }
    // current_ has been moved from, so it is replaced by a fresh report before counting goes on.
    current_ = BusStatsReport{};
    current_.from = now;
    current_.bitRate = bus_.BitRate();
    busySince_ = std::max(busySince_, now);  // a frame that started after `now` counts from its start
    return out;
}

}  // namespace vbus
