/*
 * Runs the bus's ready-made peers in simulated time: a node that just acknowledges, random
 * traffic, and the replay of a candump log. Nothing moves until AdvanceTo runs the scheduler, so a
 * test sets up its nodes, advances the clock and then compares exact times. FrameLog gives the end
 * of a frame and a TestNode's RxStart its start. A listening TestNode also supplies the
 * acknowledge that a sender needs, unless it is set to listenOnly. ReplayNode takes its entries
 * from a list or from a source function that answers with an entry, with waiting or with the end,
 * or throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_node.h"
#include "virtual_bus/frame_bits.h"
#include "virtual_bus/peers.h"

namespace {

using simcore::Nanos;
using vbus::Frame;
using vbus::TxResult;
using vbustest::FrameLog;
using vbustest::Heard;
using vbustest::MakeFrame;
using vbustest::TestNode;

constexpr Nanos kMs = simcore::kNanosPerMilli;

// Gives the bus time of one frame, from the bits that this very frame is built into. The tests
// expect a waiting frame to start exactly this long after the one before started, so the figure
// has to reach up to the moment the bus is free again. At 125 kbit/s a bit is 8000 ns.
Nanos FrameNanos(std::uint32_t rate, const Frame& f)
{
    return static_cast<Nanos>(std::llround(static_cast<long double>(vbus::BuildFrameBits(f).totalBits) * 1e9L / rate));
}

// A single acceptance filter as the controller applies it: code 0x12345674,
// identifier bits 1..0 don't care, RTR compared (data frames only).
bool PassesTestFilter(const Frame& f)
{
    const std::uint32_t code = 0x12345674u << 3;    // ID28..0 in bits 31..3, RTR bit 2
    // A set bit means don't care. The mask is 1B, which leaves bit 2, the RTR bit, compared.
    const std::uint32_t mask = (0x3u << 3) | 0x3u;  // ID1..0 and the two unused bits
    if (f.extended) {
        std::uint32_t word = (f.id << 3) | (f.remote ? 0x4u : 0u);
        // Identifier 12345676 differs from the code just in bit 4, which is masked, and passes.
        // 12345678 differs in bits 5 and 6 and fails, and a remote frame fails on bit 2.
        return ((word ^ code) & ~mask) == 0;
    }
    // Standard: ID10..0 and RTR against the top 12 bits of the code, then the
    // first two data bytes against code bytes 2 and 3 where the frame has them.
    std::uint32_t word = (f.id << 21) | (f.remote ? 1u << 20 : 0u);
    // The top 12 bits of the code are 91A, so among standard frames just data frames with
    // identifier 48D get past this.
    if (((word ^ code) & 0xFFF00000u) != 0) {
        return false;
    }
    // The first data byte is compared with B3 and the second with A0 under mask 1B. A frame with
    // fewer bytes skips the missing ones, so an empty 48D data frame passes on its identifier
    // alone.
    for (unsigned i = 0; i < 2 && i < f.DataLength(); ++i) {
        std::uint8_t c = static_cast<std::uint8_t>(code >> (8 * (1 - i)));
        std::uint8_t m = static_cast<std::uint8_t>(mask >> (8 * (1 - i)));
        if (((f.data[i] ^ c) & ~m) != 0) {
            return false;
        }
    }
    return true;
}

TEST(AckNode, AcknowledgesAndSendsNothing)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 250000);
    TestNode tx(bus, "tx");
    // One attempt for each send, so each send gives a single result to count.
    tx.retry = false;
    {
        vbus::AckNode ack(bus);
        tx.Send(MakeFrame(0x10, false, {1}));
        sched.AdvanceTo(10 * kMs);
        EXPECT_EQ(tx.CountTx(TxResult::Success), 1u);
        EXPECT_EQ(ack.FramesReceived(), 1u);
        EXPECT_EQ(bus.FramesCarried(), 1u);
    }
    // Gone with its destruction.
    tx.Send(MakeFrame(0x10, false, {1}));
    sched.AdvanceTo(20 * kMs);
    // The same frame that succeeded above now finds nobody to acknowledge it, which shows that the
    // destroyed node has left the bus.
    EXPECT_EQ(tx.CountTx(TxResult::AckError), 1u);
}

TEST(TrafficGenerator, FramesAreValidAndOnlyTheFilteredIdsPassTheFilter)
{
    vbus::TrafficGenerator gen;
    std::set<std::uint32_t> filteredSeen;
    unsigned passing = 0;
    for (int i = 0; i < 20000; ++i) {
        Frame f = gen.NextFrame();
        ASSERT_LE(f.dlc, 8);
        ASSERT_LE(f.id, f.extended ? 0x1FFFFFFFu : 0x7FFu);
        // Two don't-care identifier bits make a window of four identifiers, 12345674 to 12345677.
        bool filtered = f.extended && !f.remote && f.id >= 0x12345674u && f.id <= 0x12345677u;
        // Checked both ways: a frame in the window must pass, and one outside must not, including
        // a standard frame that happens to match on its data bytes.
        EXPECT_EQ(PassesTestFilter(f), filtered) << std::hex << f.id << " ext " << f.extended << " rtr " << f.remote;
        if (filtered) {
            filteredSeen.insert(f.id);
            ++passing;
        }
        Nanos gap = gen.NextGap();
        ASSERT_GE(gap, 150 * kMs);
        ASSERT_LE(gap, 450 * kMs);
    }
    EXPECT_EQ(filteredSeen.size(), 4u);
    // Between 2500 and 10000 of the 20000 frames must pass, so that a filter has plenty both to
    // accept and to refuse.
    EXPECT_GT(passing, 20000u / 8);
    EXPECT_LT(passing, 20000u / 2);
}

std::vector<vbustest::RecordedFrame> RunTraffic(std::uint64_t seed, Nanos duration)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    FrameLog log(bus);
    // The peers are not used by name again, but the result must be held here so that they stay on
    // the bus while the clock runs.
    auto peers = vbus::MakeTrafficPeers(bus, seed);
    sched.AdvanceTo(duration);
    return log.frames;
}

TEST(TrafficNode, IsDeterministicAndBusyEnough)
{
    const Nanos duration = 30 * simcore::kNanosPerSecond;
    auto first = RunTraffic(vbus::TrafficGenerator::kDefaultSeed, duration);
    auto second = RunTraffic(vbus::TrafficGenerator::kDefaultSeed, duration);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].when, second[i].when);
        EXPECT_EQ(first[i].frame, second[i].frame);
    }
    // A few frames a second.
    EXPECT_GE(first.size(), 60u);
    // In 30 s, gaps of 150 ms allow at most about 200 frames and gaps of 450 ms at least about 66;
    // both limits leave a little slack.
    EXPECT_LE(first.size(), 210u);
    for (std::size_t i = 1; i < first.size(); ++i) {
        Nanos spacing = first[i].when - first[i - 1].when;
        // The log has frame ends, so the spacing differs from the drawn gap by frame lengths,
        // about a millisecond at this rate. The 2 ms on either side cover that.
        EXPECT_GE(spacing, 148 * kMs);
        EXPECT_LE(spacing, 452 * kMs);
    }
    unsigned stdData = 0, stdRemote = 0, extData = 0, extRemote = 0, filtered = 0;
    for (const auto& r : first) {
        const Frame& f = r.frame;
        (f.extended ? (f.remote ? extRemote : extData) : (f.remote ? stdRemote : stdData))++;
        filtered += PassesTestFilter(f) ? 1 : 0;
    }
    EXPECT_GT(stdData, 0u);
    EXPECT_GT(stdRemote, 0u);
    // The filtered frames are extended data frames themselves, so a larger extData proves that
    // there were others.
    EXPECT_GT(extData, filtered);  // filtered ones and others
    EXPECT_GT(extRemote, 0u);
    EXPECT_GT(filtered, 0u);

    auto other = RunTraffic(vbus::TrafficGenerator::kDefaultSeed + 1, duration);
    bool differs = other.size() != first.size();
    // A difference in size has already set differs, so the loop runs just for equal sizes and
    // cannot index past the end of other.
    for (std::size_t i = 0; !differs && i < first.size(); ++i) {
        differs = other[i].frame != first[i].frame || other[i].when != first[i].when;
    }
    EXPECT_TRUE(differs);
}

TEST(TrafficNode, ReachesTheBoardNodeWithoutItsAcknowledge)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 125000);
    TestNode board(bus, "board");
    // The board does not acknowledge, so an error-free run means that the traffic peers
    // acknowledge one another.
    board.listenOnly = true;
    auto peers = vbus::MakeTrafficPeers(bus);
    sched.AdvanceTo(5 * simcore::kNanosPerSecond);
    EXPECT_GT(board.Count(Heard::RxFrame), 5u);
    EXPECT_EQ(board.Count(Heard::RxError), 0u);
}

// ---------------------------------------------------------------------------

std::vector<vbus::CandumpEntry> Entries(const std::vector<std::pair<Nanos, Frame>>& list)
{
    std::vector<vbus::CandumpEntry> out;
    for (const auto& [t, f] : list) {
        out.push_back({t, "can0", f, out.size() + 1});
    }
    return out;
}

TEST(ReplayNode, KeepsTheLogSpacingAndWaitsForABusyBus)
{
    const std::uint32_t rate = 125000;
    simcore::Scheduler sched;
    vbus::Bus bus(sched, rate);
    FrameLog log(bus);
    TestNode rx(bus, "rx");
    // A log holds absolute times; just the distances from its first entry matter to the replay.
    const Nanos t0 = 1700000000ULL * simcore::kNanosPerSecond;
    const Frame f1 = MakeFrame(0x100, false, {1, 2, 3, 4, 5, 6, 7, 8});
    const Frame f2 = MakeFrame(0x12345678, true, {9});
    const Frame f3 = MakeFrame(0x050, false, {}, true, 2);
    const Frame f4 = MakeFrame(0x7FF, false, {0xFF});
    vbus::ReplayNode replay(
        bus,
        Entries(
            {{t0, f1}, {t0 + 10 * kMs, f2}, {t0 + 10 * kMs + 100 * simcore::kNanosPerMicro, f3}, {t0 + 50 * kMs, f4}}));
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), 4u);
    auto starts = rx.Of(Heard::RxStart);
    ASSERT_EQ(starts.size(), 4u);
    // The first entry goes out at 100 ms, the start time when none is given.
    EXPECT_EQ(starts[0].when, 100 * kMs);
    EXPECT_EQ(starts[1].when, 110 * kMs);
    // Due 100 us later, but the bus still carries the frame before.
    EXPECT_EQ(starts[2].when, 110 * kMs + FrameNanos(rate, f2));
    // Due times are counted from the log, not from the previous start, so the delay of f3 is not
    // passed on to f4.
    EXPECT_EQ(starts[3].when, 150 * kMs);
    EXPECT_EQ(log.frames[0].frame, f1);
    EXPECT_EQ(log.frames[1].frame, f2);
    EXPECT_EQ(log.frames[2].frame, f3);
    EXPECT_EQ(log.frames[3].frame, f4);
    EXPECT_TRUE(replay.Done());
    EXPECT_EQ(replay.FramesSent(), 4u);
}

TEST(ReplayNode, FramesDueAtOnceGoBackToBackAtThreeEventsEach)
{
    // All due at the first: each offered as the one before ends, so only the
    // frame's own three checkpoints are events, beside the first offer and
    // its arbitration.
    const std::uint32_t rate = 1000000;
    simcore::Scheduler sched;
    vbus::Bus bus(sched, rate);
    FrameLog log(bus);
    TestNode rx(bus, "rx");
    std::vector<std::pair<Nanos, Frame>> list;
    constexpr unsigned kFrames = 40;
    for (unsigned i = 0; i < kFrames; ++i) {
        // One shared log time makes all the frames due at the start of the replay.
        list.emplace_back(Nanos{7}, MakeFrame(0x18DA0000u + i, true, {static_cast<std::uint8_t>(i), 0x55, 0xAA}));
    }
    vbus::ReplayNode replay(bus, Entries(list), 100 * kMs);
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), kFrames);
    Nanos end = 100 * kMs;
    for (unsigned i = 0; i < kFrames; ++i) {
        end += FrameNanos(rate, list[i].second);
        EXPECT_EQ(log.frames[i].frame, list[i].second);
        // The expected end is a running sum of frame lengths, so a single idle bit between two
        // frames would fail here and at all the later ones.
        EXPECT_EQ(log.frames[i].when, end) << i;
    }
    // 3 * 40 + 2 = 122 events. A timer for each frame that is already due would raise the count.
    EXPECT_EQ(sched.EventsRun(), 3u * kFrames + 2u);
    EXPECT_TRUE(replay.Done());
}

TEST(ReplayNode, WaitsAfterLostArbitrationAndStartsWhenAsked)
{
    const std::uint32_t rate = 250000;
    simcore::Scheduler sched;
    vbus::Bus bus(sched, rate);
    FrameLog log(bus);
    TestNode other(bus, "other");
    const Frame mine = MakeFrame(0x700, false, {7});
    const Frame theirs = MakeFrame(0x001, false, {1, 1});
    // The log time of 5 s has no effect: the first entry goes at the given start, 250 ms.
    vbus::ReplayNode replay(bus, Entries({{5 * simcore::kNanosPerSecond, mine}}), 250 * kMs);
    // Both nodes offer a frame at the same instant, so arbitration decides, and the lower
    // identifier 001 beats 700.
    sched.At(250 * kMs, [&] { other.Send(theirs); });
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[0].frame, theirs);
    EXPECT_EQ(log.frames[0].when, 250 * kMs + FrameNanos(rate, theirs));
    EXPECT_EQ(log.frames[1].frame, mine);
    // The loser offers its frame again as soon as the bus is free, with no pause added.
    EXPECT_EQ(log.frames[1].when, log.frames[0].when + FrameNanos(rate, mine));
    // It acknowledged the other node's frame and received it.
    EXPECT_EQ(other.CountTx(TxResult::Success), 1u);
}

TEST(ReplayNode, AloneItTurnsErrorPassiveAndListenersThenReceive)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    TestNode listener(bus, "listener");
    listener.listenOnly = true;
    const Frame f = MakeFrame(0x222, false, {2});
    vbus::ReplayNode replay(bus, Entries({{0, f}}));
    sched.AdvanceTo(200 * kMs);
    // A missing acknowledge adds 8, so 16 failures reach 128, the error passive limit. In CAN an
    // error passive sender does not count further missing acknowledges, so the figure stays there
    // through all the later attempts.
    EXPECT_EQ(replay.TxErrors(), 128u);
    EXPECT_TRUE(replay.ErrorPassive());
    // 16 ACK errors flagged while error active destroyed the frame for the listener.
    EXPECT_EQ(listener.Count(Heard::RxError), 16u);
    // An error passive node flags errors with recessive bits, which do not disturb the frame, so
    // the listener now receives each repeat whole.
    EXPECT_GT(listener.Count(Heard::RxFrame), 1u);
    EXPECT_EQ(listener.Of(Heard::RxFrame)[0].frame, f);
    EXPECT_FALSE(replay.Done());  // still nobody acknowledges
}

TEST(ReplayNode, AFrameWhoseTimeGoesBackFollowsTheOneBeforeAtOnceAndTheSpacingGoesOn)
{
    const std::uint32_t rate = 500000;
    simcore::Scheduler sched;
    vbus::Bus bus(sched, rate);
    FrameLog log(bus);
    TestNode rx(bus, "rx");
    const Nanos t0 = 10 * simcore::kNanosPerSecond;
    const Frame a = MakeFrame(0x001, false, {1});
    const Frame b = MakeFrame(0x002, false, {2});
    const Frame c = MakeFrame(0x003, false, {3});
    const Frame d = MakeFrame(0x004, false, {4});
    std::vector<std::pair<std::string, bool>> reports;
    // b is 5 s earlier than a; c comes 20 ms after b in the log, d 30 ms before c.
    auto entries = Entries({{t0, a},
                            {t0 - 5 * simcore::kNanosPerSecond, b},
                            {t0 - 5 * simcore::kNanosPerSecond + 20 * kMs, c},
                            {t0 - 5 * simcore::kNanosPerSecond - 10 * kMs, d}});
    // The source function holds references to at and entries, so both are declared before the
    // replay that calls it.
    std::size_t at = 0;
    vbus::ReplayNode replay(
        bus,
        [&](vbus::CandumpEntry& next) {
            // The index is checked first, so asking again after the last entry just gives End
            // again.
            if (at >= entries.size()) {
                return vbus::CandumpReader::Fetched::End;
            }
            next = entries[at++];
            return vbus::CandumpReader::Fetched::Entry;
        },
        100 * kMs, [&reports](const std::string& m, bool fatal) { reports.emplace_back(m, fatal); });
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), 4u);
    EXPECT_EQ(log.frames[0].frame, a);
    EXPECT_EQ(log.frames[1].frame, b);
    EXPECT_EQ(log.frames[2].frame, c);
    EXPECT_EQ(log.frames[3].frame, d);
    auto starts = rx.Of(Heard::RxStart);
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[0].when, 100 * kMs);
    EXPECT_EQ(starts[1].when, log.frames[0].when);  // right after a
    EXPECT_EQ(starts[2].when, 120 * kMs);           // b was due at 100 ms, c 20 ms later
    // d is 30 ms before c in the log, so it takes over c's due time of 120 ms and has to wait for
    // c to end.
    EXPECT_EQ(starts[3].when, log.frames[2].when);  // right after c
    EXPECT_TRUE(replay.Done());
    // The time goes back twice, at b and again at d, but just the first is reported.
    ASSERT_EQ(reports.size(), 1u);  // one warning, for the first such line
    // The flag is false for a warning, after which the replay goes on.
    EXPECT_FALSE(reports[0].second);
    EXPECT_NE(reports[0].first.find("line 2: the time goes back"), std::string::npos) << reports[0].first;
}

// A log the bus cannot carry at its pace says at its end how much longer it
// took: its last frame started that much after it was due.
TEST(ReplayNode, ALogTheBusCannotCarryAtItsPaceSaysHowMuchLongerItTook)
{
    // The first spacing is far shorter than a frame and must bring the message; the second leaves
    // the bus idle time and must not.
    for (const Nanos spacing : {Nanos{100} * simcore::kNanosPerMicro, 2 * kMs}) {
        const std::uint32_t rate = 125000;
        simcore::Scheduler sched;
        vbus::Bus bus(sched, rate);
        FrameLog log(bus);
        TestNode rx(bus, "rx");
        std::vector<std::pair<Nanos, Frame>> list;
        for (unsigned i = 0; i < 10; ++i) {
            list.emplace_back(i * spacing, MakeFrame(0x100 + i, false, {1, 2, 3, 4, 5, 6, 7, 8}));
        }
        auto entries = Entries(list);
        std::size_t at = 0;
        std::vector<std::string> reports;
        vbus::ReplayNode replay(
            bus,
            [&](vbus::CandumpEntry& next) {
                if (at >= entries.size()) {
                    return vbus::CandumpReader::Fetched::End;
                }
                next = entries[at++];
                return vbus::CandumpReader::Fetched::Entry;
            },
            100 * kMs, [&reports](const std::string& m, bool) { reports.push_back(m); });
        sched.AdvanceTo(simcore::kNanosPerSecond);
        ASSERT_EQ(log.frames.size(), 10u);
        const auto starts = rx.Of(Heard::RxStart);
        // The last of the ten frames is due nine spacings after the start. At 100 us that is 100.9
        // ms, while nine frames of about 1 ms lie before it, so it starts several milliseconds
        // late.
        const Nanos late = starts.back().when - (100 * kMs + 9 * spacing);
        if (spacing >= 2 * kMs) {  // 8 bytes at 125 kbit/s: about 1 ms a frame
            EXPECT_EQ(late, 0);
            // The text after << is evaluated just when the check fails, and then reports has a
            // first element.
            EXPECT_TRUE(reports.empty()) << reports.front();
            continue;
        }
        ASSERT_GT(late, 0);
        ASSERT_EQ(reports.size(), 1u);
        char expected[64];
        // Whole milliseconds, then microseconds padded to three digits: 7044000 ns becomes 7.044,
        // where an unpadded 44 would read as 7.44.
        std::snprintf(expected, sizeof expected, "(%llu.%03llu ms longer)", static_cast<unsigned long long>(late / kMs),
                      static_cast<unsigned long long>(late % kMs / simcore::kNanosPerMicro));
        EXPECT_NE(reports[0].find("the bus could not carry the log at its own pace"), std::string::npos) << reports[0];
        EXPECT_NE(reports[0].find(expected), std::string::npos) << reports[0] << " " << expected;
    }
}

TEST(ReplayNode, ASourceThatFailsStopsTheReplayWithItsReason)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    FrameLog log(bus);
    TestNode rx(bus, "rx");
    int calls = 0;
    std::vector<std::pair<std::string, bool>> reports;
    vbus::ReplayNode replay(
        bus,
        [&calls](vbus::CandumpEntry& next) {
            if (++calls == 1) {
                next = vbus::CandumpEntry{0, "can0", MakeFrame(0x010, false, {}), 1};
                return vbus::CandumpReader::Fetched::Entry;
            }
            // The source fails by throwing. The replay has to catch this itself, since it calls
            // the source from within the scheduler's run.
            throw vbus::CandumpError("x.log:2:5: expected something");
        },
        100 * kMs, [&reports](const std::string& m, bool fatal) { reports.emplace_back(m, fatal); });
    sched.AdvanceTo(simcore::kNanosPerSecond);
    EXPECT_EQ(log.frames.size(), 1u);
    EXPECT_TRUE(replay.Done());
    // One call for the entry and one that threw; a failed source is not asked again.
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(reports.size(), 1u);
    // The reason is passed on word for word, with the flag true because the replay ends here.
    EXPECT_EQ(reports[0], std::make_pair(std::string("x.log:2:5: expected something"), true));
}

TEST(ReplayNode, ASourceWaitingForInputIsAskedAgainAndItsFrameGoesWhenItComes)
{
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    FrameLog log(bus);
    TestNode rx(bus, "rx");
    const Nanos t0 = 1700000000 * simcore::kNanosPerSecond;
    const Frame a = MakeFrame(0x001, false, {1});
    const Frame b = MakeFrame(0x002, false, {2});
    const Frame c = MakeFrame(0x003, false, {3});
    // b, 10 ms after a in the log, comes only at 300 ms; c 10 ms after b.
    auto entries = Entries({{t0, a}, {t0 + 10 * kMs, b}, {t0 + 20 * kMs, c}});
    std::size_t at = 0;
    unsigned asked = 0;
    vbus::ReplayNode replay(
        bus,
        [&](vbus::CandumpEntry& next) {
            ++asked;
            // Plays an input that has nothing after a until 300 ms. Waiting leaves the index
            // alone, so b is still the next entry.
            if (at == 1 && sched.Now() < 300 * kMs) {
                return vbus::CandumpReader::Fetched::Waiting;
            }
            if (at >= entries.size()) {
                return vbus::CandumpReader::Fetched::End;
            }
            next = entries[at++];
            return vbus::CandumpReader::Fetched::Entry;
        },
        100 * kMs);
    sched.AdvanceTo(250 * kMs);
    EXPECT_EQ(log.frames.size(), 1u);
    // Waiting is not the end: the replay stays open although all it was given has been sent.
    EXPECT_FALSE(replay.Done());
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), 3u);
    EXPECT_EQ(log.frames[1].frame, b);
    EXPECT_EQ(log.frames[2].frame, c);
    auto starts = rx.Of(Heard::RxStart);
    ASSERT_EQ(starts.size(), 3u);
    // Asked every millisecond from the end of a, taken at once when it came.
    const Nanos endOfA = log.frames[0].when;
    // The rest of the time up to 300 ms is rounded up to whole milliseconds from the end of a. If
    // a ended at 100.12 ms, the 199.88 ms left become 200, and b starts at 300.12 ms.
    EXPECT_EQ(starts[1].when, endOfA + (300 * kMs - endOfA + kMs - 1) / kMs * kMs);
    EXPECT_EQ(starts[2].when, log.frames[1].when);  // c was due long before: right after b
    EXPECT_TRUE(replay.Done());
    // Asked once a millisecond while it waited, no more.
    EXPECT_GE(asked, 190u);
    // About 200 ms of waiting means about 200 questions, plus a few for the three entries and the
    // end. A source asked in a tight loop would break the upper limit.
    EXPECT_LE(asked, 205u);
}

}  // namespace
