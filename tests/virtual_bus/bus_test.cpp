// The bus's timing and arbitration: frame times from the bits, the lowest
// field winning, who sends and who hears.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "test_node.h"
#include "virtual_bus/bus.h"

namespace {

using simcore::Nanos;
using simcore::Scheduler;
using vbus::Bus;
using vbus::Frame;
using vbus::TxResult;
using vbustest::Bits;
using vbustest::FrameLog;
using vbustest::Heard;
using vbustest::MakeFrame;
using vbustest::TestNode;

using vbustest::BusFixture;
using vbustest::kExt8;
using vbustest::kStd2;

// ---------------------------------------------------------------------------
// Frame times

// The frame's length in bits, stuffing included, worked out apart from the
// bus code (field layout, CRC-15 by long division, a stuff bit after five
// equal bits, then CRC delimiter, ACK slot and delimiter, 7 EOF and 3
// intermission bits): 0x12345678 ext 8 bytes 131 + 3 stuff bits; 0x123 std
// 2 bytes 63 + 2; 0x7FF std remote DLC 3 47 + 3.
constexpr unsigned kExt8Bits = 134;
// 1 SOF + 11 identifier + 3 control flags + 4 DLC + 16 data + 15 CRC + 13 tail bits make 63; the 2
// stuff bits bring it to 65.
constexpr unsigned kStd2Bits = 65;
// A remote frame carries no data bytes even though its DLC says 3, so the sum is 1 + 11 + 3 + 4 +
// 15 + 13 = 47, and 3 stuff bits more.
constexpr unsigned kRemote7ffBits = 50;

// The expected length is given by hand with each frame and not asked of the bus, so an error in
// the bus's own bit count shows up as a wrong time.
struct TimeCase {
    std::uint32_t rate;
    Frame frame;
    unsigned bits;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter when a case
// fails, in place of a dump of the struct's bytes.
void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.rate << " bit/s, id " << std::hex << c.frame.id;
}

class FrameTime : public ::testing::TestWithParam<TimeCase> {};

// Runs one frame on an idle bus and checks that sender, receiver, observer and the bus itself
// agree on the same end to the nanosecond. Then it offers another node's frame in the middle of a
// transmission to see where that one starts.
TEST_P(FrameTime, EndIsStartPlusExactBitTime)
{
    const TimeCase& c = GetParam();
    Scheduler sched;
    Bus bus(sched, c.rate);
    FrameLog log(bus);
    TestNode tx(bus, "tx");
    TestNode rx(bus, "rx");
    // Not a multiple of the bit time at the rates used (8000 ns at 125 kbit/s, for example), so
    // the frame's bits must be counted from its own start and not from a grid that begins at time
    // zero.
    const Nanos start = 7777;
    sched.AdvanceTo(start);
    tx.Send(c.frame);
    tx.Send(c.frame);  // a second wake before the arbitration changes nothing
    sched.AdvanceTo(start + simcore::kNanosPerSecond);

    const unsigned bits = c.bits;
    ASSERT_EQ(tx.Of(Heard::TxStart).size(), 1u);
    EXPECT_EQ(tx.Of(Heard::TxStart)[0].when, start);
    ASSERT_EQ(tx.CountTx(TxResult::Success), 1u);
    EXPECT_EQ(tx.Of(Heard::TxEnd)[0].when, start + Bits(c.rate, bits));
    ASSERT_EQ(rx.Count(Heard::RxFrame), 1u);
    EXPECT_EQ(rx.Of(Heard::RxFrame)[0].when, start + Bits(c.rate, bits));
    EXPECT_EQ(rx.Of(Heard::RxFrame)[0].frame, c.frame);
    EXPECT_EQ(rx.Of(Heard::RxStart)[0].when, start);
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].when, start + Bits(c.rate, bits));
    EXPECT_EQ(bus.FramesCarried(), 1u);
    // The length includes the 3 intermission bits, so the end of the frame and the start of idle
    // are the same instant.
    EXPECT_EQ(bus.IdleSince(), start + Bits(c.rate, bits));
    EXPECT_FALSE(bus.Busy());

    // Back to back: the next frame starts when the bus goes idle.
    sched.AdvanceTo(start + 2 * simcore::kNanosPerSecond);
    Nanos second = sched.Now();
    tx.Send(c.frame);
    // Drops what the first frame left in the record; the checks from here on look at the late node
    // only.
    tx.events.clear();
    // Half the frame's time puts the clock well inside the transmission, so the node attached next
    // finds the bus busy and its frame has to wait.
    sched.AdvanceTo(second + Bits(c.rate, bits) / 2);
    EXPECT_TRUE(bus.Busy());
    TestNode late(bus, "late");
    late.Send(kStd2);
    sched.AdvanceTo(second + simcore::kNanosPerSecond);
    ASSERT_EQ(late.Of(Heard::TxStart).size(), 1u);
    EXPECT_EQ(late.Of(Heard::TxStart)[0].when, second + Bits(c.rate, bits));
    // Two durations added, not one duration of the summed bits: the second frame starts at a whole
    // nanosecond, so each frame is rounded on its own.
    EXPECT_EQ(late.Of(Heard::TxEnd)[0].when, second + Bits(c.rate, bits) + Bits(c.rate, kStd2Bits));
}

// 33333, 83333 and 47619 bit/s do not divide a second into whole nanoseconds per bit, so they
// would show rounding that adds up; 1000000 and 125000 divide it exactly.
INSTANTIATE_TEST_SUITE_P(Rates, FrameTime,
                         ::testing::Values(TimeCase{1000000, kExt8, kExt8Bits}, TimeCase{125000, kStd2, kStd2Bits},
                                           TimeCase{33333, kExt8, kExt8Bits}, TimeCase{83333, kStd2, kStd2Bits},
                                           TimeCase{47619, MakeFrame(0x7FF, false, {}, true, 3), kRemote7ffBits}));

// Times must be worked out from the number of bits at once, never by adding up rounded bit times.
TEST(BusTime, BitTimeRoundsOnceOverManyBits)
{
    Scheduler sched;
    Bus bus(sched, 33333);
    EXPECT_EQ(bus.BitTime(), 30000u);  // 30000.3 ns
    EXPECT_EQ(bus.BitsToNanos(1000), Bits(33333, 1000));
    // 1000 bits at 33333 bit/s take about 30000300 ns, while 1000 times the rounded 30000 ns gives
    // 30000000, which is 300 ns short.
    EXPECT_NE(bus.BitsToNanos(1000), 1000 * bus.BitTime());
    Bus fast(sched, 1000000);
    EXPECT_EQ(fast.BitsToNanos(131), 131000u);
}

// ---------------------------------------------------------------------------
// Arbitration

struct ArbitrationCase {
    const char* name;
    Frame a;
    Frame b;
    bool aWins;
    // Counts from 0 and leaves stuff bits out. In a standard frame 0 to 10 are the identifier, 11
    // is RTR and 12 is IDE. In an extended one 0 to 10 are the base identifier, 11 is SRR, 12 is
    // IDE, 13 to 30 are the remaining identifier bits and 31 is RTR.
    std::uint8_t lostBit;  // from the first identifier bit
};

void PrintTo(const ArbitrationCase& c, std::ostream* os)
{
    *os << c.name;
}

class Arbitration : public ::testing::TestWithParam<ArbitrationCase> {};

// Two nodes offer their frames at the same instant, so both enter the first arbitration. The one
// with the first 0 against a 1 wins, and the other must succeed in the round after it.
TEST_P(Arbitration, LowestFieldWinsAndTheLoserLearnsTheBit)
{
    const ArbitrationCase& c = GetParam();
    for (bool aFirst : {true, false}) {  // attach order does not matter
        Scheduler sched;
        Bus bus(sched, 500000);
        FrameLog log(bus);
        auto n1 = std::make_unique<TestNode>(bus, "n1");
        auto n2 = std::make_unique<TestNode>(bus, "n2");
        // n1 is always attached first; only the frame it is given changes, so each case runs with
        // the winner attached both before and after the loser.
        TestNode& a = aFirst ? *n1 : *n2;
        TestNode& b = aFirst ? *n2 : *n1;
        TestNode ack(bus, "ack");
        a.Send(c.a);
        b.Send(c.b);
        sched.AdvanceTo(simcore::kNanosPerSecond);

        TestNode& winner = c.aWins ? a : b;
        TestNode& loser = c.aWins ? b : a;
        ASSERT_EQ(log.frames.size(), 2u) << c.name;
        EXPECT_EQ(log.frames[0].frame, c.aWins ? c.a : c.b) << c.name;
        EXPECT_EQ(log.frames[1].frame, c.aWins ? c.b : c.a) << c.name;
        EXPECT_EQ(winner.CountTx(TxResult::ArbitrationLost), 0u) << c.name;
        auto lost = loser.Of(Heard::TxEnd);
        // The first entry is the lost arbitration, the second the success of the repeated attempt;
        // both are indexed below.
        ASSERT_GE(lost.size(), 2u) << c.name;
        EXPECT_EQ(lost[0].report.result, TxResult::ArbitrationLost) << c.name;
        EXPECT_EQ(lost[0].report.arbitrationBit, c.lostBit) << c.name;
        EXPECT_EQ(lost[1].report.result, TxResult::Success) << c.name;
        // The loser receives the winner's frame, then sends its own at the next idle.
        ASSERT_EQ(loser.Count(Heard::RxFrame), 1u) << c.name;
        EXPECT_EQ(loser.Of(Heard::RxFrame)[0].frame, c.aWins ? c.a : c.b) << c.name;
        // The last start is the one that went through, and it falls exactly where the winner's
        // frame ended, with no gap.
        EXPECT_EQ(loser.Of(Heard::TxStart).back().when, log.frames[0].when) << c.name;
    }
}

// Each case is settled at a different kind of bit. 0x100 against 0x101 differs only in the last
// identifier bit, 10. A standard data frame sends RTR 0 where the extended frame sends SRR 1, so
// it wins at 11; a standard remote frame ties there with 1 and wins at 12, on IDE. With base 0x001
// against 0x002 the extended frame has the 0 at bit 9 and wins before its format matters.
const ArbitrationCase kArbitrationCases[] = {
    {"last id bit", MakeFrame(0x100, false, {1}), MakeFrame(0x101, false, {1}), true, 10},
    {"first id bit", MakeFrame(0x000, false, {}), MakeFrame(0x400, false, {}), true, 0},
    {"data beats remote", MakeFrame(0x123, false, {}), MakeFrame(0x123, false, {}, true), true, 11},
    {"standard data beats extended", MakeFrame(0x123, false, {5}), MakeFrame((0x123u << 18) | 7, true, {5}), true, 11},
    {"standard remote beats extended", MakeFrame(0x123, false, {}, true, 2), MakeFrame(0x123u << 18, true, {}), true,
     12},
    {"extended low id", MakeFrame(0x12345679, true, {}), MakeFrame(0x12345678, true, {}), false, 30},
    {"extended data beats remote", MakeFrame(0x0ABCDEF, true, {}, true), MakeFrame(0x0ABCDEF, true, {}), false, 31},
    {"extended lower base beats standard", MakeFrame(0x002, false, {}), MakeFrame((0x001u << 18) | 0x3FFFF, true, {}),
     false, 9},
    {"extended id bits after IDE", MakeFrame((0x55u << 18) | 0x20000, true, {}), MakeFrame(0x55u << 18, true, {}),
     false, 13},
};

INSTANTIATE_TEST_SUITE_P(Cases, Arbitration, ::testing::ValuesIn(kArbitrationCases));

TEST_F(BusFixture, LoserHearsAtTheEndOfTheLostBit)
{
    // 0x555 and 0x554 alternate bits from SOF on: no stuffing before bit 10.
    TestNode a(bus, "a"), b(bus, "b"), ack(bus, "ack");
    // 0x555 ends in 1 and 0x554 in 0, so a loses at the last identifier bit.
    a.Send(MakeFrame(0x555, false, {}));
    b.Send(MakeFrame(0x554, false, {}));
    RunUntil(simcore::kNanosPerSecond);
    auto lost = a.Of(Heard::TxEnd);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost[0].report.result, TxResult::ArbitrationLost);
    EXPECT_EQ(lost[0].report.arbitrationBit, 10);
    // 12 bits of 8000 ns: the loss is reported 96000 ns after the start, not when the winner's
    // frame ends.
    EXPECT_EQ(lost[0].when, Bits(kRate, 1 + 11));  // SOF and 11 identifier bits
    // It becomes a receiver of b's frame at that moment.
    EXPECT_EQ(a.Of(Heard::RxStart)[0].when, lost[0].when);
}

// The attach order a, b, c differs from the priority order b, c, a. Losers stay in the running: a
// loses to 0x100 and again to 0x200, while c loses only to 0x100.
TEST_F(BusFixture, ThreeSendersGoInPriorityOrder)
{
    TestNode a(bus, "a"), b(bus, "b"), c(bus, "c"), ack(bus, "ack");
    a.Send(MakeFrame(0x300, false, {3}));
    b.Send(MakeFrame(0x100, false, {1}));
    c.Send(MakeFrame(0x200, false, {2}));
    RunUntil(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), 3u);
    EXPECT_EQ(log.frames[0].frame.id, 0x100u);
    EXPECT_EQ(log.frames[1].frame.id, 0x200u);
    EXPECT_EQ(log.frames[2].frame.id, 0x300u);
    EXPECT_EQ(a.CountTx(TxResult::ArbitrationLost), 2u);
    EXPECT_EQ(c.CountTx(TxResult::ArbitrationLost), 1u);
    EXPECT_EQ(ack.Count(Heard::RxFrame), 3u);
}

// Both nodes hold a frame for the whole first second, yet no arbitration may start for either, so
// the bus stays idle.
TEST_F(BusFixture, ListenOnlyAndInactiveNodesDoNotSend)
{
    TestNode lom(bus, "lom"), off(bus, "off"), ack(bus, "ack");
    lom.listenOnly = true;
    off.active = false;
    lom.Send(kStd2);
    off.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(lom.Count(Heard::TxStart), 0u);
    EXPECT_EQ(off.Count(Heard::TxStart), 0u);
    EXPECT_EQ(log.frames.size(), 0u);
    EXPECT_FALSE(bus.Busy());
    // Once it may, the node sends.
    off.active = true;
    // Setting the field tells the bus nothing, and an idle bus has no frame end at which it would
    // look again, so it has to be woken.
    bus.Wake();
    RunUntil(2 * simcore::kNanosPerSecond);
    // Just one frame: the listen-only node still has its own waiting, and waking the bus must not
    // let that out.
    EXPECT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(lom.Count(Heard::RxFrame), 1u);
}

// Neither sender ever reads back a bit other than its own, so neither can tell that it was not
// alone. Both report success, while the bus counts and delivers a single frame.
TEST_F(BusFixture, IdenticalFramesGoTogether)
{
    TestNode a(bus, "a"), b(bus, "b"), rx(bus, "rx");
    a.Send(kStd2);
    b.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(a.CountTx(TxResult::Success), 1u);
    EXPECT_EQ(b.CountTx(TxResult::Success), 1u);
    EXPECT_EQ(rx.Count(Heard::RxFrame), 1u);
    EXPECT_EQ(bus.FramesCarried(), 1u);
}

// Wherever the senders of one identical frame stand among the bus's nodes,
// each of them only transmits and every other node only receives.
TEST(Bus, IdenticalSendersAreTransmittersAndTheOthersReceiversInAnyNodeOrder)
{
    // One letter for each node in attach order, t for a sender and r for a receiver. The first six
    // are all the ways to place two senders among four nodes; the last two have three senders,
    // with the receiver at either end.
    const std::vector<std::string> orders = {"ttrr", "rttr", "rrtt", "trtr", "rtrt", "trrt", "tttr", "rttt"};
    for (const std::string& order : orders) {
        simcore::Scheduler sched;
        vbus::Bus bus(sched, 500000);
        std::vector<std::unique_ptr<TestNode>> nodes;
        for (std::size_t i = 0; i < order.size(); ++i) {
            nodes.push_back(std::make_unique<TestNode>(bus, std::string(1, order[i]) + std::to_string(i)));
        }
        // Sending starts only once the whole bus is populated and before the clock moves, so all
        // senders meet in the same arbitration.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == 't') {
                nodes[i]->Send(kStd2);
            }
        }
        sched.AdvanceTo(simcore::kNanosPerSecond);
        EXPECT_EQ(bus.FramesCarried(), 1u) << order;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const bool tx = order[i] == 't';
            const TestNode& n = *nodes[i];
            // Both roles are checked for each node, so one that was told of the frame twice, or as
            // sender and receiver at once, fails here.
            EXPECT_EQ(n.Count(Heard::TxStart), tx ? 1u : 0u) << order << " " << i;
            EXPECT_EQ(n.CountTx(TxResult::Success), tx ? 1u : 0u) << order << " " << i;
            EXPECT_EQ(n.Count(Heard::RxStart), tx ? 0u : 1u) << order << " " << i;
            EXPECT_EQ(n.Count(Heard::RxFrame), tx ? 0u : 1u) << order << " " << i;
        }
    }
}

// The same identifier and frame type leave arbitration nothing to decide, so both nodes go on into
// the data. 0x01 and 0x02 first differ in the seventh bit of the byte, where b sends 1 and reads
// a's 0. The error that follows destroys the frame for both senders, and the receiver gets an
// error in place of a frame.
TEST_F(BusFixture, EqualArbitrationDifferentDataIsABitError)
{
    TestNode a(bus, "a"), b(bus, "b"), rx(bus, "rx");
    // With repeats the two would collide again in the same way, and the counts of one below would
    // not hold.
    a.retry = b.retry = false;
    a.Send(MakeFrame(0x123, false, {1}));
    b.Send(MakeFrame(0x123, false, {2}));
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(a.CountTx(TxResult::Destroyed), 1u);
    EXPECT_EQ(b.CountTx(TxResult::Destroyed), 1u);
    EXPECT_EQ(rx.Count(Heard::RxError), 1u);
    EXPECT_EQ(rx.Count(Heard::RxFrame), 0u);
}

}  // namespace
