#include "virtual_bus/peers.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

#include "virtual_bus/frame_bits.h"

namespace vbus {

namespace {

constexpr unsigned kErrorPassiveLimit = 128;
constexpr unsigned kTxErrorMax = 255;  // peers stay on the bus: the counter stops here
constexpr unsigned kTxErrorStep = 8;

constexpr std::uint32_t kStandardIdSpace = 0x800;
constexpr std::uint32_t kExtendedIdSpace = 0x20000000;
// Extended identifiers kept clear of the filtered ones: 0x12345670 to 0x1234567F.
constexpr std::uint32_t kFilteredBlockMask = ~std::uint32_t{0xF};
constexpr std::uint32_t kBlockDisplacement = 0x100;
// The top 11 bits of the filtered identifiers: a single acceptance filter
// for them would also pass a standard frame with this identifier.
constexpr std::uint32_t kFilteredStandardAlias = TrafficGenerator::kFilteredIdFirst >> 18;
constexpr unsigned kDlcChoices = 9;  // 0 to 8
constexpr unsigned kByteValues = 256;

}  // namespace

AckNode::AckNode(Bus& bus) : bus_(bus)
{
    bus_.Attach(*this);
}

AckNode::~AckNode()
{
    bus_.Detach(*this);
}

// ---------------------------------------------------------------------------

SendingPeer::SendingPeer(Bus& bus) : bus_(bus)
{
    bus_.Attach(*this);
}

SendingPeer::~SendingPeer()
{
    bus_.Detach(*this);
}

bool SendingPeer::ErrorPassive() const
{
    return txErr_ >= kErrorPassiveLimit;
}

std::optional<fault::Counters> SendingPeer::FaultCounters() const
{
    fault::Counters c;
    c.tx = txErr_;
    return c;
}

void SendingPeer::Offer(const Frame& frame)
{
    request_ = TxRequest{frame, false, false};
    pending_ = true;
    bus_.Wake();
}

void SendingPeer::OnTxEnd(Nanos when, const TxReport& report)
{
    switch (report.result) {
    case TxResult::Success:
        if (txErr_ > 0) {
            --txErr_;
        }
        pending_ = false;
        ++sent_;
        Sent(when);
        return;
    case TxResult::ArbitrationLost:
        return;  // the bus offers the frame again at the next idle
    case TxResult::AckError:
        if (!ErrorPassive()) {
            txErr_ += kTxErrorStep;
        }
        return;
    case TxResult::Destroyed:
        txErr_ = std::min(txErr_ + kTxErrorStep, kTxErrorMax);
        return;
    }
}

// ---------------------------------------------------------------------------

std::uint64_t TrafficGenerator::Next()
{
    // splitmix64: a fixed, portable sequence for every seed.
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

Nanos TrafficGenerator::NextGap()
{
    constexpr Nanos kSpan = (kMaxGap - kMinGap) / kNanosPerMilli + 1;
    return kMinGap + (Next() % kSpan) * kNanosPerMilli;
}

Frame TrafficGenerator::NextFrame()
{
    enum Kind : unsigned { FilteredData, ExtendedData, ExtendedRemote, StandardData, StandardRemote, kKinds };
    // Weights out of 8: filtered 2, extended data 1, extended remote 1, standard data 2, standard remote 2.
    static constexpr Kind kMix[] = {FilteredData, FilteredData, ExtendedData,   ExtendedRemote,
                                    StandardData, StandardData, StandardRemote, StandardRemote};
    Frame f;
    const Kind kind = kMix[Next() % (sizeof kMix / sizeof kMix[0])];
    f.extended = kind == FilteredData || kind == ExtendedData || kind == ExtendedRemote;
    f.remote = kind == ExtendedRemote || kind == StandardRemote;
    if (kind == FilteredData) {
        f.id = kFilteredIdFirst + static_cast<std::uint32_t>(Next() % kFilteredIdCount);
    } else if (f.extended) {
        f.id = static_cast<std::uint32_t>(Next() % kExtendedIdSpace);
        if ((f.id & kFilteredBlockMask) == (kFilteredIdFirst & kFilteredBlockMask)) {
            f.id ^= kBlockDisplacement;
        }
    } else {
        f.id = static_cast<std::uint32_t>(Next() % kStandardIdSpace);
        if (f.id == kFilteredStandardAlias) {
            f.id ^= 1;
        }
    }
    f.dlc = static_cast<std::uint8_t>(Next() % kDlcChoices);
    for (std::uint8_t i = 0; i < f.DataLength(); ++i) {
        f.data[i] = static_cast<std::uint8_t>(Next() % kByteValues);
    }
    return f;
}

TrafficNode::TrafficNode(Bus& bus, std::uint64_t seed) : SendingPeer(bus), generator_(seed)
{
    planned_ = bus_.Sched().Now();
    ScheduleNext(planned_);
}

TrafficNode::~TrafficNode()
{
    bus_.Sched().Cancel(event_);
}

void TrafficNode::ScheduleNext(Nanos after)
{
    // Steady pacing: each frame is planned a gap after the one before was
    // planned, but not before the one before went out.
    planned_ = std::max(planned_ + generator_.NextGap(), after);
    event_ = bus_.Sched().At(planned_, [this] {
        event_ = 0;
        Offer(generator_.NextFrame());
    });
}

void TrafficNode::Sent(Nanos when)
{
    ScheduleNext(when);
}

std::vector<std::unique_ptr<Node>> MakeTrafficPeers(Bus& bus, std::uint64_t seed)
{
    std::vector<std::unique_ptr<Node>> peers;
    peers.push_back(std::make_unique<TrafficNode>(bus, seed));
    peers.push_back(std::make_unique<AckNode>(bus));
    return peers;
}

// ---------------------------------------------------------------------------

ReplayNode::ReplayNode(Bus& bus, Source source, Nanos firstAt, Reporter report)
    : SendingPeer(bus), source_(std::move(source)), report_(std::move(report)), due_(firstAt), firstAt_(firstAt)
{
    Fetch();
    ScheduleNext(0);
}

ReplayNode::ReplayNode(Bus& bus, std::vector<CandumpEntry> entries, Nanos firstAt)
    : ReplayNode(
          bus,
          [list = std::move(entries), at = std::size_t{0}](CandumpEntry& next) mutable {
              if (at >= list.size()) {
                  return CandumpReader::Fetched::End;
              }
              next = list[at++];
              return CandumpReader::Fetched::Entry;
          },
          firstAt)
{
}

ReplayNode::~ReplayNode()
{
    bus_.Sched().Cancel(event_);
}

void ReplayNode::Fetch()
{
    CandumpReader::Fetched got = CandumpReader::Fetched::End;
    try {
        got = source_(current_);
    } catch (const std::exception& e) {
        stopped_ = true;
        if (report_) {
            report_(e.what(), true);
        }
    }
    hasCurrent_ = got == CandumpReader::Fetched::Entry;
    waiting_ = got == CandumpReader::Fetched::Waiting;
    if (!hasCurrent_) {
        return;
    }
    const Nanos logTime = current_.time;
    backward_ = !first_ && logTime < lastLogTime_;
    if (!first_) {
        if (logTime < lastLogTime_) {
            if (!warnedBackwards_ && report_) {
                report_("line " + std::to_string(current_.line) +
                            ": the time goes back; such a frame is sent right after the frame before it",
                        false);
            }
            warnedBackwards_ = true;
        } else {
            const Nanos gap = logTime - lastLogTime_;
            due_ = gap > std::numeric_limits<Nanos>::max() - due_ ? std::numeric_limits<Nanos>::max() : due_ + gap;
        }
    }
    first_ = false;
    lastLogTime_ = logTime;
}

// A log the bus cannot carry at its own pace is stretched: frames wait for
// the bus. At its end the replay says by how much.
void ReplayNode::ReportPace(Nanos lastEnd, Nanos lastDue, const Frame& last)
{
    const Nanos lastStart = lastEnd - bus_.BitsToNanos(BuildFrameBits(last).totalBits);
    if (lastStart <= lastDue) {
        return;
    }
    auto ms = [](Nanos t) {
        char text[32];
        std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(t / kNanosPerMilli),
                      static_cast<unsigned long long>((t % kNanosPerMilli) / kNanosPerMicro));
        return std::string(text);
    };
    report_("the bus could not carry the log at its own pace: its frames from first to last took " +
                ms(lastStart - firstAt_) + " at " + std::to_string(bus_.BitRate()) + " bit/s, the log's " +
                ms(lastDue - firstAt_) + " (" + ms(lastStart - lastDue) + " longer)",
            false);
}

void ReplayNode::ScheduleNext(Nanos notBefore)
{
    if (Done()) {
        return;
    }
    if (waiting_) {
        // The next entry is late; its time counts from the one before it, so
        // it goes as soon as it comes if that has passed.
        event_ = bus_.Sched().At(bus_.Sched().Now() + kWaitRetry, [this] {
            event_ = 0;
            Fetch();
            ScheduleNext(bus_.Sched().Now());
        });
        return;
    }
    event_ = bus_.Sched().At(std::max(due_, notBefore), [this] {
        event_ = 0;
        Offer(current_.frame);
    });
}

void ReplayNode::Sent(Nanos when)
{
    const Nanos due = due_;
    const Frame sent = current_.frame;
    const bool afterTheOneBefore = backward_;
    Fetch();
    // A frame whose time went back is due when the one before has gone: it
    // sets no pace of its own.
    if (Done() && report_ && !afterTheOneBefore && !stopped_) {
        ReportPace(when, due, sent);
    }
    // A frame already due is offered here rather than in an event of this
    // instant: on a bus of its own, still busy with the frame that just ended,
    // the offer only marks the frame pending, and nothing reads that before
    // the next arbitration, which comes after everything due now either way.
    if (hasCurrent_ && due_ <= when && when == bus_.Sched().Now() && bus_.Busy() && bus_.Remote() == nullptr) {
        Offer(current_.frame);
        return;
    }
    ScheduleNext(when);
}

}  // namespace vbus
