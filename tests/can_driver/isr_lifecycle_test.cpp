// The interrupt routine against the virtual board: its installation and
// removal, the order of its steps, and shutdown.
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
// Installation of the routine.

void OtherInt0Handler() {}

TEST_F(DriverTest, HookTwiceThenUnhookOnceRestoresTheOriginalVectorAndControl)
{
    MakeTracedBoard(Config());
    SetupAtBusRate(kIerRx);
    HwOutWord(pcb::kInt0Control, 0x001E);
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    std::size_t mark = Traced().Mark();
    CAN_HookInterrupt();
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), HwHandlerVector(CanIsr));
    EXPECT_EQ(board().Peripherals().Int0Control(), 0x0015);
    EXPECT_EQ(CanState.isrInstalled, 1);
    const std::vector<Access> hook = Traced().TraceSince(mark);
    ASSERT_EQ(hook.size(), 4u);
    EXPECT_EQ(hook[0], (Access{"R16", pcb::kInt0Control, 0x001E}));
    EXPECT_EQ(hook[1], (Access{"W16", pcb::kInt0Control, 0x001D}));
    EXPECT_EQ(hook[2], (Access{"W16", pcb::kEoi, 0x000C}));
    EXPECT_EQ(hook[3], (Access{"W16", pcb::kInt0Control, 0x0015}));

    mark = Traced().Mark();
    CAN_HookInterrupt();
    EXPECT_TRUE(Traced().TraceSince(mark).size() <= 1u) << "a second installation does nothing";
    CAN_UnhookInterrupt();
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), HwHandlerVector(OtherInt0Handler));
    EXPECT_EQ(board().Peripherals().Int0Control(), 0x001E);
    EXPECT_EQ(CanState.isrInstalled, 0);

    mark = Traced().Mark();
    CAN_UnhookInterrupt();
    EXPECT_TRUE(Traced().TraceSince(mark).empty()) << "removing when not installed does nothing";
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), HwHandlerVector(OtherInt0Handler));
}

// With a receive capacity of 0 the routine can announce the frame but has nowhere to store it. The
// count of exactly one entry also shows that the waiting frame does not bring the routine in over
// and over.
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
        countAtHook = CanState.rxCount;
        tailAtHook = CanState.txTail;
    });
    const std::size_t mark = Traced().Mark();
    HwIrqEnable();  // the routine runs here
    const std::vector<Access> all = Traced().Trace();
    ASSERT_EQ(hookFlags, (std::vector<std::uint8_t>{0x03}));
    EXPECT_EQ(countAtHook, 1) << "received frame stored before the hook";
    EXPECT_EQ(tailAtHook, 1) << "queued frame loaded before the hook";
    EXPECT_EQ(CanState.searchGotFrame, 0);
    EXPECT_EQ(CanState.searchBusError, 0);

    // In the routine: mask, interrupt register, receive (13 reads, release),
    // transmit (image, request), then after the hooks the end of interrupt.
    std::vector<Access> before(all.begin() + static_cast<std::ptrdiff_t>(mark),
                               all.begin() + static_cast<std::ptrdiff_t>(hookAt));
    std::vector<Access> after(all.begin() + static_cast<std::ptrdiff_t>(hookAt), all.end());
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(before[0], (Access{"W16", pcb::kInt0Control, 0x001D}));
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
    EXPECT_EQ(PcbWrites(after), (std::vector<Access>{{"W16", pcb::kEoi, 0x000C}, {"W16", pcb::kInt0Control, 0x0015}}));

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
    for (const Case& c : {Case{0x01, 1, 0}, Case{0x80, 0, 1}, Case{0x81, 0, 0}, Case{0x02, 0, 0}, Case{0x03, 0, 0},
                          Case{0x00, 0, 0}, Case{0x09, 0, 0}, Case{0x84, 0, 0}}) {
        CanState.searchGotFrame = 0;
        CanState.searchBusError = 0;
        CanSearchIrqHook(c.flags);
        EXPECT_EQ(CanState.searchGotFrame, c.gotFrame) << "flags " << unsigned{c.flags};
        EXPECT_EQ(CanState.searchBusError, c.busError) << "flags " << unsigned{c.flags};
    }
    CanState.searchGotFrame = 0;
    CanState.searchBusError = 0;
}

// ---------------------------------------------------------------------------
// Shutdown.

TEST_F(DriverTest, ShutdownWithoutRingsOrRoutineOnlyPulsesTheResetLine)
{
    MakeTracedBoard(Config());
    SetupAtBusRate(0);
    CAN_Led2On();
    CanState.rxCount = 4;
    CanState.txIdle = 0;
    CanState.rxHead = 2;
    CanState.txTail = 1;
    for (int round = 0; round < 2; ++round) {
        const std::size_t mark = Traced().Mark();
        CAN_Shutdown();
        for (const Access& a : Traced().TraceSince(mark)) {
            EXPECT_TRUE(a.port == pcb::kPioMode0 || a.port == pcb::kPioDirection0 || a.port == pcb::kPioData0)
                << "round " << round << ": " << a;
        }
        EXPECT_EQ(CanState.rxHead, 0);
        EXPECT_EQ(CanState.txTail, 0);
        EXPECT_EQ(CanState.rxCapacity, 0);
        EXPECT_EQ(CanState.txCapacity, 0);
        EXPECT_EQ(CanState.isrInstalled, 0);
        EXPECT_EQ(CAN_RxPending(), 4);
        EXPECT_EQ(CanState.txIdle, 0);
        EXPECT_EQ(board().Can().Read(canreg::kMod) & canreg::kModRm, canreg::kModRm) << "controller in reset";
        EXPECT_FALSE(board().Peripherals().PinLevel(pcb::kPinLed2)) << "LED 2 still lit";
    }
    CanState.rxCount = 0;
    CanState.txIdle = 1;
}

TEST_F(DriverTest, ShutdownRemovesTheRoutineBeforeReleasingTheRings)
{
    MakeTracedBoard(Config());
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(OtherInt0Handler));
    const std::uint16_t control = board().Peripherals().Int0Control();
    SetupQueued(kIerRx, 8, 8);
    DeliverPaced(*this, board(), 0, 3);
    ASSERT_EQ(CAN_RxPending(), 3);
    CanState.rxOverrun = 1;
    CAN_Shutdown();
    EXPECT_EQ(HwGetVector(HW_INT0_TYPE), HwHandlerVector(OtherInt0Handler));
    EXPECT_EQ(board().Peripherals().Int0Control(), control);
    EXPECT_EQ(CanState.isrInstalled, 0);
    EXPECT_EQ(CanState.rxCapacity, 0);
    EXPECT_EQ(CanState.txCapacity, 0);
    EXPECT_EQ(CanState.rxHead, 0);
    EXPECT_EQ(CanState.rxTail, 0);
    EXPECT_EQ(CAN_RxPending(), 3) << "the count of the released ring stays";
    EXPECT_EQ(CanState.rxOverrun, 1);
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
    EXPECT_EQ(CAN_RxPending(), 2) << "a TX ring does not touch CanState.rxCount";
    EXPECT_EQ(CAN_AllocQueue(kDirRx, 4), CAN_OK);
    EXPECT_EQ(CAN_RxPending(), 0);
}

TEST_F(DriverTest, SetupAfterAllocQueueForgetsTheRingsWithoutReleasingThem)
{
    MakeBoard(Config());
    PeerNode& echo = AddPeer(/*echo=*/true);
    SetupQueued(kIerBoth, 8, 8);
    DeliverPaced(*this, board(), 0, 2);
    CanQueueSlot* const rxBlock = CanState.rxQueue;
    CanQueueSlot* const txBlock = CanState.txQueue;
    CAN_UnhookInterrupt();
    ASSERT_EQ(CAN_Setup(0, 0, kRate, 0, 0, 0, kAcceptAll), CAN_OK);
    board().RunFor(200 * kNanosPerMicro);
    EXPECT_EQ(CanState.rxCapacity, 0);
    EXPECT_EQ(CanState.txCapacity, 0);
    EXPECT_EQ(CanState.rxHead, 0);
    EXPECT_EQ(CanState.rxTail, 0);
    EXPECT_EQ(CanState.txHead, 0);
    EXPECT_EQ(CanState.txTail, 0);
    EXPECT_EQ(CAN_RxPending(), 0);
    EXPECT_EQ(CanState.rxQueue, rxBlock) << "the pointers stay";
    EXPECT_EQ(CanState.txQueue, txBlock);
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
