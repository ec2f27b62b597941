// Tests of the CAN controller model: reset values, modes, sleep and the acceptance filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "can_controller_fixture.h"
#include "virtual_bus/frame_bits.h"

namespace vboard {
namespace {

using namespace cantest;

// ---------------------------------------------------------------------------
// Reset values and modes

TEST_F(CanControllerTest, HardwareResetGivesBasicCanInResetRequest)
{
    EXPECT_EQ(can.Read(kBasicControl), kCrReserved | kCrRr);
    EXPECT_EQ(can.Read(kCmr), kCmdReadBasic);
    EXPECT_EQ(Sr(), kSrAfterReset);
    EXPECT_EQ(can.Read(kIr), kIrBasicUnused);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0);
    EXPECT_FALSE(can.Active());
    EXPECT_FALSE(can.IrqActive());
}

struct ResetValue {
    std::uint8_t reg;
    std::uint8_t value;
};

TEST_F(CanControllerTest, PeliCanRegistersAfterHardwareReset)
{
    can.Write(kCdr, kCdrPeliCan);
    const ResetValue table[] = {
        {kMod, kModRm},      {kCmr, kCmdReadPeli},  {kSr, kSrAfterReset}, {kIr, 0},    {kIer, 0}, {kAlc, 0},
        {kEcc, 0},           {kEwlr, kEwlrAtReset}, {kRxErr, 0},          {kTxErr, 0}, {kRmc, 0}, {kRbsa, 0},
        {kCdr, kCdrPeliCan},
    };
    for (const ResetValue& r : table) {
        EXPECT_EQ(can.Read(r.reg), r.value) << "register " << int(r.reg);
    }
}

TEST_F(CanControllerTest, ResetPinLowRestoresHardwareResetAndIgnoresWrites)
{
    StartPeli(kModAfm, kIrRi);
    Deliver(Std(0x123, {1}));
    ASSERT_EQ(can.Read(kRmc), 1);
    ASSERT_TRUE(can.IrqActive());

    can.SetResetPin(false);
    EXPECT_FALSE(can.Active());
    EXPECT_FALSE(can.IrqActive());
    EXPECT_EQ(edges, (std::vector<bool>{true, false}));
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0) << "back in BasicCAN mode";
    EXPECT_EQ(can.Read(kBasicControl), kCrReserved | kCrRr);
    EXPECT_EQ(Sr(), kSrAfterReset);
    can.Write(kCdr, kCdrPeliCan);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0) << "writes are ignored while held in reset";

    can.SetResetPin(true);
    EXPECT_EQ(can.Read(kBasicControl), kCrReserved | kCrRr) << "still in reset mode after release";
    can.Write(kCdr, kCdrPeliCan);
    EXPECT_EQ(can.Read(kMod), kModRm);
    EXPECT_EQ(can.Read(kIer), 0);
    EXPECT_EQ(can.Read(kRmc), 0);
}

TEST_F(CanControllerTest, ClockDividerModeBitChangesOnlyInResetMode)
{
    StartPeli();
    can.Write(kCdr, 0);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, kCdrPeliCan);
    EXPECT_EQ(can.Read(kMod), kModAfm);
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kCdr, 0);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0);
    EXPECT_EQ(can.Read(kBasicControl) & kCrRr, kCrRr);
}

TEST_F(CanControllerTest, ResetOnlyRegistersKeepTheirValueInOperatingMode)
{
    const ResetValue table[] = {
        {kBtr0, kBtr0At500k}, {kBtr1, kBtr1At500k}, {kOcr, 0x1A}, {kEwlr, 0x60}, {kRxErr, 5}, {kTxErr, 7}, {kRbsa, 9},
    };
    can.Write(kCdr, kCdrPeliCan);
    for (const ResetValue& r : table) {
        can.Write(r.reg, r.value);
        EXPECT_EQ(can.Read(r.reg), r.value) << "reset mode, register " << int(r.reg);
    }
    for (std::uint8_t i = 0; i < 4; ++i) {
        can.Write(static_cast<std::uint8_t>(kAcr0 + i), static_cast<std::uint8_t>(0x10 + i));
        can.Write(static_cast<std::uint8_t>(kAmr0 + i), static_cast<std::uint8_t>(0x20 + i));
    }
    Start(0);
    for (const ResetValue& r : table) {
        can.Write(r.reg, static_cast<std::uint8_t>(r.value + 1));
        EXPECT_EQ(can.Read(r.reg), r.value) << "operating mode, register " << int(r.reg);
    }
    can.Write(kIer, kIrBei);
    EXPECT_EQ(can.Read(kIer), kIrBei) << "IER is writable in operating mode";
    for (std::uint8_t i = 0; i < 8; ++i) {
        can.Write(static_cast<std::uint8_t>(kAcr0 + i), 0x77);  // fills the transmit buffer instead
    }
    can.Write(kMod, kModRm);
    for (std::uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(can.Read(static_cast<std::uint8_t>(kAcr0 + i)), 0x10 + i);
        EXPECT_EQ(can.Read(static_cast<std::uint8_t>(kAmr0 + i)), 0x20 + i);
    }
}

// The same in BasicCAN mode (the mode after a hardware reset): the bus timing
// and output control, at the places PeliCAN has them, and the acceptance code
// and mask take writes only while the control register holds the reset request.
TEST_F(CanControllerTest, BasicCanResetOnlyRegistersKeepTheirValueInOperatingMode)
{
    const ResetValue table[] = {{kBtr0, kBtr0At500k}, {kBtr1, kBtr1At500k}, {kOcr, 0x1A}};
    ASSERT_EQ(can.Read(kCdr) & kCdrPeliCan, 0) << "BasicCAN mode";
    for (const ResetValue& r : table) {
        can.Write(r.reg, r.value);
        EXPECT_EQ(can.Read(r.reg), r.value) << "reset mode, register " << int(r.reg);
    }
    can.Write(kBasicAcr, 0x5A);
    can.Write(kBasicAmr, 0xA5);
    can.Write(kBasicControl, 0);  // leaves reset mode
    ASSERT_EQ(can.Read(kBasicControl) & kCrRr, 0);
    for (const ResetValue& r : table) {
        can.Write(r.reg, static_cast<std::uint8_t>(r.value + 1));
        EXPECT_EQ(can.Read(r.reg), r.value) << "operating mode, register " << int(r.reg);
    }
    can.Write(kBasicAcr, 0x11);
    can.Write(kBasicAmr, 0x22);
    can.Write(kBasicControl, kCrRr);
    EXPECT_EQ(can.Read(kBasicAcr), 0x5A);
    EXPECT_EQ(can.Read(kBasicAmr), 0xA5);
}

// Registers 16..28 by mode: acceptance code and mask then zeros in reset mode,
// the current message in operating mode, the same with an access hook set (the
// hook then runs once per read) and without.
TEST_F(CanControllerTest, FrameWindowReadsByModeWithAndWithoutAccessHook)
{
    ConfigurePeli();
    // A single filter that takes the message below: its identifier and first two data bytes.
    const std::uint8_t code[] = {0x24, 0x60, 0xD1, 0xD2};
    const std::uint8_t mask[] = {0x01, 0x0F, 0x02, 0x03};
    for (std::uint8_t i = 0; i < 4; ++i) {
        can.Write(static_cast<std::uint8_t>(kAcr0 + i), code[i]);
        can.Write(static_cast<std::uint8_t>(kAmr0 + i), mask[i]);
    }
    const std::vector<std::uint8_t> inReset{0x24, 0x60, 0xD1, 0xD2, 0x01, 0x0F, 0x02, 0x03, 0, 0, 0, 0, 0};
    int hookRuns = 0;
    for (bool hook : {false, true}) {
        can.SetAccessHook(hook ? std::function<void()>([&] { ++hookRuns; }) : nullptr);
        EXPECT_EQ(Window(), inReset) << "hook " << hook;
        EXPECT_EQ(can.Read(kFrameBuffer + kFrameBufferSize), 0) << "RMC, hook " << hook;
        EXPECT_EQ(can.Read(kFrameBuffer + kFrameBufferSize + kRegisterCount), 0) << "modulo 32, hook " << hook;
    }
    EXPECT_EQ(hookRuns, kFrameBufferSize + 2);
    can.SetAccessHook(nullptr);
    can.Write(kRbsa, 58);  // the message wraps at the end of the RAM
    Start(kModAfm);
    Deliver(Std(0x123, {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8}));
    const std::vector<std::uint8_t> message{8, 0x24, 0x60, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0, 0};
    hookRuns = 0;
    for (bool hook : {false, true}) {
        can.SetAccessHook(hook ? std::function<void()>([&] { ++hookRuns; }) : nullptr);
        EXPECT_EQ(Window(), message) << "hook " << hook;
        EXPECT_EQ(can.Read(kFrameBuffer + kRegisterCount), 8) << "modulo 32, hook " << hook;
        EXPECT_EQ(can.Read(kFrameBuffer + kFrameBufferSize), 1) << "RMC, hook " << hook;
    }
    EXPECT_EQ(hookRuns, kFrameBufferSize + 2);
    can.SetAccessHook(nullptr);
}

struct ModeCase {
    std::uint8_t first;   // written in reset mode
    std::uint8_t second;  // written next
    std::uint8_t expect;
};

TEST_F(CanControllerTest, ModeBitsChangeOnlyByAWriteWhileResetModeIsSet)
{
    const ModeCase table[] = {
        {kModLom, 0, kModLom},                                              // 0x02 leaves reset into listen-only
        {kModRm | kModAfm, kModAfm, kModAfm},                               // AFM kept on leaving reset
        {0, kModLom | kModStm | kModAfm, 0},                                // operating mode: ignored
        {kModStm, 0, kModStm},                                              // 0 in operating mode leaves STM alone
        {kModRm | kModLom, kModRm, kModRm},                                 // reset mode: replaced
        {kModLom | kModAfm, kModRm | kModStm, kModRm | kModLom | kModAfm},  // entering reset does not take STM
    };
    for (const ModeCase& c : table) {
        can.SetResetPin(false);
        can.SetResetPin(true);
        can.Write(kCdr, kCdrPeliCan);
        can.Write(kMod, c.first);
        can.Write(kMod, c.second);
        EXPECT_EQ(can.Read(kMod), c.expect) << int(c.first) << " then " << int(c.second);
    }
}

TEST_F(CanControllerTest, JoinsTheBusAfterElevenRecessiveBits)
{
    ConfigurePeli();
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kMod), kModAfm);
    RunFor(Bits(10));
    EXPECT_EQ(Sr(), kSrAfterReset);
    EXPECT_FALSE(can.Active());
    RunFor(Bits(1));
    EXPECT_EQ(Sr(), kSrIdle);
    EXPECT_TRUE(can.Active());
    can.Write(kMod, kModRm);
    EXPECT_EQ(Sr(), kSrAfterReset);
    EXPECT_FALSE(can.Active());
}

// Frames back to back leave no idle bus between them, only the 11 recessive
// bits each ends with (ACK delimiter, end of frame, intermission): a
// controller that watched from before they began joins at the end of the
// frame and takes part in the next one; one that began to watch within them
// waits for the end of the next frame.
TEST_F(CanControllerTest, JoinsBetweenFramesSentBackToBack)
{
    const Frame f = Std(0x120, {1, 2, 3});
    const Nanos frameTime = Bits(vbus::BuildFrameBits(f).totalBits);
    struct JoinCase {
        const char* what;
        Nanos leaveAt;       // after the first frame's start
        std::size_t missed;  // frames of the burst the controller does not receive
    };
    const std::vector<JoinCase> table = {
        {"left reset mode in the first frame's data", Bits(30), 1},
        {"at the first frame's last dominant bit, 11 bits before its end", frameTime - Bits(11), 1},
        {"within the first frame's closing 11 recessive bits", frameTime - Bits(5), 2},
    };
    for (const JoinCase& c : table) {
        can.SetResetPin(false);
        can.SetResetPin(true);
        ConfigurePeli();
        PeerNode sender(bus);
        PeerNode acknowledger(bus);
        for (int i = 0; i < 4; ++i) {
            sender.Send(f);
        }
        const Nanos start = sched.Now();
        sched.AdvanceTo(start + c.leaveAt);
        ASSERT_TRUE(bus.Busy()) << c.what;
        can.Write(kMod, kModAfm);
        sched.AdvanceTo(start + 4 * frameTime + Bits(1));
        ASSERT_EQ(sender.sent.size(), 4U) << c.what << ": back to back, without a gap";
        EXPECT_EQ(sender.sent.back().when, start + 4 * frameTime) << c.what;
        EXPECT_TRUE(can.Active()) << c.what;
        EXPECT_EQ(can.Read(kRmc), 4 - c.missed) << c.what;
        can.Write(kMod, kModRm | kModAfm);
    }
}

// Out of bus-off the controller counts 128 occurrences of 11 recessive bits:
// under frames back to back, one at the end of each.
TEST_F(CanControllerTest, BusOffRecoveryCountsTheEndsOfFramesSentBackToBack)
{
    const Frame f = Std(0x121, {4});
    const Nanos frameTime = Bits(vbus::BuildFrameBits(f).totalBits);
    ConfigurePeli();
    can.Write(kTxErr, 255);  // forces bus-off
    ASSERT_EQ(Sr() & kSrBs, kSrBs);
    PeerNode sender(bus);
    PeerNode acknowledger(bus);
    for (int i = 0; i < 130; ++i) {
        sender.Send(f);
    }
    const Nanos start = sched.Now();
    sched.AdvanceTo(start + Bits(20));
    can.Write(kMod, kModAfm);
    sched.AdvanceTo(start + 127 * frameTime + Bits(1));
    EXPECT_EQ(Sr() & kSrBs, kSrBs) << "127 frame ends counted";
    EXPECT_FALSE(can.Active());
    sched.AdvanceTo(start + 128 * frameTime + Bits(1));
    EXPECT_EQ(Sr() & kSrBs, 0) << "the 128th ends bus-off";
    EXPECT_TRUE(can.Active());
    sched.AdvanceTo(start + 130 * frameTime + Bits(1));
    EXPECT_EQ(sender.sent.size(), 130U);
    EXPECT_EQ(can.Read(kRmc), 2) << "and it receives the frames after it";
}

// ---------------------------------------------------------------------------
// Sleep mode

TEST_F(CanControllerTest, SleepIsEnteredOnlyWithNoInterruptPendingAndLeavesTheBus)
{
    StartPeli();
    Deliver(Std(0x10, {1}));
    ASSERT_TRUE(can.IrqActive());
    can.Write(kMod, kModAfm | kModSm);
    EXPECT_EQ(can.Read(kMod), kModAfm) << "a receive interrupt pending keeps the controller awake";
    EXPECT_TRUE(can.Active());

    can.Write(kCmr, kCmdRrb);
    ASSERT_FALSE(can.IrqActive());
    can.Write(kMod, kModAfm | kModSm);
    EXPECT_EQ(can.Read(kMod), kModAfm | kModSm);
    EXPECT_FALSE(can.Active());
    EXPECT_FALSE(can.IrqActive());
}

TEST_F(CanControllerTest, BusActivityWakesTheControllerWhichMissesTheWakingFrame)
{
    StartPeli();
    can.Write(kMod, kModAfm | kModSm);
    ASSERT_EQ(can.Read(kMod), kModAfm | kModSm);
    PeerNode sender(bus);
    PeerNode acknowledger(bus);  // the sleeping controller acknowledges nothing
    sender.Send(Std(0x20, {1, 2}));
    RunFor(Bits(1));
    ASSERT_TRUE(bus.Busy());
    EXPECT_EQ(can.Read(kMod), kModAfm) << "awake from the start of the frame";
    EXPECT_TRUE(can.IrqActive());
    RunFor(kNanosPerMilli);
    ASSERT_EQ(sender.sent.size(), 1U);
    EXPECT_EQ(can.Read(kMod), kModAfm);
    EXPECT_EQ(Sr() & kSrRbs, 0) << "the frame that woke it was not received";
    EXPECT_TRUE(can.IrqActive());
    EXPECT_EQ(can.Read(kIr), kIrWui);
    EXPECT_FALSE(can.IrqActive());
    EXPECT_TRUE(can.Active());

    sender.Send(Std(0x21, {3}));
    RunFor(kNanosPerMilli);
    EXPECT_EQ(can.Read(kIr), kIrRi);
    const std::vector<std::uint8_t> window = Window();
    EXPECT_EQ(window[0], 1) << "standard data frame of one byte";
    EXPECT_EQ(window[3], 3);
}

// Nobody else acknowledges: the failed attempt is bus activity all the same.
// The woken controller joins at the end of the attempt's error frame and
// acknowledges the retransmission that follows it at once.
TEST_F(CanControllerTest, ALoneSendersUnacknowledgedFrameWakesTheController)
{
    StartPeli();
    can.Write(kMod, kModAfm | kModSm);
    ASSERT_EQ(can.Read(kMod), kModAfm | kModSm);
    PeerNode sender(bus);
    sender.Send(Std(0x22, {7}));
    RunFor(Bits(1));
    EXPECT_EQ(can.Read(kMod), kModAfm);
    RunFor(kNanosPerMilli);
    ASSERT_EQ(sender.sent.size(), 1U) << "the retransmission is acknowledged";
    EXPECT_EQ(can.Read(kIr), kIrWui | kIrRi);
    EXPECT_EQ(Window()[3], 7);
}

TEST_F(CanControllerTest, ClearingSleepWakesWithAWakeUpInterruptOnlyWhenEnabled)
{
    for (const std::uint8_t ier : {kAllInterrupts, static_cast<std::uint8_t>(kAllInterrupts & ~kIrWui)}) {
        can.SetResetPin(false);
        can.SetResetPin(true);
        StartPeli(kModAfm, ier);
        can.Write(kMod, kModAfm | kModSm);
        ASSERT_EQ(can.Read(kMod), kModAfm | kModSm);
        can.Write(kMod, kModAfm);
        EXPECT_EQ(can.Read(kMod), kModAfm);
        EXPECT_EQ(can.IrqActive(), ier == kAllInterrupts) << "IER " << int(ier);
        EXPECT_EQ(can.Read(kIr), ier == kAllInterrupts ? kIrWui : 0) << "IER " << int(ier);
        EXPECT_FALSE(can.Active()) << "it joins again after eleven recessive bits";
        RunFor(Bits(11) + 1);
        EXPECT_TRUE(can.Active());
    }
}

// ---------------------------------------------------------------------------
// Acceptance filter

struct FilterCase {
    const char* what;
    Frame frame;
    bool accepted;
};

class FilterTest : public CanControllerTest {
protected:
    void RunTable(std::uint8_t mode, std::uint32_t code, std::uint32_t mask, const std::vector<FilterCase>& table)
    {
        ConfigurePeli(static_cast<std::uint8_t>(kModRm | mode));
        for (int i = 0; i < 4; ++i) {
            can.Write(static_cast<std::uint8_t>(kAcr0 + i), static_cast<std::uint8_t>(code >> (24 - 8 * i)));
            can.Write(static_cast<std::uint8_t>(kAmr0 + i), static_cast<std::uint8_t>(mask >> (24 - 8 * i)));
        }
        Start(mode);
        for (const FilterCase& c : table) {
            std::uint8_t before = can.Read(kRmc);
            Deliver(c.frame);
            EXPECT_EQ(can.Read(kRmc) - before, c.accepted ? 1 : 0) << c.what;
            can.Write(kCmr, kCmdRrb);
        }
    }
};

// The filter's cases are in acceptance_filter_test.cpp; this one shows the
// controller applying the code and mask registers in its filter mode.
TEST_F(FilterTest, DualFilterStandardUsesDataByteInFilterOne)
{
    // Filter 1: ID 0x123 data, data byte 1 = 0x5A (high nibble in code byte 1, low nibble in code byte 3).
    // Filter 2: ID 0x321 remote.
    // Every code byte takes part: ACR0..1 and ACR3's low nibble in filter 1, ACR2..3 in filter 2.
    RunTable(0, 0x2465643A, 0x00000000,
             {
                 {"filter 1", Std(0x123, {0x5A}), true},
                 {"filter 1 wrong low nibble", Std(0x123, {0x5B}), false},
                 {"filter 2 remote", Std(0x321, {}, true, 3), true},
                 {"filter 2 data frame", Std(0x321, {0x5A}), false},
             });
}

}  // namespace
}  // namespace vboard
