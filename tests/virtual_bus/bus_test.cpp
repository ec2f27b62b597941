#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_node.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame_bits.h"

namespace {

using vbus::Bus;
using vbus::BuildFrameBits;
using vbus::Frame;
using simcore::Nanos;
using simcore::Scheduler;
using vbus::TxResult;
using vbustest::FrameLog;
using vbustest::Heard;
using vbustest::MakeFrame;
using vbustest::Bits;
using vbustest::TestNode;


// Error flag, error delimiter and intermission after an error.
constexpr unsigned kErrorFrame = 6 + 8 + 3;

struct BusFixture : ::testing::Test {
    static constexpr std::uint32_t kRate = 125000;
    Scheduler sched;
    Bus bus{sched, kRate};
    FrameLog log{bus};
    void RunUntil(Nanos t) { sched.AdvanceTo(t); }
};

const Frame kExt8 = MakeFrame(0x12345678, true, {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89});
const Frame kStd2 = MakeFrame(0x123, false, {0xAB, 0xCD});

// ---------------------------------------------------------------------------
// Frame times

// The frame's length in bits, stuffing included, worked out apart from the
// bus code (field layout, CRC-15 by long division, a stuff bit after five
// equal bits, then CRC delimiter, ACK slot and delimiter, 7 EOF and 3
// intermission bits): 0x12345678 ext 8 bytes 131 + 3 stuff bits; 0x123 std
// 2 bytes 63 + 2; 0x7FF std remote DLC 3 47 + 3.
constexpr unsigned kExt8Bits = 134;
constexpr unsigned kStd2Bits = 65;
constexpr unsigned kRemote7ffBits = 50;

struct TimeCase {
    std::uint32_t rate;
    Frame frame;
    unsigned bits;
};

void PrintTo(const TimeCase& c, std::ostream* os)
{
    *os << c.rate << " bit/s, id " << std::hex << c.frame.id;
}

class FrameTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FrameTime, EndIsStartPlusExactBitTime)
{
    const TimeCase& c = GetParam();
    Scheduler sched;
    Bus bus(sched, c.rate);
    FrameLog log(bus);
    TestNode tx(bus, "tx");
    TestNode rx(bus, "rx");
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
    EXPECT_EQ(bus.IdleSince(), start + Bits(c.rate, bits));
    EXPECT_FALSE(bus.Busy());

    // Back to back: the next frame starts when the bus goes idle.
    sched.AdvanceTo(start + 2 * simcore::kNanosPerSecond);
    Nanos second = sched.Now();
    tx.Send(c.frame);
    tx.events.clear();
    sched.AdvanceTo(second + Bits(c.rate, bits) / 2);
    EXPECT_TRUE(bus.Busy());
    TestNode late(bus, "late");
    late.Send(kStd2);
    sched.AdvanceTo(second + simcore::kNanosPerSecond);
    ASSERT_EQ(late.Of(Heard::TxStart).size(), 1u);
    EXPECT_EQ(late.Of(Heard::TxStart)[0].when, second + Bits(c.rate, bits));
    EXPECT_EQ(late.Of(Heard::TxEnd)[0].when,
              second + Bits(c.rate, bits) + Bits(c.rate, kStd2Bits));
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameTime,
                         ::testing::Values(TimeCase{1000000, kExt8, kExt8Bits}, TimeCase{125000, kStd2, kStd2Bits},
                                           TimeCase{33333, kExt8, kExt8Bits}, TimeCase{83333, kStd2, kStd2Bits},
                                           TimeCase{47619, MakeFrame(0x7FF, false, {}, true, 3), kRemote7ffBits}));

TEST(BusTime, BitTimeRoundsOnceOverManyBits)
{
    Scheduler sched;
    Bus bus(sched, 33333);
    EXPECT_EQ(bus.BitTime(), 30000u);  // 30000.3 ns
    EXPECT_EQ(bus.BitsToNanos(1000), Bits(33333, 1000));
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
    std::uint8_t lostBit;  // from the first identifier bit
};

void PrintTo(const ArbitrationCase& c, std::ostream* os)
{
    *os << c.name;
}

class Arbitration : public ::testing::TestWithParam<ArbitrationCase> {};

TEST_P(Arbitration, LowestFieldWinsAndTheLoserLearnsTheBit)
{
    const ArbitrationCase& c = GetParam();
    for (bool aFirst : {true, false}) {  // attach order does not matter
        Scheduler sched;
        Bus bus(sched, 500000);
        FrameLog log(bus);
        auto n1 = std::make_unique<TestNode>(bus, "n1");
        auto n2 = std::make_unique<TestNode>(bus, "n2");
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
        ASSERT_GE(lost.size(), 2u) << c.name;
        EXPECT_EQ(lost[0].report.result, TxResult::ArbitrationLost) << c.name;
        EXPECT_EQ(lost[0].report.arbitrationBit, c.lostBit) << c.name;
        EXPECT_EQ(lost[1].report.result, TxResult::Success) << c.name;
        // The loser receives the winner's frame, then sends its own at the next idle.
        ASSERT_EQ(loser.Count(Heard::RxFrame), 1u) << c.name;
        EXPECT_EQ(loser.Of(Heard::RxFrame)[0].frame, c.aWins ? c.a : c.b) << c.name;
        EXPECT_EQ(loser.Of(Heard::TxStart).back().when, log.frames[0].when) << c.name;
    }
}

const ArbitrationCase kArbitrationCases[] = {
    {"last id bit", MakeFrame(0x100, false, {1}), MakeFrame(0x101, false, {1}), true, 10},
    {"first id bit", MakeFrame(0x000, false, {}), MakeFrame(0x400, false, {}), true, 0},
    {"data beats remote", MakeFrame(0x123, false, {}), MakeFrame(0x123, false, {}, true), true, 11},
    {"standard data beats extended", MakeFrame(0x123, false, {5}), MakeFrame((0x123u << 18) | 7, true, {5}), true,
     11},
    {"standard remote beats extended", MakeFrame(0x123, false, {}, true, 2), MakeFrame(0x123u << 18, true, {}),
     true, 12},
    {"extended low id", MakeFrame(0x12345679, true, {}), MakeFrame(0x12345678, true, {}), false, 30},
    {"extended data beats remote", MakeFrame(0x0ABCDEF, true, {}, true), MakeFrame(0x0ABCDEF, true, {}), false,
     31},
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
    a.Send(MakeFrame(0x555, false, {}));
    b.Send(MakeFrame(0x554, false, {}));
    RunUntil(simcore::kNanosPerSecond);
    auto lost = a.Of(Heard::TxEnd);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost[0].report.result, TxResult::ArbitrationLost);
    EXPECT_EQ(lost[0].report.arbitrationBit, 10);
    EXPECT_EQ(lost[0].when, Bits(kRate, 1 + 11));  // SOF and 11 identifier bits
    // It becomes a receiver of b's frame at that moment.
    EXPECT_EQ(a.Of(Heard::RxStart)[0].when, lost[0].when);
}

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
    bus.Wake();
    RunUntil(2 * simcore::kNanosPerSecond);
    EXPECT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(lom.Count(Heard::RxFrame), 1u);
}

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
    const std::vector<std::string> orders = {"ttrr", "rttr", "rrtt", "trtr", "rtrt", "trrt", "tttr", "rttt"};
    for (const std::string& order : orders) {
        simcore::Scheduler sched;
        vbus::Bus bus(sched, 500000);
        std::vector<std::unique_ptr<TestNode>> nodes;
        for (std::size_t i = 0; i < order.size(); ++i) {
            nodes.push_back(std::make_unique<TestNode>(bus, std::string(1, order[i]) + std::to_string(i)));
        }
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
            EXPECT_EQ(n.Count(Heard::TxStart), tx ? 1u : 0u) << order << " " << i;
            EXPECT_EQ(n.CountTx(TxResult::Success), tx ? 1u : 0u) << order << " " << i;
            EXPECT_EQ(n.Count(Heard::RxStart), tx ? 0u : 1u) << order << " " << i;
            EXPECT_EQ(n.Count(Heard::RxFrame), tx ? 0u : 1u) << order << " " << i;
        }
    }
}

TEST_F(BusFixture, EqualArbitrationDifferentDataIsABitError)
{
    TestNode a(bus, "a"), b(bus, "b"), rx(bus, "rx");
    a.retry = b.retry = false;
    a.Send(MakeFrame(0x123, false, {1}));
    b.Send(MakeFrame(0x123, false, {2}));
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(a.CountTx(TxResult::Destroyed), 1u);
    EXPECT_EQ(b.CountTx(TxResult::Destroyed), 1u);
    EXPECT_EQ(rx.Count(Heard::RxError), 1u);
    EXPECT_EQ(rx.Count(Heard::RxFrame), 0u);
}

// ---------------------------------------------------------------------------
// Acknowledge

struct AckCase {
    const char* name;
    bool present, active, listenOnly, fits, passive, selfTest;
    bool acked;
};

void PrintTo(const AckCase& c, std::ostream* os)
{
    *os << c.name;
}

class Acknowledge : public ::testing::TestWithParam<AckCase> {};

TEST_P(Acknowledge, NeedsAnotherFittingNodeThatMayTalk)
{
    const AckCase& c = GetParam();
    Scheduler sched;
    Bus bus(sched, 250000);
    FrameLog log(bus);
    TestNode tx(bus, "tx");
    tx.selfTest = c.selfTest;
    tx.retry = false;
    std::unique_ptr<TestNode> other;
    if (c.present) {
        other = std::make_unique<TestNode>(bus, "other");
        other->active = c.active;
        other->listenOnly = c.listenOnly;
        other->fits = c.fits;
        other->errorPassive = c.passive;
    }
    tx.Send(kExt8, true);
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(tx.Count(Heard::TxEnd), 1u) << c.name;
    EXPECT_EQ(tx.Of(Heard::TxEnd)[0].report.result, c.acked ? TxResult::Success : TxResult::AckError) << c.name;
    EXPECT_EQ(log.frames.size(), c.acked ? 1u : 0u) << c.name;
    EXPECT_EQ(bus.FramesCarried(), c.acked ? 1u : 0u) << c.name;
    // Self reception only of a frame that went through.
    EXPECT_EQ(tx.Count(Heard::RxFrame), c.acked ? 1u : 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Acknowledge,
                         ::testing::Values(AckCase{"alone", false, false, false, false, false, false, false},
                                           AckCase{"receiver", true, true, false, true, false, false, true},
                                           AckCase{"passive receiver", true, true, false, true, true, false, true},
                                           AckCase{"listen only", true, true, true, true, false, false, false},
                                           AckCase{"inactive", true, false, false, true, false, false, false},
                                           AckCase{"misfit passive", true, true, false, false, true, false, false},
                                           AckCase{"self test alone", false, false, false, false, false, true, true},
                                           AckCase{"self test with listener", true, true, true, true, false, true,
                                                   true}));

TEST_F(BusFixture, AckErrorOfAnActiveTransmitterDestroysTheFrameForListeners)
{
    TestNode tx(bus, "tx"), lom(bus, "lom");
    lom.listenOnly = true;
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond / 100);
    auto ends = tx.Of(Heard::TxEnd);
    ASSERT_GE(ends.size(), 3u);
    for (const auto& e : ends) {
        EXPECT_EQ(e.report.result, TxResult::AckError);
    }
    const vbus::FrameBits fb = BuildFrameBits(kStd2);
    const unsigned throughAck = fb.WireBitsThroughAckSlot();
    EXPECT_EQ(ends[0].when, Bits(kRate, throughAck));
    // Retransmission after the error flag, delimiter and intermission.
    auto starts = tx.Of(Heard::TxStart);
    EXPECT_EQ(starts[1].when, Bits(kRate, throughAck + kErrorFrame));
    EXPECT_EQ(lom.Count(Heard::RxFrame), 0u);
    ASSERT_GE(lom.Count(Heard::RxError), 3u);
    EXPECT_EQ(lom.Of(Heard::RxError)[0].error.type, vbus::ErrorType::Form);
    EXPECT_EQ(lom.Of(Heard::RxError)[0].error.segment, vbus::segment::kAckDelimiter);
    EXPECT_TRUE(log.frames.empty());
}

TEST_F(BusFixture, AckErrorOfAPassiveTransmitterLetsListenersReceive)
{
    TestNode tx(bus, "tx"), lom(bus, "lom");
    lom.listenOnly = true;
    tx.errorPassive = true;
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond / 100);
    auto ends = tx.Of(Heard::TxEnd);
    ASSERT_GE(ends.size(), 2u);
    EXPECT_EQ(ends[0].report.result, TxResult::AckError);
    const vbus::FrameBits fb = BuildFrameBits(kStd2);
    // The listener gets the frame at its normal end.
    ASSERT_GE(lom.Count(Heard::RxFrame), 2u);
    EXPECT_EQ(lom.Of(Heard::RxFrame)[0].when, Bits(kRate, fb.totalBits));
    EXPECT_EQ(lom.Of(Heard::RxFrame)[0].frame, kStd2);
    EXPECT_EQ(lom.Count(Heard::RxError), 0u);
    // Passive: error flag, delimiter, intermission and 8 bits of suspended transmission.
    EXPECT_EQ(tx.Of(Heard::TxStart)[1].when, Bits(kRate, fb.WireBitsThroughAckSlot() + kErrorFrame + 8));
    EXPECT_TRUE(log.frames.empty());
    EXPECT_EQ(bus.FramesCarried(), 0u);
}

TEST_F(BusFixture, SuspendedPassiveTransmitterYieldsToAnotherNode)
{
    TestNode tx(bus, "tx"), other(bus, "other");
    tx.errorPassive = true;
    const Frame low = MakeFrame(0x001, false, {1});
    const Frame high = MakeFrame(0x700, false, {2});
    tx.Send(low);
    RunUntil(1);
    other.Send(high);  // waits behind the higher-priority frame
    RunUntil(simcore::kNanosPerSecond);
    // After its frame the passive node waits 8 bits, so the other node's frame goes first.
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[0].frame, low);
    EXPECT_EQ(log.frames[1].frame, high);
    EXPECT_EQ(other.Of(Heard::TxStart).back().when, log.frames[0].when);
}

// ---------------------------------------------------------------------------
// Bit-timing misfits

struct MisfitCase {
    const char* name;
    bool passive;
    bool listenOnly;
    bool destroys;
};

void PrintTo(const MisfitCase& c, std::ostream* os)
{
    *os << c.name;
}

class MisfitReceiver : public ::testing::TestWithParam<MisfitCase> {};

TEST_P(MisfitReceiver, ActiveOnesDestroyEveryFrame)
{
    const MisfitCase& c = GetParam();
    Scheduler sched;
    const std::uint32_t rate = 500000;
    Bus bus(sched, rate);
    FrameLog log(bus);
    TestNode tx(bus, "tx"), good(bus, "good"), bad(bus, "bad");
    bad.fits = false;
    bad.errorPassive = c.passive;
    bad.listenOnly = c.listenOnly;
    tx.retry = false;
    tx.Send(kExt8);
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(tx.Count(Heard::TxEnd), 1u);
    EXPECT_EQ(bad.Count(Heard::RxError), 1u) << c.name;
    EXPECT_EQ(bad.Count(Heard::RxFrame), 0u) << c.name;
    if (c.destroys) {
        EXPECT_EQ(tx.Of(Heard::TxEnd)[0].report.result, TxResult::Destroyed) << c.name;
        EXPECT_EQ(good.Count(Heard::RxError), 1u) << c.name;
        EXPECT_EQ(good.Count(Heard::RxFrame), 0u) << c.name;
        EXPECT_TRUE(log.frames.empty()) << c.name;
        // Detected after the arbitration and control fields; busy for the error frame.
        const vbus::FrameBits fb = BuildFrameBits(kExt8);
        const unsigned at = fb.WireBitsThrough(1 + vbus::kExtendedArbitrationBits + vbus::kExtendedControlBits);
        EXPECT_EQ(tx.Of(Heard::TxEnd)[0].when, Bits(rate, at));
        EXPECT_EQ(good.Of(Heard::RxError)[0].error.type, vbus::ErrorType::Stuff);
        EXPECT_EQ(bus.IdleSince(), Bits(rate, at) + Bits(rate, kErrorFrame));
    } else {
        EXPECT_EQ(tx.Of(Heard::TxEnd)[0].report.result, TxResult::Success) << c.name;
        EXPECT_EQ(good.Count(Heard::RxFrame), 1u) << c.name;
        EXPECT_EQ(good.Count(Heard::RxError), 0u) << c.name;
        EXPECT_EQ(log.frames.size(), 1u) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MisfitReceiver,
                         ::testing::Values(MisfitCase{"error active", false, false, true},
                                           MisfitCase{"error passive", true, false, false},
                                           MisfitCase{"listen only", false, true, false}));

TEST_F(BusFixture, DestroyedFrameIsRetriedAfterTheErrorFrame)
{
    TestNode tx(bus, "tx"), bad(bus, "bad"), ack(bus, "ack");
    bad.fits = false;
    tx.Send(kStd2);
    // The misfit destroys three attempts, then turns error passive.
    for (int step = 0; step < 1000 && tx.CountTx(TxResult::Success) == 0; ++step) {
        RunUntil(sched.Now() + Bits(kRate, 10));
        if (bad.Count(Heard::RxError) >= 3) {
            bad.errorPassive = true;
        }
    }
    EXPECT_EQ(tx.CountTx(TxResult::Destroyed), 3u);
    auto starts = tx.Of(Heard::TxStart);
    auto ends = tx.Of(Heard::TxEnd);
    ASSERT_EQ(starts.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(starts[i + 1].when, ends[i].when + Bits(kRate, kErrorFrame));
    }
}

TEST_F(BusFixture, MisfitTransmitterIsDestroyedByAnActiveFittingNode)
{
    TestNode tx(bus, "tx"), rx(bus, "rx");
    tx.fits = false;
    tx.retry = false;
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    ASSERT_EQ(tx.Count(Heard::TxEnd), 1u);
    EXPECT_EQ(tx.Of(Heard::TxEnd)[0].report.result, TxResult::Destroyed);
    EXPECT_EQ(rx.Count(Heard::RxError), 1u);
    EXPECT_EQ(rx.Count(Heard::RxFrame), 0u);
}

TEST_F(BusFixture, MisfitTransmitterWithOnlyPassiveNodesIsNotAcknowledged)
{
    TestNode tx(bus, "tx"), rx(bus, "rx"), lom(bus, "lom");
    tx.fits = false;
    tx.retry = false;
    rx.errorPassive = true;
    lom.listenOnly = true;
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    ASSERT_EQ(tx.Count(Heard::TxEnd), 1u);
    EXPECT_EQ(tx.Of(Heard::TxEnd)[0].report.result, TxResult::AckError);
    EXPECT_EQ(rx.Count(Heard::RxError), 1u);
    EXPECT_EQ(lom.Count(Heard::RxError), 1u);
    EXPECT_EQ(rx.Count(Heard::RxFrame) + lom.Count(Heard::RxFrame), 0u);
    EXPECT_TRUE(log.frames.empty());
}

// ---------------------------------------------------------------------------
// Faults as the observers hear them

// A transmitter that counts its errors as a controller does (8 for each).
class CountingNode : public TestNode {
public:
    using TestNode::TestNode;
    void OnTxEnd(Nanos when, const vbus::TxReport& report) override
    {
        TestNode::OnTxEnd(when, report);
        if (report.result != TxResult::Success) {
            errors += 8;
            errorPassive = errors >= 128;
            active = errors < 256;
        }
    }
    unsigned errors = 0;
};

class ErrorLog : public vbus::FrameObserver {
public:
    explicit ErrorLog(vbus::Bus& bus) : bus_(bus) { bus_.AddObserver(*this); }
    ~ErrorLog() override { bus_.RemoveObserver(*this); }
    void OnBusFrame(Nanos, const vbus::Frame&) override {}
    void OnBusError(Nanos, const vbus::BusErrorEvent& e) override { events.push_back(e); }
    std::vector<vbus::BusErrorEvent> events;

private:
    vbus::Bus& bus_;
};

TEST_F(BusFixture, ObserversHearEachFaultAndTheStatesItBrings)
{
    CountingNode tx(bus, "tx");
    TestNode rx(bus, "rx");
    rx.fits = false;  // error active at the wrong rate: it destroys every frame
    ErrorLog errors(bus);
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    using K = vbus::BusErrorEvent::Kind;
    std::vector<std::string> seen;
    for (const auto& e : errors.events) {
        seen.push_back(e.kind == K::Protocol ? "protocol" : e.kind == K::NoAck ? "no ack"
                       : e.kind == K::ErrorPassive ? "passive " + e.node : "bus-off " + e.node);
    }
    std::vector<std::string> expected(16, "protocol");
    expected.push_back("passive tx");
    expected.insert(expected.end(), 16, "protocol");
    expected.push_back("bus-off tx");
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(errors.events[0].type, vbus::ErrorType::Stuff);
    EXPECT_TRUE(errors.events[16].byTransmitter);
    EXPECT_FALSE(tx.active);

    // Alone, a frame is not acknowledged.
    TestNode lone(bus, "lone");
    rx.active = false;
    lone.retry = false;
    errors.events.clear();
    lone.Send(kStd2);
    RunUntil(2 * simcore::kNanosPerSecond);
    ASSERT_EQ(errors.events.size(), 1u);
    EXPECT_EQ(errors.events[0].kind, K::NoAck);
}

// On a bus where nobody listens for faults, an observer that starts to
// during an unacknowledged attempt still hears of that attempt.
TEST(BusFaultReports, AnObserverAddedAsAnAttemptGoesUnacknowledgedHearsIt)
{
    for (const bool passive : {false, true}) {
        Scheduler sched;
        Bus bus(sched, 125000);
        // Starts an error log when its attempt ends.
        struct Sender : TestNode {
            Bus& bus;
            std::unique_ptr<ErrorLog> errors;
            explicit Sender(Bus& b) : TestNode(b, "lone"), bus(b) {}
            void OnTxEnd(Nanos when, const vbus::TxReport& report) override
            {
                TestNode::OnTxEnd(when, report);
                if (!errors) {
                    errors = std::make_unique<ErrorLog>(bus);
                }
            }
        } lone(bus);
        lone.errorPassive = passive;
        lone.retry = false;
        lone.Send(kStd2);
        sched.AdvanceTo(simcore::kNanosPerSecond);
        ASSERT_EQ(lone.CountTx(TxResult::AckError), 1u) << passive;
        ASSERT_TRUE(lone.errors) << passive;
        ASSERT_EQ(lone.errors->events.size(), 1u) << passive;
        EXPECT_EQ(lone.errors->events[0].kind, vbus::BusErrorEvent::Kind::NoAck) << passive;
    }
}

// ---------------------------------------------------------------------------
// Nodes that come and go

TEST_F(BusFixture, TransmitterLeavingMidFrameBreaksTheFrame)
{
    auto tx = std::make_unique<TestNode>(bus, "tx");
    TestNode rx(bus, "rx");
    tx->Send(kExt8);
    RunUntil(Bits(kRate, 20));
    EXPECT_TRUE(bus.Busy());
    tx.reset();
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(rx.Count(Heard::RxFrame), 0u);
    EXPECT_EQ(rx.Count(Heard::RxError), 1u);
    EXPECT_TRUE(log.frames.empty());
    EXPECT_FALSE(bus.Busy());
}

TEST_F(BusFixture, ReceiverGoingInactiveMissesTheFrame)
{
    TestNode tx(bus, "tx"), a(bus, "a"), b(bus, "b");
    tx.Send(kExt8);
    RunUntil(Bits(kRate, 50));
    b.active = false;
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(a.Count(Heard::RxFrame), 1u);
    EXPECT_EQ(b.Count(Heard::RxFrame), 0u);
    // A node that becomes active mid-frame is not a receiver of it.
    tx.Send(kExt8);
    Nanos start = sched.Now();
    RunUntil(start + Bits(kRate, 50));
    b.active = true;
    RunUntil(start + simcore::kNanosPerSecond);
    EXPECT_EQ(b.Count(Heard::RxFrame), 0u);
    EXPECT_EQ(a.Count(Heard::RxFrame), 2u);
}

TEST(BusLifetime, DestroyingTheBusMidFrameLeavesNoEvents)
{
    Scheduler sched;
    {
        Bus bus(sched, 125000);
        TestNode tx(bus, "tx"), rx(bus, "rx");
        tx.Send(kExt8);
        sched.AdvanceTo(Bits(125000, 30));
        EXPECT_TRUE(bus.Busy());
    }
    EXPECT_EQ(sched.Pending(), 0u);
    sched.AdvanceTo(simcore::kNanosPerSecond);
}

}  // namespace
