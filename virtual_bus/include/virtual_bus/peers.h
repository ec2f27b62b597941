// Built-in peers: nodes that stand in for the rest of a CAN network.
//
// Each peer attaches itself to its bus when made and detaches when destroyed.
// The sending peers retransmit after errors and keep a transmit error counter
// as a real node does (ACK errors count only while error active), so a lone
// sender turns error passive; they never go bus-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "virtual_bus/bus.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/candump_reader.h"

namespace vbus {

// Always on the bus at the bus rate, acknowledges every frame, sends nothing.
class AckNode : public Node {
public:
    explicit AckNode(Bus& bus);
    ~AckNode() override;
    AckNode(const AckNode&) = delete;
    AckNode& operator=(const AckNode&) = delete;

    std::uint64_t FramesReceived() const { return received_; }

    std::string NodeName() const override { return "ack"; }
    bool Active() const override { return true; }
    bool ListenOnly() const override { return false; }
    bool ErrorPassive() const override { return false; }
    bool TimingFits(std::uint32_t) const override { return true; }
    const TxRequest* Pending() const override { return nullptr; }
    void OnTxEnd(Nanos, const TxReport&) override {}
    void OnRxFrame(Nanos, const Frame&) override { ++received_; }
    std::optional<fault::Counters> FaultCounters() const override { return fault::Counters{}; }

private:
    Bus& bus_;
    std::uint64_t received_ = 0;
};

// A peer that sends frames one at a time and acknowledges the others' frames.
class SendingPeer : public Node {
public:
    explicit SendingPeer(Bus& bus);
    ~SendingPeer() override;
    SendingPeer(const SendingPeer&) = delete;
    SendingPeer& operator=(const SendingPeer&) = delete;

    std::uint64_t FramesSent() const { return sent_; }
    unsigned TxErrors() const { return txErr_; }

    bool Active() const override { return true; }
    bool ListenOnly() const override { return false; }
    bool ErrorPassive() const override;
    bool TimingFits(std::uint32_t) const override { return true; }
    const TxRequest* Pending() const override { return pending_ ? &request_ : nullptr; }
    void OnTxEnd(Nanos when, const TxReport& report) override;
    void OnRxFrame(Nanos, const Frame&) override {}
    std::optional<fault::Counters> FaultCounters() const override;

protected:
    Bus& bus_;
    // Offers a frame now; the bus sends it when it can.
    void Offer(const Frame& frame);
    // The frame offered last went out.
    virtual void Sent(Nanos when) = 0;

private:
    TxRequest request_;
    bool pending_ = false;
    unsigned txErr_ = 0;
    std::uint64_t sent_ = 0;
};

// The traffic of a busy bus: a fixed pseudo-random sequence of frames with
// gaps of 150 to 450 ms. A quarter of the frames are extended data frames
// 0x12345674 to 0x12345677; no other frame would pass a single acceptance
// filter for exactly those (no other extended frame near them, no standard
// frame with the same top 11 bits).
class TrafficGenerator {
public:
    static constexpr std::uint64_t kDefaultSeed = 0x5EED0CA115ULL;
    static constexpr std::uint32_t kFilteredIdFirst = 0x12345674;
    static constexpr std::uint32_t kFilteredIdCount = 4;
    static constexpr Nanos kMinGap = 150 * kNanosPerMilli;
    static constexpr Nanos kMaxGap = 450 * kNanosPerMilli;

    explicit TrafficGenerator(std::uint64_t seed = kDefaultSeed) : state_(seed) {}
    Frame NextFrame();
    Nanos NextGap();

private:
    std::uint64_t Next();
    std::uint64_t state_;
};

// Sends the generator's frames, each after its gap from the one before.
class TrafficNode : public SendingPeer {
public:
    explicit TrafficNode(Bus& bus, std::uint64_t seed = TrafficGenerator::kDefaultSeed);
    ~TrafficNode() override;

    std::string NodeName() const override { return "traffic"; }

private:
    void Sent(Nanos when) override;
    void ScheduleNext(Nanos after);

    TrafficGenerator generator_;
    Nanos planned_ = 0;
    Scheduler::EventId event_ = 0;
};

// A busy bus: a traffic node and an acknowledging node, so that the traffic
// is acknowledged whether or not anything else is on the bus (a sender
// cannot acknowledge its own frames).
std::vector<std::unique_ptr<Node>> MakeTrafficPeers(Bus& bus, std::uint64_t seed = TrafficGenerator::kDefaultSeed);

// Sends the frames of a candump log with their spacing, the first at board
// time `firstAt`: each frame is due its log distance after the frame before
// it was due. A frame whose log time is earlier than the one before it is due
// at once after it (reported once, as a warning). A frame due while the bus
// is busy, or that loses arbitration, waits; the frames after it keep their
// own due times but never overtake it. The log is read as the replay goes.
class ReplayNode : public SendingPeer {
public:
    static constexpr Nanos kDefaultFirstAt = 100 * kNanosPerMilli;
    // While its source waits for input (a stream whose writer is slow), the
    // replay asks again this often.
    static constexpr Nanos kWaitRetry = kNanosPerMilli;
    // Fills `next` with the next entry of the log (its storage reused from
    // entry to entry); End at the end of the log, Waiting when it has none for
    // now; may throw std::exception.
    using Source = std::function<CandumpReader::Fetched(CandumpEntry& next)>;
    // A warning (fatal false) or the reason the replay stopped (fatal true).
    using Reporter = std::function<void(const std::string& message, bool fatal)>;

    ReplayNode(Bus& bus, Source source, Nanos firstAt = kDefaultFirstAt, Reporter report = {});
    ReplayNode(Bus& bus, std::vector<CandumpEntry> entries, Nanos firstAt = kDefaultFirstAt);
    ~ReplayNode() override;

    std::string NodeName() const override { return "replay"; }
    bool Done() const { return !hasCurrent_ && !waiting_; }

private:
    void Sent(Nanos when) override;
    // Reads the next entry and works out when it is due.
    void Fetch();
    void ScheduleNext(Nanos notBefore);
    void ReportPace(Nanos lastEnd, Nanos lastDue, const Frame& last);

    Source source_;
    Reporter report_;
    CandumpEntry current_;
    bool hasCurrent_ = false;
    bool waiting_ = false;  // for its source's input
    Nanos due_ = 0;
    Nanos firstAt_ = 0;
    Nanos lastLogTime_ = 0;
    bool first_ = true;
    bool warnedBackwards_ = false;
    bool backward_ = false;  // the current entry's time is earlier than the one before
    bool stopped_ = false;   // the source failed: the replay ended short of the log's end
    Scheduler::EventId event_ = 0;
};

}  // namespace vbus
