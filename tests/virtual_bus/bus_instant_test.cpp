// The bus at the instant a frame ends, where it goes idle without an event of
// its own when it can, and with more nodes than its per-frame lists keep in
// place: the order of what nodes, observers and other events see.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_node.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame_bits.h"

namespace {

using simcore::Nanos;
using simcore::Scheduler;
using vbus::BuildFrameBits;
using vbus::Bus;
using vbus::Frame;
using vbus::Node;
using vbus::TxResult;
using vbustest::Bits;
using vbustest::FrameLog;
using vbustest::Heard;
using vbustest::MakeFrame;
using vbustest::TestNode;

struct BusInstant : ::testing::Test {
    static constexpr std::uint32_t kRate = 125000;
    Scheduler sched;
    Bus bus{sched, kRate};
    FrameLog log{bus};
    void RunUntil(Nanos t) { sched.AdvanceTo(t); }
};

// 0x123 standard, 2 bytes: 63 bits and 2 stuff bits (worked out apart from the bus code).
const Frame kStd2 = MakeFrame(0x123, false, {0xAB, 0xCD});
constexpr unsigned kStd2Bits = 65;

// A sender that offers its next frame as soon as one went out.
class BackToBackSender : public TestNode {
public:
    BackToBackSender(Bus& bus, unsigned frames) : TestNode(bus, "sender"), left_(frames) {}
    void OnTxEnd(Nanos when, const vbus::TxReport& report) override
    {
        TestNode::OnTxEnd(when, report);
        if (report.result == TxResult::Success && --left_ > 0) {
            Send(kStd2);
        }
    }

private:
    unsigned left_;
};

TEST_F(BusInstant, AFrameTakesThreeEventsWhenNothingElseIsDueAtItsEnd)
{
    // The bit after the control field, the ACK slot and the end of the frame,
    // where the bus goes idle and arbitrates the next frame without events of
    // their own; only the first frame's arbitration is an event.
    constexpr unsigned kFrames = 50;
    BackToBackSender tx(bus, kFrames);
    TestNode rx(bus, "rx");
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), kFrames);
    EXPECT_EQ(log.frames.back().when, Bits(kRate, kFrames * kStd2Bits));
    EXPECT_EQ(sched.EventsRun(), 3u * kFrames + 1u);
}

// The arbitration at the instant a frame ends comes after whatever else is
// due then: a node that offers its frame in an event of that instant takes
// part in it, though its event was scheduled after the bus went idle.
TEST_F(BusInstant, AFrameOfferedAtTheInstantTheBusGoesIdleTakesPartInItsArbitration)
{
    BackToBackSender tx(bus, 2);  // its second frame waits from the first one's end on
    TestNode late(bus, "late");
    const Frame urgent = MakeFrame(0x001, false, {0x01});
    struct Offerer : vbus::FrameObserver {
        Scheduler& sched;
        TestNode& node;
        const Frame& frame;
        Offerer(Scheduler& s, TestNode& n, const Frame& f) : sched(s), node(n), frame(f) {}
        void OnBusFrame(Nanos, const Frame&) override
        {
            if (!node.HasPending() && node.Count(Heard::TxEnd) == 0) {
                sched.At(sched.Now(), [this] { node.Send(frame); });
            }
        }
    } offerer(sched, late, urgent);
    bus.AddObserver(offerer);
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    bus.RemoveObserver(offerer);
    ASSERT_EQ(log.frames.size(), 3u);
    EXPECT_EQ(log.frames[1].frame, urgent);
    EXPECT_EQ(log.frames[2].frame, kStd2);
    const Nanos firstEnd = Bits(kRate, kStd2Bits);
    ASSERT_EQ(late.Count(Heard::TxStart), 1u);
    EXPECT_EQ(late.Of(Heard::TxStart).front().when, firstEnd);
}

// Whatever is due at the instant a frame ends sees the bus as it did when
// the bus went idle in an event of its own: events scheduled for that instant
// before the frame's end find it busy, those scheduled by its callbacks idle.
TEST_F(BusInstant, EventsAtTheInstantAFrameEndsSeeTheBusGoIdleInTheirOrder)
{
    TestNode tx(bus, "tx");
    TestNode rx(bus, "rx");
    const vbus::FrameBits fb = BuildFrameBits(kStd2);
    const Nanos end = Bits(kRate, fb.totalBits);
    std::vector<std::pair<char, bool>> seen;  // who, bus busy
    // Scheduled after the frame's end event was (past the ACK slot), for the same instant.
    sched.At(bus.BitsToNanos(fb.WireBitsThroughAckSlot()) + 1,
             [&] { sched.At(end, [&] { seen.emplace_back('a', bus.Busy()); }); });
    // Scheduled by an observer while the frame ends.
    struct Watcher : vbus::FrameObserver {
        Scheduler& sched;
        Bus& bus;
        std::vector<std::pair<char, bool>>& seen;
        Watcher(Scheduler& s, Bus& b, std::vector<std::pair<char, bool>>& v) : sched(s), bus(b), seen(v) {}
        void OnBusFrame(Nanos, const Frame&) override
        {
            seen.emplace_back('o', bus.Busy());
            sched.At(sched.Now(), [this] { seen.emplace_back('c', bus.Busy()); });
        }
    } watcher(sched, bus, seen);
    bus.AddObserver(watcher);
    tx.Send(kStd2);
    RunUntil(end);
    bus.RemoveObserver(watcher);
    const std::vector<std::pair<char, bool>> want = {{'o', true}, {'a', true}, {'c', false}};
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(bus.Busy());
    EXPECT_EQ(bus.IdleSince(), end);
}

// A node that takes another off the bus when its frame has gone out.
class DetachingSender : public TestNode {
public:
    DetachingSender(Bus& bus, Node& other) : TestNode(bus, "tx"), bus_(bus), other_(other) {}
    void OnTxEnd(Nanos when, const vbus::TxReport& report) override
    {
        TestNode::OnTxEnd(when, report);
        bus_.Detach(other_);
    }

private:
    Bus& bus_;
    Node& other_;
};

TEST_F(BusInstant, AReceiverTakenOffTheBusAsTheFrameEndsDoesNotGetIt)
{
    TestNode rx(bus, "rx");
    TestNode other(bus, "other");
    DetachingSender tx(bus, rx);
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    EXPECT_EQ(tx.CountTx(TxResult::Success), 1u);
    EXPECT_EQ(rx.Count(Heard::RxStart), 1u);
    EXPECT_EQ(rx.Count(Heard::RxFrame), 0u);
    EXPECT_EQ(other.Count(Heard::RxFrame), 1u);
}

// An observer that takes another off the bus when it hears a frame.
struct RemovingObserver : vbus::FrameObserver {
    Bus& bus;
    vbus::FrameObserver& other;
    RemovingObserver(Bus& b, vbus::FrameObserver& o) : bus(b), other(o) {}
    void OnBusFrame(Nanos, const Frame&) override { bus.RemoveObserver(other); }
};

TEST_F(BusInstant, AnObserverRemovedAsAFrameEndsDoesNotHearIt)
{
    TestNode tx(bus, "tx"), rx(bus, "rx");
    FrameLog later(bus);  // after the one that removes it
    RemovingObserver remover(bus, later);
    bus.RemoveObserver(later);
    bus.AddObserver(remover);
    bus.AddObserver(later);
    tx.Send(kStd2);
    RunUntil(simcore::kNanosPerSecond);
    bus.RemoveObserver(remover);
    EXPECT_EQ(log.frames.size(), 1u);
    EXPECT_TRUE(later.frames.empty());
}

// More senders than the bus keeps its per-frame lists of nodes for in place.
TEST_F(BusInstant, TwelveSendersGoInPriorityOrder)
{
    constexpr unsigned kSenders = 12;
    std::vector<std::unique_ptr<TestNode>> senders;
    for (unsigned i = 0; i < kSenders; ++i) {
        senders.push_back(std::make_unique<TestNode>(bus, "s" + std::to_string(i)));
    }
    TestNode ack(bus, "ack");
    // Identifiers in an order unlike the nodes': node i sends 0x40 + (5 i mod 12).
    for (unsigned i = 0; i < kSenders; ++i) {
        const std::uint8_t rank = static_cast<std::uint8_t>(5 * i % kSenders);
        senders[i]->Send(MakeFrame(0x40u + rank, false, {rank}));
    }
    RunUntil(simcore::kNanosPerSecond);
    ASSERT_EQ(log.frames.size(), kSenders);
    for (unsigned k = 0; k < kSenders; ++k) {
        EXPECT_EQ(log.frames[k].frame.id, 0x40u + k) << k;
    }
    for (unsigned i = 0; i < kSenders; ++i) {
        // A sender loses once to every frame sent before its own.
        EXPECT_EQ(senders[i]->CountTx(TxResult::ArbitrationLost), 5 * i % kSenders) << i;
        EXPECT_EQ(senders[i]->CountTx(TxResult::Success), 1u) << i;
        EXPECT_EQ(senders[i]->Count(Heard::RxFrame), kSenders - 1) << i;
    }
    EXPECT_EQ(ack.Count(Heard::RxFrame), kSenders);
}

}  // namespace
