// The bus's faults: acknowledgement, receivers whose bit timing does not fit,
// what the observers hear of each fault, and nodes that leave mid-frame.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "test_node.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame_bits.h"

namespace {

using simcore::Nanos;
using simcore::Scheduler;
using vbus::BuildFrameBits;
using vbus::Bus;
using vbus::Frame;
using vbus::TxResult;
using vbustest::Bits;
using vbustest::FrameLog;
using vbustest::Heard;
using vbustest::MakeFrame;
using vbustest::TestNode;

using vbustest::BusFixture;
using vbustest::kErrorFrame;
using vbustest::kExt8;
using vbustest::kStd2;

// ---------------------------------------------------------------------------
// Acknowledge

struct AckCase {
    // Describes one bus setup and its outcome. The fields from active to passive apply to the
    // second node and are read only when present is true; selfTest belongs to the sender.
    const char* name;
    bool present, active, listenOnly, fits, passive, selfTest;
    bool acked;
};

// GoogleTest finds this overload through the argument's namespace, so a failing case is printed by
// its name rather than as raw bytes.
void PrintTo(const AckCase& c, std::ostream* os)
{
    *os << c.name;
}

class Acknowledge : public ::testing::TestWithParam<AckCase> {};

// One sender makes a single attempt in front of at most one other node, and the result, the
// observer's log, the bus's frame count and the sender's self reception must all agree on whether
// it was acknowledged.
TEST_P(Acknowledge, NeedsAnotherFittingNodeThatMayTalk)
{
    const AckCase& c = GetParam();
    Scheduler sched;
    Bus bus(sched, 250000);
    FrameLog log(bus);
    TestNode tx(bus, "tx");
    tx.selfTest = c.selfTest;
    // With retries on, the unacknowledged cases would repeat their frame for the whole second and
    // the check for exactly one end would fail.
    tx.retry = false;
    std::unique_ptr<TestNode> other;
    if (c.present) {
        // Created only on demand, so that in the "alone" cases the sender really has the bus to
        // itself. The pointer is declared after the bus, so the node is destroyed before it.
        other = std::make_unique<TestNode>(bus, "other");
        other->active = c.active;
        other->listenOnly = c.listenOnly;
        other->fits = c.fits;
        other->errorPassive = c.passive;
    }
    // The second argument asks for self reception, which the last check of this test counts at the
    // sender.
    tx.Send(kExt8, true);
    // At 250 kbit/s a bit lasts 4 us, so one second is 250,000 bit times, far more than one
    // attempt needs.
    sched.AdvanceTo(simcore::kNanosPerSecond);
    ASSERT_EQ(tx.Count(Heard::TxEnd), 1u) << c.name;
    EXPECT_EQ(tx.Of(Heard::TxEnd)[0].report.result, c.acked ? TxResult::Success : TxResult::AckError) << c.name;
    EXPECT_EQ(log.frames.size(), c.acked ? 1u : 0u) << c.name;
    EXPECT_EQ(bus.FramesCarried(), c.acked ? 1u : 0u) << c.name;
    // Self reception only of a frame that went through.
    EXPECT_EQ(tx.Count(Heard::RxFrame), c.acked ? 1u : 0u) << c.name;
}

// The refusing cases with a second node each lack one condition for an acknowledgement. The misfit
// has to be error passive here: an error active one would destroy the frame, and the result would
// be Destroyed, which this test does not expect. In self test the sender succeeds with no
// acknowledgement from anyone.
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

// An error active sender answers the missing acknowledgement with a dominant error flag, which
// also ruins the frame for a node that had followed it correctly so far. Retries stay on here, so
// the attempts repeat through the 10 ms run.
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
    // The first attempt starts at time 0, so its end time is simply the number of bits up to and
    // including the ACK slot.
    EXPECT_EQ(ends[0].when, Bits(kRate, throughAck));
    // Retransmission after the error flag, delimiter and intermission.
    auto starts = tx.Of(Heard::TxStart);
    EXPECT_EQ(starts[1].when, Bits(kRate, throughAck + kErrorFrame));
    EXPECT_EQ(lom.Count(Heard::RxFrame), 0u);
    ASSERT_GE(lom.Count(Heard::RxError), 3u);
    // The flag begins in the bit after the ACK slot. The listener expects a recessive ACK
    // delimiter there and reads a dominant bit, which is a form error and not a stuff error.
    EXPECT_EQ(lom.Of(Heard::RxError)[0].error.type, vbus::ErrorType::Form);
    EXPECT_EQ(lom.Of(Heard::RxError)[0].error.segment, vbus::segment::kAckDelimiter);
    EXPECT_TRUE(log.frames.empty());
}

// Differs from the test before it only in the sender being error passive. A passive error flag is
// recessive and disturbs nobody, so the listener follows the frame to its end although the sender
// counts the attempt as failed.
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
    // The listener's reception does not make the frame a carried one: without an acknowledgement,
    // neither the observers' log nor the bus's count includes it.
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
    // One nanosecond is enough for the frame sent at time 0 to start, so the other node's request
    // finds the bus taken and cannot enter the same arbitration.
    RunUntil(1);
    other.Send(high);  // waits behind the higher-priority frame
    RunUntil(simcore::kNanosPerSecond);
    // After its frame the passive node waits 8 bits, so the other node's frame goes first.
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[0].frame, low);
    EXPECT_EQ(log.frames[1].frame, high);
    // The second frame starts at the very instant the log gives for the first. The other node is
    // not error passive, so no 8 bit suspension comes in between.
    EXPECT_EQ(other.Of(Heard::TxStart).back().when, log.frames[0].when);
}

// ---------------------------------------------------------------------------
// Bit-timing misfits

struct MisfitCase {
    // passive and listenOnly set up the node whose timing does not fit; destroys is the expected
    // effect on everyone else.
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

// The fitting receiver has two roles: it supplies the acknowledgement when the frame survives, and
// it shows whether the misfit's error reached the other nodes.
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
    // The misfit itself fails in all three cases; what changes is whether the others notice.
    EXPECT_EQ(bad.Count(Heard::RxError), 1u) << c.name;
    EXPECT_EQ(bad.Count(Heard::RxFrame), 0u) << c.name;
    if (c.destroys) {
        EXPECT_EQ(tx.Of(Heard::TxEnd)[0].report.result, TxResult::Destroyed) << c.name;
        EXPECT_EQ(good.Count(Heard::RxError), 1u) << c.name;
        EXPECT_EQ(good.Count(Heard::RxFrame), 0u) << c.name;
        EXPECT_TRUE(log.frames.empty()) << c.name;
        // Detected after the arbitration and control fields; busy for the error frame.
        const vbus::FrameBits fb = BuildFrameBits(kExt8);
        // The leading 1 is the start of frame bit. The sum of the fields is turned into a position
        // on the wire, because the times are measured in bits actually sent.
        const unsigned at = fb.WireBitsThrough(1 + vbus::kExtendedArbitrationBits + vbus::kExtendedControlBits);
        EXPECT_EQ(tx.Of(Heard::TxEnd)[0].when, Bits(rate, at));
        // An active error flag is six dominant bits in a row, more than bit stuffing allows, so
        // the fitting receiver reports a stuff error.
        EXPECT_EQ(good.Of(Heard::RxError)[0].error.type, vbus::ErrorType::Stuff);
        EXPECT_EQ(bus.IdleSince(), Bits(rate, at) + Bits(rate, kErrorFrame));
    } else {
        // A passive flag is recessive and a listen-only node sends no flag, so the frame goes on
        // and the fitting node acknowledges it.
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

// The third node is needed for the final success, since the misfit cannot acknowledge even once it
// has turned passive.
TEST_F(BusFixture, DestroyedFrameIsRetriedAfterTheErrorFrame)
{
    TestNode tx(bus, "tx"), bad(bus, "bad"), ack(bus, "ack");
    bad.fits = false;
    tx.Send(kStd2);
    // The misfit destroys three attempts, then turns error passive.
    for (int step = 0; step < 1000 && tx.CountTx(TxResult::Success) == 0; ++step) {
        // The misfit's error count is looked at every 10 bits, so it turns passive soon after its
        // third error and before the fourth attempt can be destroyed too. The step limit ends the
        // loop if no success comes.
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
        // Four starts are three destroyed attempts and the one that succeeds. The sender is error
        // active, so the gap is the error frame alone, without the 8 bits of suspension.
        EXPECT_EQ(starts[i + 1].when, ends[i].when + Bits(kRate, kErrorFrame));
    }
}

// The mismatch is relative: here the sender has the wrong timing, and the fitting receiver is the
// one that finds an error and destroys the frame.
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

// Neither receiver can destroy the frame, one being passive and the other listen-only, and neither
// can follow it to acknowledge it. The sender therefore gets as far as the ACK slot and fails
// there, while both receivers record an error.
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
    // The base class records the end first, then the count moves. Sixteen failures give 128 and
    // error passive, thirty-two give 256 and an inactive node. A success leaves the count as it
    // is.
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
    // Registration lasts as long as the object, so the bus must outlive the log.
    explicit ErrorLog(vbus::Bus& bus) : bus_(bus) { bus_.AddObserver(*this); }
    ~ErrorLog() override { bus_.RemoveObserver(*this); }
    void OnBusFrame(Nanos, const vbus::Frame&) override {}
    void OnBusError(Nanos, const vbus::BusErrorEvent& e) override { events.push_back(e); }
    std::vector<vbus::BusErrorEvent> events;

private:
    vbus::Bus& bus_;
};

// The sender's rising error count drives the test: the bus has to report the faults and also the
// changes of state they cause, in order.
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
        seen.push_back(e.kind == K::Protocol       ? "protocol"
                       : e.kind == K::NoAck        ? "no ack"
                       : e.kind == K::ErrorPassive ? "passive " + e.node
                                                   : "bus-off " + e.node);
    }
    // At 8 per failure, the 16th fault reaches 128 and the 32nd reaches 256. Each change of state
    // is reported right after the fault that caused it, so "passive tx" is at index 16. An
    // inactive sender stops retrying, so nothing follows "bus-off tx".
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
    // The first sender is already inactive, so switching this node off leaves nobody to destroy or
    // acknowledge the new frame.
    rx.active = false;
    lone.retry = false;
    errors.events.clear();
    lone.Send(kStd2);
    // The time is absolute: the run before ended at one second, so this gives the new attempt
    // another second.
    RunUntil(2 * simcore::kNanosPerSecond);
    ASSERT_EQ(errors.events.size(), 1u);
    EXPECT_EQ(errors.events[0].kind, K::NoAck);
}

// On a bus where nobody listens for faults, an observer that starts to
// during an unacknowledged attempt still hears of that attempt.
TEST(BusFaultReports, AnObserverAddedAsAnAttemptGoesUnacknowledgedHearsIt)
{
    // Both error states are tried, because an active and a passive sender end an unacknowledged
    // attempt differently on the bus.
    for (const bool passive : {false, true}) {
        Scheduler sched;
        Bus bus(sched, 125000);
        // Starts an error log when its attempt ends.
        struct Sender : TestNode {
            Bus& bus;
            std::unique_ptr<ErrorLog> errors;
            explicit Sender(Bus& b) : TestNode(b, "lone"), bus(b) {}
            // The log is attached from inside the bus's own call to the sender. For it to hear of
            // this attempt, the bus must look for observers after that call and not before it.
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
        // Stops the test before the checks below dereference a null pointer.
        ASSERT_TRUE(lone.errors) << passive;
        ASSERT_EQ(lone.errors->events.size(), 1u) << passive;
        EXPECT_EQ(lone.errors->events[0].kind, vbus::BusErrorEvent::Kind::NoAck) << passive;
    }
}

// ---------------------------------------------------------------------------
// Nodes that come and go

TEST_F(BusFixture, TransmitterLeavingMidFrameBreaksTheFrame)
{
    // Held by pointer so that the node can be destroyed while its frame is still on the bus.
    auto tx = std::make_unique<TestNode>(bus, "tx");
    TestNode rx(bus, "rx");
    tx->Send(kExt8);
    RunUntil(Bits(kRate, 20));
    EXPECT_TRUE(bus.Busy());
    tx.reset();
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(rx.Count(Heard::RxFrame), 0u);
    // The receiver must be told of the broken frame, and the bus must become idle again, even
    // though the sender is no longer there to end its own attempt.
    EXPECT_EQ(rx.Count(Heard::RxError), 1u);
    EXPECT_TRUE(log.frames.empty());
    EXPECT_FALSE(bus.Busy());
}

// Receiving needs a node to be active from the start of a frame to its end. The first frame has b
// leave halfway, the second has it come back halfway, and it gets neither; a acknowledges both.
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
    // Run times are absolute and the clock already stands at one second, so the 50 bits are
    // counted from the moment of the second send.
    Nanos start = sched.Now();
    RunUntil(start + Bits(kRate, 50));
    b.active = true;
    RunUntil(start + simcore::kNanosPerSecond);
    EXPECT_EQ(b.Count(Heard::RxFrame), 0u);
    EXPECT_EQ(a.Count(Heard::RxFrame), 2u);
}

// The scheduler outlives the bus here. The inner scope destroys the nodes first and then the bus,
// at 30 bits of 8 us each, 240 us into the frame.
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
    // An event left behind would call into the destroyed bus when the clock advances below.
    EXPECT_EQ(sched.Pending(), 0u);
    sched.AdvanceTo(simcore::kNanosPerSecond);
}

}  // namespace
