// Interrupt service and ring buffers against the virtual board: ring sizes,
// filling and draining, allocation, and the status and overrun flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "ring_helpers.h"

namespace {

using namespace drvtest;
using iotrace::Access;
namespace canreg = vboard::canreg;
namespace pcb = vboard::pcb;

// ---------------------------------------------------------------------------
// Ring sizes.

class RxRingSize : public DriverTest, public ::testing::WithParamInterface<std::uint16_t> {};

// A ring of n slots keeps n - 1 frames, because one slot stays empty to tell a full ring from an
// empty one. The test delivers n + 2 frames, so three are dropped at each size. With 3 slots,
// frames 0 to 4 arrive, 0 and 1 are kept, and 2, 3 and 4 only set rxOverrun. The newest frames are
// lost, not the oldest.
TEST_P(RxRingSize, HoldsOneFrameLessThanItsSlots)
{
    const std::uint16_t slots = GetParam();
    MakeBoard(Config());
    SetupQueued(kIerRx, slots, 0);
    // Delivery is paced so that the routine serves each frame before the next one comes. The
    // losses counted below are then due to the ring alone and not to a controller that filled up.
    DeliverPaced(*this, board(), 0, slots + 2u);
    EXPECT_EQ(CAN_RxPending(), slots - 1);
    EXPECT_EQ(CanState.rxOverrun, 1);
    EXPECT_FALSE(ControllerHoldsAFrame(board())) << "a dropped frame is still read out and released";
    EXPECT_EQ(RingInvariantBroken(), "");
    CanResult last = CAN_OK;
    const std::vector<ReadResult> got = ReadAll(&last);
    // Reading has to end because the ring is empty. The size is asserted before the loop, which
    // relates each index to a frame number.
    EXPECT_EQ(last, CAN_ERR_RX_QUEUE_EMPTY);
    ASSERT_EQ(got.size(), slots - 1u);
    for (unsigned i = 0; i < got.size(); ++i) {
        EXPECT_EQ(AsFrame(got[i]), Numbered(i)) << "frame " << i;
    }
    EXPECT_EQ(CanState.rxOverrun, 1) << "only CAN_ResetOverrun clears it";
}

// One slot is the edge case: such a ring can hold nothing, so CAN_RxPending stays 0 and all three
// delivered frames are dropped.
INSTANTIATE_TEST_SUITE_P(Slots, RxRingSize, ::testing::Values(1, 2, 3, 7));

// Two frames per round fill the 3-slot ring exactly, and reading empties it again. Each round
// moves the indices on by 2 modulo 3, so they start at 0, 2, 1, 0 and 2, and a wrap falls at
// different places within a round. No frame may be dropped on the way.
TEST_F(DriverTest, RxRingKeepsWorkingAfterWrappingAround)
{
    MakeBoard(Config());
    SetupQueued(kIerRx, 3, 0);
    std::vector<unsigned> seen;
    for (unsigned round = 0; round < 5; ++round) {
        DeliverPaced(*this, board(), round * 2, 2);
        ASSERT_EQ(RingInvariantBroken(), "");
        for (const ReadResult& r : ReadAll()) {
            seen.push_back(NumberOf(AsFrame(r)));
        }
    }
    // Round r delivers frames 2r and 2r + 1, so five rounds give 0 to 9 without a gap or a repeat.
    std::vector<unsigned> expected(10);
    for (unsigned i = 0; i < expected.size(); ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(CanState.rxOverrun, 0);
}

// With one slot the ring is empty and full at once. Frame 0 is accepted only because the
// transmitter is idle and takes it directly. With no peer to acknowledge it, it stays in flight,
// so each later write needs a slot and is refused. Both indices stay at 0.
TEST_F(DriverTest, OneSlotTxRingRefusesEveryWriteWhileAFrameIsInFlight)
{
    MakeBoard(Config(vboard::PeerKind::None));
    SetupQueued(kIerTx, 0, 1);
    EXPECT_EQ(Write(Numbered(0)), CAN_OK);
    EXPECT_EQ(CanState.txIdle, 0);
    for (unsigned i = 1; i <= 3; ++i) {
        EXPECT_EQ(Write(Numbered(i)), CAN_ERR_TX_QUEUE_FULL) << "write " << i;
    }
    EXPECT_EQ(CanState.txQueueFull, 1);
    EXPECT_EQ(CanState.txHead, 0);
    EXPECT_EQ(CanState.txTail, 0);
}

class TxRingFill : public DriverTest, public ::testing::WithParamInterface<std::uint16_t> {};

// Nobody acknowledges: the first frame stays in the controller, the ring fills.
TEST_P(TxRingFill, FirstFrameToTheControllerThenSlotsMinusOneQueued)
{
    const std::uint16_t slots = GetParam();
    MakeTracedBoard(Config(vboard::PeerKind::None));
    SetupQueued(kIerTx, 0, slots);
    // The mark is set after the setup, so the trace holds only what the writes themselves do.
    const std::size_t mark = Traced().Mark();
    ASSERT_EQ(Write(Numbered(0)), CAN_OK);
    const std::vector<Access> first = Traced().TraceSince(mark);
    // The write of 0x01 to port 1 serves as the sign that a frame was handed to the controller. It
    // is counted again after the ring is full, to show that queued frames cause no further one.
    EXPECT_NE(std::find(first.begin(), first.end(), Access{"W8", 1, 0x01}), first.end());
    // Frames 1 to slots - 1 go into slots 0 to slots - 2. With 2 slots that is a single frame in
    // slot 0, which leaves the head at 1 and the tail at 0. One more step of the head would meet
    // the tail, so the next write is refused.
    for (unsigned i = 1; i < slots; ++i) {
        ASSERT_EQ(Write(Numbered(i)), CAN_OK) << "write " << i;
    }
    EXPECT_EQ(CanState.txQueueFull, 0);
    EXPECT_EQ(Write(Numbered(slots)), CAN_ERR_TX_QUEUE_FULL);
    EXPECT_EQ(CanState.txQueueFull, 1);
    EXPECT_EQ(CanState.txHead, slots - 1);
    EXPECT_EQ(CanState.txTail, 0);
    EXPECT_EQ(RingInvariantBroken(), "");
    // Only the first write went to the controller.
    const std::vector<Access> all = Traced().TraceSince(mark);
    EXPECT_EQ(std::count(all.begin(), all.end(), Access{"W8", 1, 0x01}), 1);
    // The queued frames are in their slots in order.
    for (unsigned i = 1; i < slots; i += slots / 7 + 1) {
        EXPECT_EQ(CanState.txQueue[i - 1].bytes[0] & 0x80, Numbered(i).extended ? 0x80 : 0) << "slot " << i - 1;
        // The first data byte follows the format byte and the identifier, which takes four bytes
        // in an extended frame and two in a standard one. It is compared with the low byte of the
        // frame number, so frame 287 is expected to show 31.
        const unsigned header = Numbered(i).extended ? 5 : 3;
        EXPECT_EQ(CanState.txQueue[i - 1].bytes[header], static_cast<std::uint8_t>(i)) << "slot " << i - 1;
    }
}

// 2 is the smallest ring that can queue a frame, and 3120 is the largest size CAN_AllocQueue
// accepts.
INSTANTIATE_TEST_SUITE_P(Slots, TxRingFill, ::testing::Values(2, 1000, 3120));

// Frame 0 goes straight to the controller and the other 59 wait in the ring. Each transmit
// interrupt makes the routine send the next one, and the interrupt after the last frame finds the
// ring empty and sets txIdle. That makes 60 interrupts for 60 frames.
TEST_F(DriverTest, TxRingDrainsInOrderWithOneTransmitInterruptPerFrame)
{
    MakeBoard(Config());
    PeerNode& collector = AddPeer();
    SetupQueued(kIerTx, 0, kRingSlots);
    unsigned transmitInterrupts = 0;
    userirq::SetProbe([&](std::uint8_t flags) { transmitInterrupts += (flags & canreg::kIrTi) ? 1 : 0; });
    constexpr unsigned kFrames = 60;
    for (unsigned i = 0; i < kFrames; ++i) {
        ASSERT_EQ(Write(Numbered(i)), CAN_OK) << "write " << i;
    }
    EXPECT_EQ(CanState.txIdle, 0);
    // Both conditions are needed, as the collector can have the last frame before the routine has
    // served its transmit interrupt. The extra millisecond afterwards gives a surplus frame or
    // interrupt time to show.
    ASSERT_TRUE(
        RunUntil([&] { return collector.received.size() == kFrames && CanState.txIdle == 1; }, 100 * kNanosPerMilli));
    board().RunFor(kNanosPerMilli);
    ASSERT_EQ(collector.received.size(), kFrames);
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(collector.received[i].frame, Numbered(i))
            << "frame " << i << ": " << Describe(collector.received[i].frame);
    }
    EXPECT_EQ(transmitInterrupts, kFrames);
    EXPECT_EQ(CanState.txHead, CanState.txTail);
    EXPECT_EQ(CanState.txIdle, 1);
    // Idle again: the next write goes straight to the controller.
    ASSERT_EQ(Write(Numbered(kFrames)), CAN_OK);
    EXPECT_EQ(CanState.txIdle, 0);
    EXPECT_EQ(CanState.txHead, CanState.txTail);
}

// A burst with nobody reading: the ring keeps the first 999 frames.
TEST_F(DriverTest, RxBurstWithoutReaderKeepsTheFirstFramesInOrder)
{
    MakeBoard(Config());
    PeerNode& sender = AddPeer();
    SetupQueued(kIerRx, kRingSlots, 0);
    constexpr unsigned kFrames = 1500;
    for (unsigned i = 0; i < kFrames; ++i) {
        sender.Send(Numbered(i));
    }
    ASSERT_TRUE(RunUntil([&] { return sender.Idle(); }, 2 * kNanosPerSecond, kNanosPerMilli));
    board().RunFor(kNanosPerMilli);
    ASSERT_EQ(sender.sent.size(), kFrames);
    // Of the 1500 frames the ring keeps 0 to 998, and the other 501 are dropped.
    EXPECT_EQ(CAN_RxPending(), kRingSlots - 1);
    EXPECT_EQ(CanState.rxOverrun, 1);
    std::uint8_t status = 0;
    std::uint8_t flags = 0;
    CAN_ReadStatus(&status, &flags);
    EXPECT_EQ(flags, 2);
    EXPECT_EQ(status & canreg::kSrDos, 0) << "the routine kept up with the bus";
    const std::vector<ReadResult> got = ReadAll();
    ASSERT_EQ(got.size(), kRingSlots - 1u);
    for (unsigned i = 0; i < got.size(); ++i) {
        ASSERT_EQ(AsFrame(got[i]), Numbered(i)) << "frame " << i;
        // Stamped when the routine took it, shortly after its end on the bus;
        // a tick due inside the routine shows one millisecond late.
        const std::uint64_t arrived = sender.sent[i].when / kNanosPerMicro;
        // Example of the late tick: a frame ends at 11990 us and is stamped at 12003, while the
        // millisecond count still says 11. The stamp reads 11003, and adding 1000 brings it into
        // the window. The 1000 is added to the stamp and not taken from the unsigned arrival time,
        // which would wrap for a frame in the first millisecond.
        const std::uint64_t stamp = got[i].StampUs();
        const bool prompt = stamp >= arrived && stamp <= arrived + 100;
        const bool tickPending = stamp + 1000 >= arrived && stamp + 1000 <= arrived + 100;
        EXPECT_TRUE(prompt || tickPending) << "frame " << i << " ended at " << arrived << " us, stamped " << stamp;
    }
}

// The cost of a received frame in service calls, which is what a saturated
// bus costs the host: INT0 masked, the interrupt register, the 13 bytes of
// the frame image, the buffer released, the timestamp (the counter's two
// halves with interrupts saved and restored, and timer 2), the interrupt
// register again, EOI and INT0 unmasked.
TEST_F(DriverTest, TheReceiveRoutineTakesAFrameIn24ServiceCalls)
{
    MakeBoard(Config());
    PeerNode& sender = AddPeer();
    SetupQueued(kIerRx, kRingSlots, 0);
    constexpr unsigned kFrames = 200;
    // The sum is 1 + 1 + 13 + 1 for mask, interrupt register, image and release, 5 for the
    // timestamp, and 1 + 1 + 1 for the second look at the register, EOI and unmask.
    constexpr std::uint64_t kCallsPerFrame = 24;
    const std::uint64_t before = board().ServiceCalls();
    for (unsigned i = 0; i < kFrames; ++i) {
        sender.Send(Numbered(i));
    }
    ASSERT_TRUE(RunUntil([&] { return sender.Idle(); }, kNanosPerSecond, kNanosPerMilli));
    board().RunFor(kNanosPerMilli);
    // The count is taken before CAN_RxPending is called, so that only the routine's work is in it.
    const std::uint64_t calls = board().ServiceCalls() - before;
    ASSERT_EQ(CAN_RxPending(), kFrames);
    EXPECT_EQ(calls, kFrames * kCallsPerFrame);
}

// ---------------------------------------------------------------------------
// Allocation.

TEST_F(DriverTest, AllocQueueRefusesZeroAndOversizedRingsAndKeepsTheOldOne)
{
    MakeBoard(Config());
    SetupQueued(kIerRx, 5, 0);
    DeliverPaced(*this, board(), 0, 2);
    CanQueueSlot* const ring = CanState.rxQueue;
    // The sizes are zero, one above the limit of 3120, and the largest 16-bit value. A refusal
    // must come before the old ring is touched, so its block, capacity and waiting frames are all
    // checked afterwards.
    for (std::uint16_t slots : {std::uint16_t{0}, std::uint16_t{3121}, std::uint16_t{0xFFFF}}) {
        EXPECT_EQ(CAN_AllocQueue(kDirRx, slots), CAN_ERR_QUEUE_ALLOC) << slots;
        EXPECT_EQ(CAN_AllocQueue(kDirTx, slots), CAN_ERR_QUEUE_ALLOC) << slots;
    }
    EXPECT_EQ(CanState.rxCapacity, 5);
    EXPECT_EQ(CanState.rxQueue, ring);
    EXPECT_EQ(CanState.txCapacity, 0);
    EXPECT_EQ(CAN_RxPending(), 2);
    const std::vector<ReadResult> got = ReadAll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(AsFrame(got[1]), Numbered(1));

    EXPECT_EQ(CAN_AllocQueue(kDirTx, 3120), CAN_OK);
    EXPECT_EQ(CanState.txCapacity, 3120);
    EXPECT_EQ(CAN_AllocQueue(kDirRx, 3120), CAN_OK);
    EXPECT_EQ(CanState.rxCapacity, 3120);
}

TEST_F(DriverTest, AllocQueueReplacesARingAndForgetsItsFrames)
{
    MakeBoard(Config());
    SetupQueued(kIerRx, 5, 0);
    DeliverPaced(*this, board(), 0, 3);
    // These three are set by hand to values a reset would change. Replacing the receive ring
    // clears its indices and count, but must leave the overrun flag and the transmit state alone.
    CanState.rxOverrun = 1;
    CanState.txIdle = 0;
    CanState.txQueueFull = 1;
    ASSERT_EQ(CAN_AllocQueue(kDirRx, 4), CAN_OK);
    EXPECT_EQ(CanState.rxCapacity, 4);
    EXPECT_EQ(CanState.rxHead, 0);
    EXPECT_EQ(CanState.rxTail, 0);
    EXPECT_EQ(CAN_RxPending(), 0);
    EXPECT_EQ(CanState.rxOverrun, 1);
    EXPECT_EQ(CanState.txIdle, 0);
    EXPECT_EQ(CanState.txQueueFull, 1);
    DeliverPaced(*this, board(), 10, 1);
    const std::vector<ReadResult> got = ReadAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(AsFrame(got[0]), Numbered(10));
}

// ---------------------------------------------------------------------------
// Status and overrun flags.

struct OverrunCase {
    const char* name;
    bool rxOverrunEvent;
    bool txFullEvent;
    // Expected flags byte: bit 0 for a refused write on a full TX ring, bit 1 for a receive
    // overrun, so both together give 3.
    std::uint8_t flags;
};

class OverrunFlags : public DriverTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(OverrunFlags, ReportReceiveOverrunAndFullTxRing)
{
    const OverrunCase& c = GetParam();
    MakeTracedBoard(Config(vboard::PeerKind::None));
    // One-slot rings hold nothing, so a single received frame is already an overrun. The first
    // write goes to the idle controller and the second is refused.
    SetupQueued(kIerBoth, 1, 1);
    if (c.rxOverrunEvent) {
        DeliverPaced(*this, board(), 0, 1);
    }
    if (c.txFullEvent) {
        ASSERT_EQ(Write(Numbered(1)), CAN_OK);
        ASSERT_EQ(Write(Numbered(2)), CAN_ERR_TX_QUEUE_FULL);
    }
    // 0xEE matches none of the expected flag values, so an output left unwritten would be noticed.
    std::uint8_t status = 0xEE;
    std::uint8_t flags = 0xEE;
    const std::size_t mark = Traced().Mark();
    CAN_ReadStatus(&status, &flags);
    const std::vector<Access> during = Traced().TraceSince(mark);
    // Exactly one access is allowed, the read of the status register; the flags come from the
    // driver's own state.
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].port, canreg::kSr);
    EXPECT_EQ(status, during[0].value);
    EXPECT_EQ(flags, c.flags);
    CAN_ReadStatus(&status, &flags);
    EXPECT_EQ(flags, c.flags) << "reading does not clear the flags";
    CAN_ResetOverrun();
    CAN_ReadStatus(&status, &flags);
    EXPECT_EQ(flags, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverrunFlags,
                         ::testing::Values(OverrunCase{"None", false, false, 0},
                                           OverrunCase{"RxOverrunAlone", true, false, 2},
                                           OverrunCase{"TxRingFullAlone", false, true, 1},
                                           OverrunCase{"Both", true, true, 3}),
                         [](const auto& p) { return std::string(p.param.name); });

// The flushes are in flush_test.cpp.

}  // namespace
