// Interrupt service and ring buffers against the virtual board: ring sizes
// and overruns, filling and draining, flushes, installation of the routine,
// the order of its steps, and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using namespace drvtest;
using iotrace::Access;
namespace canreg = vboard::canreg;
namespace pcb = vboard::pcb;

std::vector<Access> PcbWrites(const std::vector<Access>& trace)
{
    std::vector<Access> out;
    for (const Access& a : trace) {
        if (a.kind == "W16" && (a.port == pcb::kEoi || a.port == pcb::kInt0Control)) {
            out.push_back(a);
        }
    }
    return out;
}

bool ControllerHoldsAFrame(vboard::Board& b)
{
    return (b.Can().Read(canreg::kSr) & canreg::kSrRbs) != 0;
}

// Delivers frames Numbered(first..first+n-1), each after the routine has served the one before.
void DeliverPaced(DriverTest& t, vboard::Board& b, unsigned first, unsigned n)
{
    (void)t;
    for (unsigned i = first; i < first + n; ++i) {
        b.Can().OnRxFrame(b.Now(), Numbered(i));
        b.RunFor(0);
        b.RunFor(100 * kNanosPerMicro);
    }
}

// ---------------------------------------------------------------------------
// Ring sizes.

class RxRingSize : public DriverTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(RxRingSize, HoldsOneFrameLessThanItsSlots)
{
    const std::uint16_t slots = GetParam();
    MakeBoard(Config());
    SetupQueued(kIerRx, slots, 0);
    DeliverPaced(*this, board(), 0, slots + 2u);
    EXPECT_EQ(CAN_RxPending(), slots - 1);
    EXPECT_EQ(rxOverrun, 1);
    EXPECT_FALSE(ControllerHoldsAFrame(board())) << "a dropped frame is still read out and released";
    EXPECT_EQ(RingInvariantBroken(), "");
    CanResult last = CAN_OK;
    const std::vector<ReadResult> got = ReadAll(&last);
    EXPECT_EQ(last, CAN_ERR_RX_QUEUE_EMPTY);
    ASSERT_EQ(got.size(), slots - 1u);
    for (unsigned i = 0; i < got.size(); ++i) {
        EXPECT_EQ(AsFrame(got[i]), Numbered(i)) << "frame " << i;
    }
    EXPECT_EQ(rxOverrun, 1) << "only CAN_ResetOverrun clears it";
}

INSTANTIATE_TEST_SUITE_P(Slots, RxRingSize, ::testing::Values(1, 2, 3, 7));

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
    std::vector<unsigned> expected(10);
    for (unsigned i = 0; i < expected.size(); ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(rxOverrun, 0);
}

TEST_F(DriverTest, OneSlotTxRingRefusesEveryWriteWhileAFrameIsInFlight)
{
    MakeBoard(Config(vboard::PeerKind::None));
    SetupQueued(kIerTx, 0, 1);
    EXPECT_EQ(Write(Numbered(0)), CAN_OK);
    EXPECT_EQ(txIdle, 0);
    for (unsigned i = 1; i <= 3; ++i) {
        EXPECT_EQ(Write(Numbered(i)), CAN_ERR_TX_QUEUE_FULL) << "write " << i;
    }
    EXPECT_EQ(txQueueFull, 1);
    EXPECT_EQ(txHead, 0);
    EXPECT_EQ(txTail, 0);
}

class TxRingFill : public DriverTest, public ::testing::WithParamInterface<std::uint16_t> {};

// Nobody acknowledges: the first frame stays in the controller, the ring fills.
TEST_P(TxRingFill, FirstFrameToTheControllerThenSlotsMinusOneQueued)
{
    const std::uint16_t slots = GetParam();
    MakeTracedBoard(Config(vboard::PeerKind::None));
    SetupQueued(kIerTx, 0, slots);
    const std::size_t mark = Traced().Mark();
    ASSERT_EQ(Write(Numbered(0)), CAN_OK);
    const std::vector<Access> first = Traced().TraceSince(mark);
    EXPECT_NE(std::find(first.begin(), first.end(), Access{"W8", 1, 0x01}), first.end());
    for (unsigned i = 1; i < slots; ++i) {
        ASSERT_EQ(Write(Numbered(i)), CAN_OK) << "write " << i;
    }
    EXPECT_EQ(txQueueFull, 0);
    EXPECT_EQ(Write(Numbered(slots)), CAN_ERR_TX_QUEUE_FULL);
    EXPECT_EQ(txQueueFull, 1);
    EXPECT_EQ(txHead, slots - 1);
    EXPECT_EQ(txTail, 0);
    EXPECT_EQ(RingInvariantBroken(), "");
    // Only the first write went to the controller.
    const std::vector<Access> all = Traced().TraceSince(mark);
    EXPECT_EQ(std::count(all.begin(), all.end(), Access{"W8", 1, 0x01}), 1);
    // The queued frames are in their slots in order.
    for (unsigned i = 1; i < slots; i += slots / 7 + 1) {
        EXPECT_EQ(txQueue[i - 1].bytes[0] & 0x80, Numbered(i).extended ? 0x80 : 0) << "slot " << i - 1;
        const unsigned header = Numbered(i).extended ? 5 : 3;
        EXPECT_EQ(txQueue[i - 1].bytes[header], static_cast<std::uint8_t>(i)) << "slot " << i - 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, TxRingFill, ::testing::Values(2, 1000, 3120));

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
    EXPECT_EQ(txIdle, 0);
    ASSERT_TRUE(RunUntil([&] { return collector.received.size() == kFrames && txIdle == 1; }, 100 * kNanosPerMilli));
    board().RunFor(kNanosPerMilli);
    ASSERT_EQ(collector.received.size(), kFrames);
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(collector.received[i].frame, Numbered(i)) << "frame " << i << ": "
                                                            << Describe(collector.received[i].frame);
    }
    EXPECT_EQ(transmitInterrupts, kFrames);
    EXPECT_EQ(txHead, txTail);
    EXPECT_EQ(txIdle, 1);
    // Idle again: the next write goes straight to the controller.
    ASSERT_EQ(Write(Numbered(kFrames)), CAN_OK);
    EXPECT_EQ(txIdle, 0);
    EXPECT_EQ(txHead, txTail);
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
    EXPECT_EQ(CAN_RxPending(), kRingSlots - 1);
    EXPECT_EQ(rxOverrun, 1);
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
    constexpr std::uint64_t kCallsPerFrame = 24;
    const std::uint64_t before = board().ServiceCalls();
    for (unsigned i = 0; i < kFrames; ++i) {
        sender.Send(Numbered(i));
    }
    ASSERT_TRUE(RunUntil([&] { return sender.Idle(); }, kNanosPerSecond, kNanosPerMilli));
    board().RunFor(kNanosPerMilli);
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
    CanQueueSlot* const ring = rxQueue;
    for (std::uint16_t slots : {std::uint16_t{0}, std::uint16_t{3121}, std::uint16_t{0xFFFF}}) {
        EXPECT_EQ(CAN_AllocQueue(kDirRx, slots), CAN_ERR_QUEUE_ALLOC) << slots;
        EXPECT_EQ(CAN_AllocQueue(kDirTx, slots), CAN_ERR_QUEUE_ALLOC) << slots;
    }
    EXPECT_EQ(rxCapacity, 5);
    EXPECT_EQ(rxQueue, ring);
    EXPECT_EQ(txCapacity, 0);
    EXPECT_EQ(CAN_RxPending(), 2);
    const std::vector<ReadResult> got = ReadAll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(AsFrame(got[1]), Numbered(1));

    EXPECT_EQ(CAN_AllocQueue(kDirTx, 3120), CAN_OK);
    EXPECT_EQ(txCapacity, 3120);
    EXPECT_EQ(CAN_AllocQueue(kDirRx, 3120), CAN_OK);
    EXPECT_EQ(rxCapacity, 3120);
}

TEST_F(DriverTest, AllocQueueReplacesARingAndForgetsItsFrames)
{
    MakeBoard(Config());
    SetupQueued(kIerRx, 5, 0);
    DeliverPaced(*this, board(), 0, 3);
    rxOverrun = 1;
    txIdle = 0;
    txQueueFull = 1;
    ASSERT_EQ(CAN_AllocQueue(kDirRx, 4), CAN_OK);
    EXPECT_EQ(rxCapacity, 4);
    EXPECT_EQ(rxHead, 0);
    EXPECT_EQ(rxTail, 0);
    EXPECT_EQ(CAN_RxPending(), 0);
    EXPECT_EQ(rxOverrun, 1);
    EXPECT_EQ(txIdle, 0);
    EXPECT_EQ(txQueueFull, 1);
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
    std::uint8_t flags;
};

class OverrunFlags : public DriverTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(OverrunFlags, ReportReceiveOverrunAndFullTxRing)
{
    const OverrunCase& c = GetParam();
    MakeTracedBoard(Config(vboard::PeerKind::None));
    SetupQueued(kIerBoth, 1, 1);
    if (c.rxOverrunEvent) {
        DeliverPaced(*this, board(), 0, 1);
    }
    if (c.txFullEvent) {
        ASSERT_EQ(Write(Numbered(1)), CAN_OK);
        ASSERT_EQ(Write(Numbered(2)), CAN_ERR_TX_QUEUE_FULL);
    }
    std::uint8_t status = 0xEE;
    std::uint8_t flags = 0xEE;
    const std::size_t mark = Traced().Mark();
    CAN_ReadStatus(&status, &flags);
    const std::vector<Access> during = Traced().TraceSince(mark);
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

// ---------------------------------------------------------------------------
// Installation of the routine.

void OtherInt0Handler() {}

TEST_F(DriverTest, HookTwiceThenUnhookOnceRestoresTheOriginalVectorAndControl)
{
    MakeTracedBoard(Config());
    Setup(kIerRx);
    HwOutWord(pcb::kInt0Control, 0x001E);
    HwSetVector(HW_INT0_TYPE, OtherInt0Handler);
    std::size_t mark = Traced().Mark();
    CAN_HookInterrupt();
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), &CanIsr);
    EXPECT_EQ(board().Peripherals().Int0Control(), 0x0005);
    EXPECT_EQ(isrInstalled, 1);
    const std::vector<Access> hook = Traced().TraceSince(mark);
    ASSERT_EQ(hook.size(), 4u);
    EXPECT_EQ(hook[0], (Access{"R16", pcb::kInt0Control, 0x001E}));
    EXPECT_EQ(hook[1], (Access{"W16", pcb::kInt0Control, 0x000D}));
    EXPECT_EQ(hook[2], (Access{"W16", pcb::kEoi, 0x000C}));
    EXPECT_EQ(hook[3], (Access{"W16", pcb::kInt0Control, 0x0005}));

    mark = Traced().Mark();
    CAN_HookInterrupt();
    EXPECT_TRUE(Traced().TraceSince(mark).size() <= 1u) << "a second installation does nothing";
    CAN_UnhookInterrupt();
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), &OtherInt0Handler);
    EXPECT_EQ(board().Peripherals().Int0Control(), 0x001E);
    EXPECT_EQ(isrInstalled, 0);

    mark = Traced().Mark();
    CAN_UnhookInterrupt();
    EXPECT_TRUE(Traced().TraceSince(mark).empty()) << "removing when not installed does nothing";
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), &OtherInt0Handler);
}

TEST_F(DriverTest, WithoutAnRxRingTheRoutineLeavesTheFrameInTheController)
{
    MakeBoard(Config());
    SetupQueued(kIerRx, 0, 0);
    unsigned entries = 0;
    userirq::SetProbe([&](std::uint8_t flags) { entries += (flags & canreg::kIrRi) ? 1 : 0; });
    DeliverPaced(*this, board(), 0, 1);
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(ControllerHoldsAFrame(board()));
    EXPECT_EQ(CAN_RxPending(), 0);
    ReadResult r;
    ASSERT_EQ(Read(r), CAN_OK);  // polled
    EXPECT_EQ(AsFrame(r), Numbered(0));
}

// Receive step, transmit step, then the application hook and the detection
// hook, all with 0x03, and the end of interrupt last.
TEST_F(DriverTest, FlagsReceiveAndTransmitRunBothStepsThenBothHooks)
{
    MakeTracedBoard(Config());
    PeerNode& collector = AddPeer();
    SetupQueued(kIerBoth, 4, 4);
    HwIrqDisable();
    ASSERT_EQ(Write(Numbered(0)), CAN_OK);  // straight to the controller (enables interrupts again)
    HwIrqDisable();
    ASSERT_EQ(Write(Numbered(1)), CAN_OK);  // waits in the ring
    HwIrqDisable();
    // With interrupts off, the transmission completes and a frame arrives.
    board().RunFor(kNanosPerMilli);
    ASSERT_EQ(collector.received.size(), 1u);
    Deliver(Numbered(7));
    ASSERT_EQ(board().Can().Read(canreg::kIer), kIerBoth);
    std::vector<std::uint8_t> hookFlags;
    std::size_t hookAt = 0;
    std::uint16_t countAtHook = 0;
    std::uint16_t tailAtHook = 0;
    userirq::SetProbe([&](std::uint8_t flags) {
        hookFlags.push_back(flags);
        hookAt = Traced().Mark();
        countAtHook = rxCount;
        tailAtHook = txTail;
    });
    const std::size_t mark = Traced().Mark();
    HwIrqEnable();  // the routine runs here
    const std::vector<Access> all = Traced().Trace();
    ASSERT_EQ(hookFlags, (std::vector<std::uint8_t>{0x03}));
    EXPECT_EQ(countAtHook, 1) << "received frame stored before the hook";
    EXPECT_EQ(tailAtHook, 1) << "queued frame loaded before the hook";
    EXPECT_EQ(searchGotFrame, 0);
    EXPECT_EQ(searchBusError, 0);

    // In the routine: mask, interrupt register, receive (13 reads, release),
    // transmit (image, request), then after the hooks the end of interrupt.
    std::vector<Access> before(all.begin() + static_cast<std::ptrdiff_t>(mark),
                               all.begin() + static_cast<std::ptrdiff_t>(hookAt));
    std::vector<Access> after(all.begin() + static_cast<std::ptrdiff_t>(hookAt), all.end());
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(before[0], (Access{"W16", pcb::kInt0Control, 0x000D}));
    EXPECT_EQ(before[1].kind, "R8");
    EXPECT_EQ(before[1].port, canreg::kIr);
    const auto release = std::find(before.begin(), before.end(), Access{"W8", 1, 0x04});
    const auto request = std::find(before.begin(), before.end(), Access{"W8", 1, 0x01});
    ASSERT_NE(release, before.end());
    ASSERT_NE(request, before.end());
    EXPECT_LT(release - before.begin(), request - before.begin()) << "receive step before transmit step";
    EXPECT_EQ(std::count_if(before.begin(), release, [](const Access& a) { return a.kind == "R8" && a.port >= 16; }),
              13);
    EXPECT_TRUE(PcbWrites(before).size() == 1u) << "no end of interrupt before the hooks";
    EXPECT_EQ(PcbWrites(after), (std::vector<Access>{{"W16", pcb::kEoi, 0x000C},
                                                     {"W16", pcb::kInt0Control, 0x0005}}));

    ASSERT_TRUE(RunUntil([&] { return collector.received.size() == 2; }, 5 * kNanosPerMilli));
    EXPECT_EQ(collector.received[1].frame, Numbered(1));
    ReadResult r;
    ASSERT_EQ(Read(r), CAN_OK);
    EXPECT_EQ(AsFrame(r), Numbered(7));
}

TEST(SearchIrqHook, SetsAFlagOnlyForASingleEvent)
{
    struct Case {
        std::uint8_t flags;
        std::uint16_t gotFrame;
        std::uint16_t busError;
    };
    for (const Case& c : {Case{0x01, 1, 0}, Case{0x80, 0, 1}, Case{0x81, 0, 0}, Case{0x02, 0, 0},
                          Case{0x03, 0, 0}, Case{0x00, 0, 0}, Case{0x09, 0, 0}, Case{0x84, 0, 0}}) {
        searchGotFrame = 0;
        searchBusError = 0;
        CanSearchIrqHook(c.flags);
        EXPECT_EQ(searchGotFrame, c.gotFrame) << "flags " << unsigned{c.flags};
        EXPECT_EQ(searchBusError, c.busError) << "flags " << unsigned{c.flags};
    }
    searchGotFrame = 0;
    searchBusError = 0;
}

// ---------------------------------------------------------------------------
// Shutdown.

TEST_F(DriverTest, ShutdownWithoutRingsOrRoutineOnlyPulsesTheResetLine)
{
    MakeTracedBoard(Config());
    Setup(0);
    CAN_Led2On();
    rxCount = 4;
    txIdle = 0;
    rxHead = 2;
    txTail = 1;
    for (int round = 0; round < 2; ++round) {
        const std::size_t mark = Traced().Mark();
        CAN_Shutdown();
        for (const Access& a : Traced().TraceSince(mark)) {
            EXPECT_TRUE(a.port == pcb::kPioMode0 || a.port == pcb::kPioDirection0 || a.port == pcb::kPioData0)
                << "round " << round << ": " << a;
        }
        EXPECT_EQ(rxHead, 0);
        EXPECT_EQ(txTail, 0);
        EXPECT_EQ(rxCapacity, 0);
        EXPECT_EQ(txCapacity, 0);
        EXPECT_EQ(isrInstalled, 0);
        EXPECT_EQ(CAN_RxPending(), 4);
        EXPECT_EQ(txIdle, 0);
        EXPECT_EQ(board().Can().Read(canreg::kMod) & canreg::kModRm, canreg::kModRm) << "controller in reset";
        EXPECT_FALSE(board().Peripherals().PinLevel(pcb::kPinLed2)) << "LED 2 still lit";
    }
    rxCount = 0;
    txIdle = 1;
}

TEST_F(DriverTest, ShutdownRemovesTheRoutineBeforeReleasingTheRings)
{
    MakeTracedBoard(Config());
    HwSetVector(HW_INT0_TYPE, OtherInt0Handler);
    const std::uint16_t control = board().Peripherals().Int0Control();
    SetupQueued(kIerRx, 8, 8);
    DeliverPaced(*this, board(), 0, 3);
    ASSERT_EQ(CAN_RxPending(), 3);
    rxOverrun = 1;
    CAN_Shutdown();
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), &OtherInt0Handler);
    EXPECT_EQ(board().Peripherals().Int0Control(), control);
    EXPECT_EQ(isrInstalled, 0);
    EXPECT_EQ(rxCapacity, 0);
    EXPECT_EQ(txCapacity, 0);
    EXPECT_EQ(rxHead, 0);
    EXPECT_EQ(rxTail, 0);
    EXPECT_EQ(CAN_RxPending(), 3) << "the count of the released ring stays";
    EXPECT_EQ(rxOverrun, 1);
    EXPECT_EQ(board().Can().Read(canreg::kMod) & canreg::kModRm, canreg::kModRm);
    // A frame now reaches neither the routine nor a ring.
    Deliver(Numbered(9));
    board().RunFor(kNanosPerMilli);
    ReadResult r;
    EXPECT_EQ(Read(r), CAN_ERR_NO_FRAME);

    CAN_Shutdown();  // harmless again
    EXPECT_EQ(CAN_RxPending(), 3);
    ASSERT_EQ(CAN_Setup(0, kIerRx, kRate, 0, 0, 0, kAcceptAll), CAN_OK);
    EXPECT_EQ(CAN_RxPending(), 0);
}

TEST_F(DriverTest, RxPendingAfterShutdownClearedByAllocQueue)
{
    MakeBoard(Config());
    SetupQueued(kIerRx, 8, 0);
    DeliverPaced(*this, board(), 0, 2);
    CAN_Shutdown();
    EXPECT_EQ(CAN_RxPending(), 2);
    EXPECT_EQ(CAN_AllocQueue(kDirTx, 4), CAN_OK);
    EXPECT_EQ(CAN_RxPending(), 2) << "a TX ring does not touch rxCount";
    EXPECT_EQ(CAN_AllocQueue(kDirRx, 4), CAN_OK);
    EXPECT_EQ(CAN_RxPending(), 0);
}

TEST_F(DriverTest, SetupAfterAllocQueueForgetsTheRingsWithoutReleasingThem)
{
    MakeBoard(Config());
    PeerNode& echo = AddPeer(/*echo=*/true);
    SetupQueued(kIerBoth, 8, 8);
    DeliverPaced(*this, board(), 0, 2);
    CanQueueSlot* const rxBlock = rxQueue;
    CanQueueSlot* const txBlock = txQueue;
    CAN_UnhookInterrupt();
    ASSERT_EQ(CAN_Setup(0, 0, kRate, 0, 0, 0, kAcceptAll), CAN_OK);
    board().RunFor(200 * kNanosPerMicro);
    EXPECT_EQ(rxCapacity, 0);
    EXPECT_EQ(txCapacity, 0);
    EXPECT_EQ(rxHead, 0);
    EXPECT_EQ(rxTail, 0);
    EXPECT_EQ(txHead, 0);
    EXPECT_EQ(txTail, 0);
    EXPECT_EQ(CAN_RxPending(), 0);
    EXPECT_EQ(rxQueue, rxBlock) << "the pointers stay";
    EXPECT_EQ(txQueue, txBlock);
    // Both directions are polled now.
    ASSERT_EQ(Write(Numbered(5)), CAN_OK);
    ASSERT_EQ(echo.received.size(), 1u);
    ASSERT_TRUE(RunUntil([&] { return echo.Idle() && !echo.sent.empty(); }, 5 * kNanosPerMilli));
    ReadResult r;
    ASSERT_EQ(Read(r), CAN_OK);
    EXPECT_EQ(AsFrame(r), Numbered(5));
    // The blocks were not returned to the heap: the test does it.
    std::free(rxBlock);
    std::free(txBlock);
}

}  // namespace
