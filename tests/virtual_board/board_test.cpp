// The virtual board's processor side, written from the facts of the board:
// timers, INT0 dispatch, the tick interrupt, PIO and the configuration
// registers.
#include <gtest/gtest.h>

#include <vector>

#include "hw_services.h"
#include "test_support/board_config.h"
#include "tick_reader.h"
#include "virtual_board/board.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"

namespace {

using vboard::Board;
using vboard::BoardConfig;
using vboard::CpuProfile;
using vboard::Nanos;
namespace pcb = vboard::pcb;

constexpr Nanos kMs = simcore::kNanosPerMilli;
constexpr Nanos kUs = simcore::kNanosPerMicro;
using boardtest::ReadTicks;
using testsupport::VirtualConfig;

// ---- timers 0 and 1 ----

struct TimerCase {
    CpuProfile cpu;
    // Address of the timer's register block; the count, maximum and control registers are reached
    // by adding their pcb offsets to it.
    std::uint16_t base;
    // Expected counting rate in counts per second, given as a literal so the test does not take
    // its expectation from the model.
    std::uint32_t hz;
};

class TimerTest : public ::testing::TestWithParam<TimerCase> {};

// The timer is loaded with one millisecond's worth of counts, then sampled halfway through the
// period and again just past its end, so both the rate and the wrap are checked against simulated
// time.
TEST_P(TimerTest, CountsAtAQuarterOfTheClockAndWrapsAtMaxCountA)
{
    const TimerCase c = GetParam();
    Board board(VirtualConfig(c.cpu));
    const std::uint16_t count = c.base + pcb::kTimerCount;
    const std::uint16_t control = c.base + pcb::kTimerControl;
    // Integer division drops the fraction: 5'068'800 / 1000 gives 5068 rather than 5068.8, so in
    // that case the wrap comes about 0.16 us before the full millisecond. The 10 us margins below
    // absorb this.
    const std::uint16_t max = static_cast<std::uint16_t>(c.hz / 1000);  // one millisecond

    HwOutWord(count, 0);
    HwOutWord(c.base + pcb::kTimerMaxA, max);
    // EN takes effect only when INH is written with it, and CONT keeps the timer going after it
    // reaches the maximum.
    HwOutWord(control, pcb::kTmrEn | pcb::kTmrInh | pcb::kTmrCont);
    // Taken after the enabling write, so that the elapsed time covers just the time in which the
    // timer counts.
    const Nanos start = board.Now();

    board.RunUntil(start + kMs / 2);
    Nanos elapsed = board.Now() - start;
    // Reads through the peripheral model rather than HwInWord, because a program access is also a
    // boundary at which interrupts can be taken.
    std::uint16_t seen = board.Peripherals().Read(count);
    // The count is the ticks since the start, give or take the tick in progress.
    EXPECT_NEAR(seen, static_cast<double>(elapsed) * c.hz / 1e9, 1.0);
    EXPECT_EQ(board.Peripherals().Read(control) & pcb::kTmrMc, 0);

    // At 10 MHz, 10 us past the wrap is about 100 counts, under the limit of 10000 / 50 = 200
    // checked below. A timer that had run on without wrapping would show about 10100.
    board.RunUntil(start + kMs + 10 * kUs);
    EXPECT_NE(board.Peripherals().Read(control) & pcb::kTmrMc, 0) << "MC set at the maximum count";
    EXPECT_LT(board.Peripherals().Read(count), max / 50) << "count wrapped to 0";

    // Continuous: it keeps wrapping; the control write clears MC.
    HwOutWord(control, pcb::kTmrEn | pcb::kTmrInh | pcb::kTmrCont);
    EXPECT_EQ(board.Peripherals().Read(control) & pcb::kTmrMc, 0);
    EXPECT_NE(board.Peripherals().Read(control) & pcb::kTmrEn, 0);
    // Longer than one full period, so wherever the count stands now it must reach the maximum
    // again and set MC.
    board.RunFor(kMs + 10 * kUs);
    EXPECT_NE(board.Peripherals().Read(control) & pcb::kTmrMc, 0);
}

// The Mhz20 rate is not a round quarter of 20 MHz, which would be 5'000'000, so the rates are
// listed and not computed from the profile's name.
INSTANTIATE_TEST_SUITE_P(Profiles, TimerTest,
                         ::testing::Values(TimerCase{CpuProfile::Mhz40, pcb::kTimer0, 10'000'000},
                                           TimerCase{CpuProfile::Mhz40, pcb::kTimer1, 10'000'000},
                                           TimerCase{CpuProfile::Mhz80, pcb::kTimer0, 20'000'000},
                                           TimerCase{CpuProfile::Mhz20, pcb::kTimer1, 5'068'800}));

// One timer goes through three set-ups in turn: an enable without INH, a single-shot run, and a
// continuous run with a maximum count of 0. Each stage relies on the registers left by the one
// before.
TEST(Timer, EnableChangesOnlyWithInhAndSingleShotStops)
{
    Board board(VirtualConfig());
    const std::uint16_t control = pcb::kTimer0 + pcb::kTimerControl;
    HwOutWord(pcb::kTimer0 + pcb::kTimerMaxA, 100);
    HwOutWord(control, pcb::kTmrEn);  // no INH: EN stays off
    board.RunFor(50 * kUs);
    // The timer's bare base address is used for the count register here and below, which relies on
    // kTimerCount being 0.
    EXPECT_EQ(board.Peripherals().Read(pcb::kTimer0), 0);
    EXPECT_EQ(board.Peripherals().Read(control) & pcb::kTmrEn, 0);

    HwOutWord(control, pcb::kTmrEn | pcb::kTmrInh);  // not continuous
    // 25 us is 250 counts, or two and a half cycles. A timer that failed to stop would still have
    // EN set and a count near 50, so the checks below tell the two modes apart.
    board.RunFor(25 * kUs);                          // 100 counts = 10 us at 10 MHz
    EXPECT_NE(board.Peripherals().Read(control) & pcb::kTmrMc, 0);
    EXPECT_EQ(board.Peripherals().Read(control) & pcb::kTmrEn, 0) << "stops after one cycle";
    EXPECT_EQ(board.Peripherals().Read(pcb::kTimer0), 0);

    // A maximum count of 0 is a full 65536 counts.
    HwOutWord(pcb::kTimer0 + pcb::kTimerMaxA, 0);
    // The count has to start from 0 for the times below to hold. Writing the control register next
    // also clears the MC left by the single-shot run.
    HwOutWord(pcb::kTimer0, 0);
    HwOutWord(control, pcb::kTmrEn | pcb::kTmrInh | pcb::kTmrCont);
    // 65536 counts at 10 MHz take 6553.6 us. After 6500 us the count is about 65000 and MC must
    // still be clear; 60 us more makes 6560 us, just past the wrap.
    board.RunFor(6500 * kUs);
    EXPECT_EQ(board.Peripherals().Read(control) & pcb::kTmrMc, 0);
    board.RunFor(60 * kUs);
    EXPECT_NE(board.Peripherals().Read(control) & pcb::kTmrMc, 0);
}

// Timer 2 and the firmware's tick counter are checked together: the counter gives whole
// milliseconds and the timer the position within the current one, so the timer must be back at 0
// at the very moment the counter steps.
TEST(Timer, Timer2IsThePositionInsideTheMillisecond)
{
    for (CpuProfile cpu : {CpuProfile::Mhz40, CpuProfile::Mhz80, CpuProfile::Mhz20}) {
        Board board(VirtualConfig(cpu));
        board.RunUntil(7 * kMs + 250 * kUs);
        const std::uint32_t hz = vboard::TimerHz(cpu);
        // 250 us is a quarter of a millisecond, hence hz / 1000 / 4. At 10 MHz that is 2500; at
        // 5'068'800 Hz the division truncates 1267.2 to 1267.
        EXPECT_EQ(board.Peripherals().Read(pcb::kTimer2), hz / 4000) << "a quarter into the millisecond";
        EXPECT_EQ(board.Firm().Counter(), 7u);
        // Stops exactly on the tick, which shows that RunUntil also carries out what is due at its
        // end time.
        board.RunUntil(8 * kMs);
        EXPECT_EQ(board.Peripherals().Read(pcb::kTimer2), 0);
        EXPECT_EQ(board.Firm().Counter(), 8u);
    }
}

// ---- INT0 ----

int g_handlerCalls = 0;
// Starts true, so it can turn false only if the handler really ran with the interrupt flag clear.
bool g_flagInHandler = true;
// Off by default, which leaves INT0 in service after the handler returns; tests that need repeated
// requests turn it on.
bool g_eoiInHandler = false;
// The value 0 means the line is left alone, since the call count is already at least 1 when the
// two are compared.
int g_releaseLineAfter = 0;  // the handler clears the interrupt source on this call

// Installed through an interrupt vector, so it is a plain function that reaches the board by
// Board::Current() and reports through the globals above. The line is released before the end of
// interrupt is written: in level mode a line still active after the EOI would be taken as another
// request.
void CountingHandler()
{
    ++g_handlerCalls;
    g_flagInHandler = Board::Current()->InterruptFlag();
    if (g_handlerCalls == g_releaseLineAfter) {
        Board::Current()->Peripherals().SetInt0Line(false);
    }
    if (g_eoiInHandler) {
        // 0x000C is 12, the interrupt type of INT0, which makes this a specific end of interrupt.
        HwOutWord(pcb::kEoi, 0x000C);
    }
}

// Fixture with a fresh board whose INT0 vector points at CountingHandler. INT0 itself stays masked
// until a test calls Unmask, so requests can be set up first.
class Int0Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_handlerCalls = 0;
        g_flagInHandler = true;
        g_eoiInHandler = false;
        g_releaseLineAfter = 0;
        // The board member is already constructed when SetUp runs. That order matters, because a
        // new board puts the firmware's handler in this vector and would overwrite an earlier
        // setting.
        HwSetVector(HW_INT0_TYPE, HwHandlerVector(CountingHandler));
    }
    // 0x0005 leaves INT0 unmasked, while the 0x000D used further down masks it; extra adds mode
    // bits such as kIntLtm. The port write is itself a boundary, so a waiting request can be taken
    // before this call returns.
    void Unmask(std::uint16_t extra = 0) { HwOutWord(pcb::kInt0Control, static_cast<std::uint16_t>(0x0005 | extra)); }
    // Raises and drops the line with no program access in between. In edge mode the request stays
    // latched; in level mode nothing remains of it.
    void Pulse()
    {
        board.Peripherals().SetInt0Line(true);
        board.Peripherals().SetInt0Line(false);
    }
    Board board{VirtualConfig()};
};

// Before any set-up: vector 12 holds the firmware's handler, which only
// returns (no access, no end of interrupt), and INT0 starts masked.
TEST(Int0, FirmwareHandlerIsInPlaceAndInt0StartsMasked)
{
    HwVector firmwareHandler = 0;
    {
        // The inner scope ends this board before the next one is created. Its vector is
        // deliberately changed, so the checks below show that a new board sets the vector up again
        // and does not inherit the old one.
        Board first(VirtualConfig());
        firmwareHandler = HwGetVector(HW_INT0_TYPE);
        HwSetVector(HW_INT0_TYPE, HwHandlerVector(CountingHandler));
    }
    Board board(VirtualConfig());
    EXPECT_NE(board.Peripherals().Int0Control() & pcb::kIntMsk, 0);
    const HwVector atStart = HwGetVector(HW_INT0_TYPE);
    // The upper 16 bits of an HwVector are the segment, the lower 16 the offset.
    EXPECT_EQ(atStart >> 16, 0xF000u) << "the firmware's handler is in its ROM";
    EXPECT_NE(atStart, HwHandlerVector(CountingHandler)) << "a new board starts with the firmware's handler";
    EXPECT_EQ(atStart, firmwareHandler);

    std::vector<vboard::Access> seen;
    HwOutWord(pcb::kInt0Control, 0x0005);
    board.Peripherals().SetInt0Line(true);
    // Attached after the set-up write, so whatever it records can come only from the dispatch and
    // the handler.
    board.SetAccessObserver([&](const vboard::Access& a) { seen.push_back(a); });
    // Running for no time gives the processor a boundary without any port access, which keeps the
    // record empty unless the handler itself makes an access.
    board.RunFor(0);
    board.SetAccessObserver(nullptr);
    EXPECT_TRUE(board.Peripherals().Int0InService()) << "the request was taken";
    EXPECT_TRUE(seen.empty()) << "the firmware's handler only returns";
    EXPECT_TRUE(board.InterruptFlag());
}

TEST_F(Int0Test, EdgeIsDispatchedOnceWithInterruptsDisabledInside)
{
    Unmask();
    Pulse();
    EXPECT_EQ(g_handlerCalls, 0) << "dispatch happens at the program's next boundary";
    // The value read does not matter; a port access is simply the boundary at which the latched
    // edge is taken.
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 1);
    EXPECT_FALSE(g_flagInHandler);
    EXPECT_TRUE(board.InterruptFlag()) << "IRET restores the flag";
    EXPECT_TRUE(board.Peripherals().Int0InService());
    // A further boundary without a new edge must not run the handler again.
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 1);
}

// Here the handler writes no EOI, so the test body decides when INT0 leaves service. The same
// sequence is run with 0x000C, the specific EOI for type 12, and with 0x8000, the non-specific
// one.
TEST_F(Int0Test, InServiceBlocksUntilSpecificOrNonSpecificEoi)
{
    Unmask();
    for (std::uint16_t eoi : {std::uint16_t{0x000C}, std::uint16_t{0x8000}}) {
        g_handlerCalls = 0;
        Pulse();
        HwInWord(pcb::kSysConfig);
        ASSERT_EQ(g_handlerCalls, 1);
        Pulse();  // a second edge waits while INT0 is in service
        HwInWord(pcb::kSysConfig);
        EXPECT_EQ(g_handlerCalls, 1);
        HwOutWord(pcb::kEoi, 0x000D);  // the EOI of another type changes nothing
        EXPECT_EQ(g_handlerCalls, 1);
        HwOutWord(pcb::kEoi, eoi);
        EXPECT_EQ(g_handlerCalls, 2) << "the latched edge is taken after the EOI";
        // Ends the service of the second edge. Without it INT0 would still be in service on the
        // next pass, and the first pulse there would not reach the handler.
        HwOutWord(pcb::kEoi, eoi);
    }
}

TEST_F(Int0Test, RequestWaitsWhileMaskedOrInterruptsDisabled)
{
    Pulse();  // masked at reset: latched, not taken
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 0);
    // Interrupts go off before the unmask, so that from here on the flag alone holds the request
    // back.
    HwIrqDisable();
    Unmask();
    EXPECT_EQ(g_handlerCalls, 0) << "interrupt flag clear";
    std::uint16_t flags = HwIrqSave();
    EXPECT_EQ(flags & HW_FLAGS_IF, 0);
    // The saved word has IF clear, so restoring it keeps interrupts off and the request waiting.
    // The enable call below then acts as a boundary of its own.
    HwIrqRestore(flags);
    EXPECT_EQ(g_handlerCalls, 0);
    HwIrqEnable();
    EXPECT_EQ(g_handlerCalls, 1);
}

TEST_F(Int0Test, LevelModeRepeatsWhileTheLineStaysActive)
{
    g_eoiInHandler = true;
    // The third call drops the line before writing its EOI, which ends the repetition. All three
    // calls happen inside the single HwInWord below; without a release the request would keep
    // coming back.
    g_releaseLineAfter = 3;
    Unmask(pcb::kIntLtm);
    board.Peripherals().SetInt0Line(true);
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 3) << "taken again after each EOI while the level holds";
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 3);
}

// Level-triggered: nothing is latched. A request is the line as it is now:
// one that has gone before the processor could take it (masked, or with
// interrupts off) is not taken; one that is still there when INT0 is unmasked
// is; the request register shows the line.
TEST_F(Int0Test, LevelModeTakesOnlyALineStillActive)
{
    g_eoiInHandler = true;
    HwOutWord(pcb::kInt0Control, static_cast<std::uint16_t>(0x000D | pcb::kIntLtm));  // masked
    Pulse();
    EXPECT_EQ(HwInWord(pcb::kRequest), 0) << "a level is not latched";
    Unmask(pcb::kIntLtm);
    EXPECT_EQ(g_handlerCalls, 0) << "the line went before INT0 was unmasked";

    HwIrqDisable();
    board.Peripherals().SetInt0Line(true);
    // The request register shows the line even while the interrupt flag is clear, as the flag only
    // holds back the dispatch.
    EXPECT_EQ(HwInWord(pcb::kRequest), pcb::kIsrInt0);
    board.Peripherals().SetInt0Line(false);
    HwIrqEnable();
    EXPECT_EQ(g_handlerCalls, 0) << "the line went while interrupts were off";

    HwOutWord(pcb::kInt0Control, static_cast<std::uint16_t>(0x000D | pcb::kIntLtm));
    board.Peripherals().SetInt0Line(true);
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 0) << "masked";
    // Makes the first call drop the line, so exactly one call is expected although the handler
    // writes an EOI.
    g_releaseLineAfter = 1;
    Unmask(pcb::kIntLtm);
    EXPECT_EQ(g_handlerCalls, 1) << "still active at the unmask: taken";
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 1);
}

TEST_F(Int0Test, EdgeModeTakesOneRequestPerEdge)
{
    // With the EOI written in the handler, INT0 is no longer in service at the second read. The
    // missing second call is then due to the missing edge, although the line stays active.
    g_eoiInHandler = true;
    Unmask();
    board.Peripherals().SetInt0Line(true);
    HwInWord(pcb::kSysConfig);
    HwInWord(pcb::kSysConfig);
    EXPECT_EQ(g_handlerCalls, 1);
}

TEST_F(Int0Test, BoundaryHookRunsAtEveryBoundaryWithInterruptsEnabled)
{
    int boundaries = 0;
    board.SetBoundaryHook([&] { ++boundaries; });
    HwInByte(0x02);
    HwOutWord(pcb::kSysConfig, 0);
    EXPECT_EQ(boundaries, 2);
    // Neither the disable call nor the access after it counts as a boundary for the hook; the
    // later enable does, which takes the count from 2 to 3.
    HwIrqDisable();
    HwInByte(0x02);
    EXPECT_EQ(boundaries, 2);
    HwIrqEnable();
    EXPECT_EQ(boundaries, 3);
    // An interrupt made to arrive at a boundary is taken there.
    Unmask();
    // Replaces the counting hook. The single read below both raises the request and runs the
    // handler, which shows that the hook runs before the processor looks for requests.
    board.SetBoundaryHook([&] { Pulse(); });
    HwInByte(0x02);
    EXPECT_EQ(g_handlerCalls, 1);
}

// The access observer sees every port access and every interrupt-flag call,
// in order, with the flags word each flag call leaves.
TEST_F(Int0Test, AccessObserverSeesPortsAndInterruptFlagCalls)
{
    using vboard::AccessKind;
    // The fields of an access that the test compares, with an equality operator so the recorded
    // and expected lists can be matched entry by entry.
    struct Seen {
        AccessKind kind;
        std::uint16_t port;
        std::uint16_t value;
        bool operator==(const Seen& o) const { return kind == o.kind && port == o.port && value == o.value; }
    };
    std::vector<Seen> seen;
    board.SetAccessObserver([&](const vboard::Access& a) { seen.push_back({a.kind, a.port, a.value}); });
    HwIrqDisable();
    HwOutWord(pcb::kSysConfig, 0x1234);
    const std::uint16_t saved = HwIrqSave();
    HwInWord(pcb::kSysConfig);
    HwIrqRestore(saved);
    HwIrqEnable();
    HwOutByte(pcb::kSysConfig, 0x56);
    // Saving also turns interrupts off, so the observer reports 0 here although the returned word
    // has IF set. Restoring that word later reports HW_FLAGS_IF.
    const std::uint16_t savedOn = HwIrqSave();
    HwInByte(pcb::kSysConfig);
    HwIrqRestore(savedOn);
    // The observer refers to the local vector, while the board belongs to the fixture and outlives
    // this function.
    board.SetAccessObserver(nullptr);
    const std::vector<Seen> expected{
        {AccessKind::IrqDisable, 0, 0},
        {AccessKind::Write16, pcb::kSysConfig, 0x1234},
        {AccessKind::IrqSave, 0, 0},
        {AccessKind::Read16, pcb::kSysConfig, 0x1234},
        {AccessKind::IrqRestore, 0, 0},
        {AccessKind::IrqEnable, 0, HW_FLAGS_IF},
        {AccessKind::Write8, pcb::kSysConfig, 0x56},
        {AccessKind::IrqSave, 0, 0},
        {AccessKind::Read8, pcb::kSysConfig, 0x56},
        {AccessKind::IrqRestore, 0, HW_FLAGS_IF},
    };
    // Has to stop the test on a mismatch, because the loop below indexes both vectors with the
    // same range.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(seen[i] == expected[i]) << "access " << i << ": kind " << static_cast<int>(seen[i].kind) << " port "
                                            << seen[i].port << " value " << seen[i].value;
    }
}

// ---- the tick interrupt ----

TEST(Tick, CounterAdvancesEveryMillisecondFromItsStartValue)
{
    BoardConfig config = VirtualConfig();
    // Two below the wrap: three ticks take the counter through 0xFFFFFFFF and 0 to 1.
    config.tickStart = 0xFFFFFFFE;
    Board board(config);
    EXPECT_EQ(ReadTicks(), 0xFFFFFFFEu);
    board.RunUntil(3 * kMs);
    EXPECT_EQ(ReadTicks(), 1u) << "wraps modulo 2^32";
}

TEST(Tick, AtMostOneTickWaitsWhileInterruptsAreDisabled)
{
    Board board(VirtualConfig());
    // Starting between two ticks makes the next 3 ms cover exactly the ticks at 1, 2 and 3 ms.
    board.RunUntil(kMs / 2);
    HwIrqDisable();
    board.RunFor(3 * kMs);  // three ticks come: one waits, two are lost
    EXPECT_EQ(board.Firm().Counter(), 0u);
    // The waiting tick is delivered by the enable call itself, with no time passing.
    HwIrqEnable();
    EXPECT_EQ(board.Firm().Counter(), 1u);
    EXPECT_EQ(board.Firm().LostTicks(), 2u);
    // Runs to 4.5 ms and picks up the tick at 4 ms. The counter then stands at 2, so the lost
    // ticks are not made up later.
    board.RunFor(kMs);
    EXPECT_EQ(board.Firm().Counter(), 2u);
}

// ---- PIO ----

TEST(Pio, OutputsDriveTheLatchAndInputsReadHigh)
{
    Board board(VirtualConfig());
    EXPECT_EQ(HwInWord(pcb::kPioData0), 0xFFFF) << "all pins inputs, pulled high";
    // 0x4212 has bits 1, 4, 9 and 14 set. With the direction bits at 0 as well, those four pins
    // become outputs and the others stay inputs.
    HwOutWord(pcb::kPioMode0, 0x4212);
    HwOutWord(pcb::kPioDirection0, 0x0000);
    HwOutWord(pcb::kPioData0, 0x0200);
    // Pins 1, 4, 9, 14 are outputs: 9 high, the others low; the rest read high.
    EXPECT_EQ(HwInWord(pcb::kPioData0), static_cast<std::uint16_t>(~0x4012 & 0xFFFF));
    // A direction bit of 1 makes the pin an input again.
    HwOutWord(pcb::kPioDirection0, 0x0010);
    // Pin 4 goes back to reading high, although its latch bit is still 0, so just pins 1 and 14
    // read low.
    EXPECT_EQ(HwInWord(pcb::kPioData0), static_cast<std::uint16_t>(~0x4002 & 0xFFFF));
    EXPECT_TRUE(board.Peripherals().PinLevel(pcb::kPinLed1));
    EXPECT_FALSE(board.Peripherals().PinLevel(pcb::kPinLed2));
}

TEST(Pio, ByteReadsOfTheBlockTakeOneHalf)
{
    Board board(VirtualConfig());
    HwOutWord(pcb::kSysConfig, 0x1234);
    // The low byte is at the even address and the high byte at the next one.
    EXPECT_EQ(HwInByte(pcb::kSysConfig), 0x34);
    EXPECT_EQ(HwInByte(pcb::kSysConfig + 1), 0x12);
}

// ---- configuration registers ----

TEST(Config, SystemConfigurationKeepsWritesAndReleaseFollowsTheProfile)
{
    // Pairs each profile with whether its release register must read the 80 MHz value; for the
    // other two the test requires only that it reads something else.
    for (auto [cpu, release] : {std::pair{CpuProfile::Mhz40, false}, std::pair{CpuProfile::Mhz80, true},
                                std::pair{CpuProfile::Mhz20, false}}) {
        Board board(VirtualConfig(cpu));
        HwOutWord(pcb::kSysConfig, 0x0502);
        EXPECT_EQ(HwInWord(pcb::kSysConfig), 0x0502);
        EXPECT_EQ(HwInWord(pcb::kRelease) == pcb::kRelease80MHz, release);
        EXPECT_EQ(HwInWord(0xFF90), 0) << "unmodelled registers read 0";
    }
}

TEST(Config, IdentificationByteIsABoardSetting)
{
    // An empty setting takes a default that depends on the profile, 0x00 or 0x10; a given value
    // such as 0x42 replaces it.
    for (auto [given, cpu, expected] : {std::tuple{std::optional<std::uint8_t>{}, CpuProfile::Mhz40, 0x00},
                                        std::tuple{std::optional<std::uint8_t>{}, CpuProfile::Mhz20, 0x10},
                                        std::tuple{std::optional<std::uint8_t>{0x42}, CpuProfile::Mhz20, 0x42}}) {
        BoardConfig config = VirtualConfig(cpu);
        config.idByte = given;
        Board board(config);
        EXPECT_EQ(HwPeekByte(0xF000, 0x0015), expected);
        // A real-mode address is segment * 16 + offset: 0xF0000 + 0x15 and 0xF0010 + 0x05 are both
        // 0xF0015.
        EXPECT_EQ(HwPeekByte(0xF001, 0x0005), expected) << "same linear address";
    }
}

}  // namespace
