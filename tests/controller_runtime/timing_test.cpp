// Timing services against the virtual board's clock, timers and millisecond
// counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controller_runtime.h"
#include "hw_services.h"
#include "runtime_internal.h"
#include "test_support/test_board.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"

namespace {

using iotrace::Access;
using simcore::kNanosPerMilli;
using simcore::Nanos;
using testboard::TracedBoard;
using testboard::VirtualConfig;

constexpr Nanos kMicro = kNanosPerMilli / 1000;

// Lets a test begin a few ticks before the counter wraps or carries, instead of running there from
// zero.
vboard::BoardConfig WithTickStart(std::uint32_t start)
{
    vboard::BoardConfig cfg = VirtualConfig();
    cfg.tickStart = start;
    return cfg;
}

// Runs until the millisecond counter has just changed.
void AlignToTick()
{
    // The loop does nothing but read, so it relies on the board's clock moving on while the
    // counter is being read.
    const std::uint32_t now = TickRead();
    while (TickRead() == now) {
    }
}

TEST(TickDelay, ZeroReturnsAtOnce)
{
    vboard::Board board(VirtualConfig());
    // Taken after the board is built, so only what the delay itself does can change the two
    // figures.
    const std::uint64_t callsBefore = board.ServiceCalls();
    const Nanos before = board.Now();
    TickDelayMs(0);
    EXPECT_EQ(board.ServiceCalls(), callsBefore) << "no counter read at all";
    EXPECT_EQ(board.Now(), before);
}

// The delay first waits for the next tick edge and only then counts whole ticks. Started just
// after an edge, it spends almost one tick on that wait and one on the count.
TEST(TickDelay, OneJustAfterATickLastsNearlyTwoTicks)
{
    vboard::Board board(VirtualConfig());
    AlignToTick();
    const std::uint32_t start = TickRead();
    const Nanos t0 = board.Now();
    TickDelayMs(1);
    const Nanos elapsed = board.Now() - t0;
    EXPECT_EQ(TickRead() - start, 2u);
    EXPECT_GT(elapsed, 19 * kNanosPerMilli / 10);
    // The lower bound is 1.9 ms in whole numbers; the upper one leaves 20 microseconds for the
    // reads around the last edge.
    EXPECT_LE(elapsed, 2 * kNanosPerMilli + 20 * kMicro);
}

TEST(TickDelay, OneJustBeforeATickLastsJustOverOneTick)
{
    vboard::Board board(VirtualConfig());
    AlignToTick();
    const std::uint32_t start = TickRead();
    // Stops 50 microseconds short of the next edge, so the wait for it is short. The counter still
    // moves by two, but the time is just over one millisecond.
    board.RunFor(kNanosPerMilli - 50 * kMicro);
    ASSERT_EQ(TickRead(), start) << "still before the next tick";
    const Nanos t0 = board.Now();
    TickDelayMs(1);
    const Nanos elapsed = board.Now() - t0;
    EXPECT_EQ(TickRead() - start, 2u);
    EXPECT_GT(elapsed, kNanosPerMilli);
    EXPECT_LT(elapsed, kNanosPerMilli + 100 * kMicro);
}

TEST(TickDelay, WholeTicksAfterTheNextEdge)
{
    vboard::Board board(VirtualConfig());
    for (std::uint16_t n : {2, 7, 30}) {
        AlignToTick();
        const std::uint32_t start = TickRead();
        TickDelayMs(n);
        // One tick more than asked for, for the edge the delay waits on first: a delay of 7 begun
        // at 100 ends at 108.
        EXPECT_EQ(TickRead() - start, static_cast<std::uint32_t>(n) + 1u) << n;
    }
}

// A delay of 5 moves the counter by 6, so from 0xFFFFFFFE it ends at 4. Comparing against an end
// value without regard to the wrap would return too early or hang.
TEST(TickDelay, CountsAcrossTheCountersWrap)
{
    vboard::Board board(WithTickStart(0xFFFFFFFEu));
    ASSERT_EQ(TickRead(), 0xFFFFFFFEu);
    TickDelayMs(5);
    EXPECT_EQ(TickRead(), 4u);
}

TEST(TickRead, ReadsTheFirmwareCounterConsistently)
{
    // The low word is full, so the next tick changes both halves. A read put together from two
    // different moments would show 0x00010000 or 0x0002FFFF.
    vboard::Board board(WithTickStart(0x0001FFFFu));
    EXPECT_EQ(TickRead(), 0x0001FFFFu);
    EXPECT_EQ(TickReadIrqSafe(), 0x0001FFFFu);
    // The carry into the high word.
    AlignToTick();
    EXPECT_EQ(TickRead(), 0x00020000u);
    EXPECT_EQ(board.Firm().Counter(), TickRead());
}

// TickRead turns interrupts on even if the caller had them off. Code that must keep them off has
// to use TickReadIrqSafe, which the next test covers.
TEST(TickRead, LeavesInterruptsEnabled)
{
    vboard::Board board(VirtualConfig());
    HwIrqDisable();
    ASSERT_FALSE(board.InterruptFlag());
    (void)TickRead();
    EXPECT_TRUE(board.InterruptFlag());
}

// Both states are tried, since a version that always left interrupts off, or on, would pass one
// half.
TEST(TickRead, IrqSafeKeepsTheCallersInterruptState)
{
    vboard::Board board(VirtualConfig());
    HwIrqDisable();
    (void)TickReadIrqSafe();
    EXPECT_FALSE(board.InterruptFlag());
    HwIrqEnable();
    (void)TickReadIrqSafe();
    EXPECT_TRUE(board.InterruptFlag());
}

TEST(Stopwatch, ElapsedWrapsWithTheCounter)
{
    vboard::Board board(WithTickStart(0xFFFFFFF0u));
    Stopwatch sw{};
    SwStart(&sw);
    EXPECT_EQ(sw.startTick, 0xFFFFFFF0u);
    EXPECT_EQ(sw.running, 1u);
    // Waits for one exact value, which works because the counter is read many times per tick.
    while (TickRead() != 0x10u) {
    }
    // Unsigned subtraction carries over the wrap: 0x10 - 0xFFFFFFF0 = 0x20, that is 32 ticks.
    EXPECT_EQ(SwElapsed(&sw), 0x20u);
}

TEST(Stopwatch, StartKeepsTheInterruptStateAndStopTick)
{
    vboard::Board board(WithTickStart(500));
    Stopwatch sw{};
    // A value the start has no reason to produce, so that it shows if stopTick is overwritten.
    sw.stopTick = 77;
    HwIrqDisable();
    SwStart(&sw);
    EXPECT_FALSE(board.InterruptFlag());
    HwIrqEnable();
    EXPECT_EQ(sw.stopTick, 77u);
    EXPECT_EQ(sw.startTick, 500u);
}

// While running is 0 the elapsed time is stopTick minus startTick, so a zeroed stopwatch gives 0
// and 3 - 0xFFFFFFFE gives 5. While it is 1 the current counter takes the place of stopTick: 1000
// - 990 = 10.
TEST(Stopwatch, StoppedOrNeverStartedUsesStopTick)
{
    vboard::Board board(WithTickStart(1000));
    Stopwatch zero{};
    EXPECT_EQ(SwElapsed(&zero), 0u);
    Stopwatch stopped{};
    stopped.startTick = 0xFFFFFFFEu;
    stopped.stopTick = 3;
    EXPECT_EQ(SwElapsed(&stopped), 5u);
    Stopwatch running{};
    running.startTick = 990;
    running.running = 1;
    EXPECT_EQ(SwElapsed(&running), 10u);
}

// ---------------------------------------------------------------------------
// Busy delays on the processor's timers, for each processor profile.

struct ClockSettings {
    // SaveSettings fills these by position, so a field moved here must be moved there too.
    std::uint16_t countMs, count100us, count10us, pollMs, poll100us, poll10us;
    std::uint32_t div16;
    std::uint16_t mhz, statusPort;
};

// The settings are globals and outlive the board. Tests that change them save them first and put
// them back, or later tests would run with another processor's counts.
ClockSettings SaveSettings()
{
    return {tmrCountMs,  tmrCount100us, tmrCount10us, tmrPollMs,    tmrPoll100us,
            tmrPoll10us, cpuClockDiv16, cpuClockMHz,  conStatusPort};
}

void RestoreSettings(const ClockSettings& s)
{
    tmrCountMs = s.countMs;
    tmrCount100us = s.count100us;
    tmrCount10us = s.count10us;
    tmrPollMs = s.pollMs;
    tmrPoll100us = s.poll100us;
    tmrPoll10us = s.poll10us;
    cpuClockDiv16 = s.div16;
    cpuClockMHz = s.mhz;
    conStatusPort = s.statusPort;
}

// Runs each delay test once per processor profile, with the settings detected for that profile.
// The order in SetUp matters: the old settings are saved before the detection overwrites them, and
// the board must exist before the detection reads its hardware.
class TimerDelay : public ::testing::TestWithParam<vboard::CpuProfile> {
protected:
    void SetUp() override
    {
        saved_ = SaveSettings();
        vboard::BoardConfig cfg = VirtualConfig();
        cfg.cpu = GetParam();
        board_ = std::make_unique<vboard::Board>(cfg);
        // The detection fixes the settings for the board's processor.
        SysDetectCpu();
    }
    void TearDown() override
    {
        board_.reset();
        RestoreSettings(saved_);
    }

    // Millisecond ticks and board time taken by a call.
    template <typename F>
    std::pair<std::uint32_t, Nanos> Measure(F call)
    {
        // Starting at a tick edge makes the number of ticks depend on the call's length alone, not
        // on where in a tick it began.
        AlignToTick();
        const std::uint32_t ticks = TickRead();
        const Nanos t0 = board_->Now();
        call();
        const Nanos elapsed = board_->Now() - t0;
        // The time was taken before this last counter read, so the read doesn't count towards it.
        return {TickRead() - ticks, elapsed};
    }

    ClockSettings saved_{};
    std::unique_ptr<vboard::Board> board_;
};

// The board time of n periods of `counts` timer counts, and the counter ticks
// that time covers when it starts at a tick edge.
void ExpectPeriods(std::uint32_t n, std::uint16_t counts, vboard::CpuProfile cpu, std::uint32_t ticks, Nanos elapsed)
{
    // Multiplies before dividing, to lose nothing to rounding. The largest case here, 65536
    // periods of 20000 counts, comes to about 1.3e18, which still fits 64 bits.
    const Nanos expected = static_cast<Nanos>(n) * counts * simcore::kNanosPerSecond / vboard::TimerHz(cpu);
    const std::uint32_t wholeTicks = static_cast<std::uint32_t>(expected / kNanosPerMilli);
    EXPECT_GE(elapsed, expected - kMicro) << n << " periods of " << counts;
    // One per cent and 20 microseconds are allowed for the polling that notices the end of each
    // period and for starting the next.
    EXPECT_LE(elapsed, expected + expected / 100 + 20 * kMicro) << n << " periods of " << counts;
    EXPECT_GE(ticks, wholeTicks) << n << " periods of " << counts;
    // That extra time may carry the call over one more tick edge.
    EXPECT_LE(ticks, wholeTicks + 1) << n << " periods of " << counts;
}

TEST_P(TimerDelay, MillisecondPeriodsAgreeWithTheCounter)
{
    for (std::uint16_t n : {1, 10, 100}) {
        const auto [ticks, elapsed] = Measure([n] { TmrDelayMs(n); });
        ExpectPeriods(n, tmrCountMs, GetParam(), ticks, elapsed);
        // One period is one millisecond to within the rounding of the count.
        EXPECT_LE(ticks, n + 1u);
        EXPECT_GE(ticks, n);
    }
}

TEST_P(TimerDelay, TenMicrosecondPeriodsAgreeWithTheCounter)
{
    // A thousand periods add up to about 10 ms, long enough to be compared with the millisecond
    // counter.
    const auto [ticks, elapsed] = Measure([] { TmrDelay10us(1000); });
    ExpectPeriods(1000, tmrCount10us, GetParam(), ticks, elapsed);
}

// Zero is the longest delay here, not the shortest: over 65 seconds of board time at about a
// millisecond per period. This differs from TickDelayMs, which returns at once on zero, so a
// computed count must be checked before it is passed.
TEST_P(TimerDelay, ZeroRuns65536Periods)
{
    const auto [ticks, elapsed] = Measure([] { TmrDelayMs(0); });
    ExpectPeriods(65536, tmrCountMs, GetParam(), ticks, elapsed);
}

INSTANTIATE_TEST_SUITE_P(Profiles, TimerDelay,
                         ::testing::Values(vboard::CpuProfile::Mhz40, vboard::CpuProfile::Mhz80,
                                           vboard::CpuProfile::Mhz20),
                         [](const ::testing::TestParamInfo<vboard::CpuProfile>& p) {
                             // gtest puts these names into the test names, so they may hold only
                             // letters, digits and underscores.
                             switch (p.param) {
                             case vboard::CpuProfile::Mhz80:
                                 return std::string("Mhz80");
                             case vboard::CpuProfile::Mhz20:
                                 return std::string("Mhz20");
                             default:
                                 return std::string("Mhz40");
                             }
                         });

TEST(TimerDelayRegisters, ProgramsTheTimerAndPollsItsFlag)
{
    const ClockSettings saved = SaveSettings();
    TracedBoard board;
    // Accesses made while the board was being set up lie before the mark and stay out of the
    // trace.
    const std::size_t mark = board.Mark();
    TmrDelayMs(2);
    const std::vector<Access> trace = board.TraceSince(mark);
    ASSERT_GE(trace.size(), 4u);
    // Count and maximum count are written once, before the control write that starts the timer;
    // the second period repeats only the control write.
    EXPECT_EQ(trace[0], (Access{"W16", 0xFF50, 0x0000}));
    EXPECT_EQ(trace[1], (Access{"W16", 0xFF52, tmrCountMs}));
    EXPECT_EQ(trace[2], (Access{"W16", 0xFF56, 0xC001}));
    // Two periods: each starts with the mode/control write and polls the
    // low byte until the maximum-count flag shows.
    std::vector<std::size_t> starts;
    // Begins after the two set-up writes, so any further write must be a start and anything else a
    // poll of the same port.
    for (std::size_t i = 2; i < trace.size(); ++i) {
        if (trace[i].kind == "W16") {
            EXPECT_EQ(trace[i], (Access{"W16", 0xFF56, 0xC001}));
            starts.push_back(i);
        } else {
            EXPECT_EQ(trace[i].kind, "R8");
            EXPECT_EQ(trace[i].port, 0xFF56);
        }
    }
    ASSERT_EQ(starts.size(), 2u);
    // The entry just before the second start is the last poll of the first period. Bit 0x20 is the
    // maximum-count flag.
    EXPECT_NE(trace[starts[1] - 1].value & 0x20, 0) << "first period ended on the flag";
    EXPECT_NE(trace.back().value & 0x20, 0) << "second period ended on the flag";
    // Polls before the flag show it clear.
    EXPECT_EQ(trace[starts[0] + 1].value & 0x20, 0);
    RestoreSettings(saved);
}

TEST(TimerDelayRegisters, BudgetEndsAPeriodWhoseFlagNeverShows)
{
    const ClockSettings saved = SaveSettings();
    TracedBoard board;
    // A period far longer than its polling budget.
    tmrCountMs = 0xFFFF;
    // With 65535 counts to a period and only five polls allowed, the budget runs out long before
    // the flag can show. The delay must then go on to the next period rather than hang.
    tmrPollMs = 5;
    const std::size_t mark = board.Mark();
    TmrDelayMs(3);
    const std::vector<Access> trace = board.TraceSince(mark);
    // Count, max count, then 3 x (start + 5 polls).
    ASSERT_EQ(trace.size(), 2u + 3u * 6u);
    // Each period takes six entries after the two set-up writes, so the starts lie at 2, 8 and 14,
    // each followed by its five polls.
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(trace[2 + p * 6], (Access{"W16", 0xFF56, 0xC001}));
        for (std::size_t i = 1; i < 6; ++i) {
            EXPECT_EQ(trace[2 + p * 6 + i].kind, "R8");
            EXPECT_EQ(trace[2 + p * 6 + i].value & 0x20, 0);
        }
    }
    // The shortened budget and the long count must not reach the tests that follow.
    RestoreSettings(saved);
}

TEST(TimerSelect, MovesTheDelaysBetweenTimer0And1)
{
    TracedBoard board;
    // A number other than 0 or 1 is accepted: 7 selects timer 1 and returns 1.
    EXPECT_EQ(TmrSelect(7), 1);
    EXPECT_EQ(SysState.delayTimerPort, 0xFF58);
    // Marked after the selection, so the trace holds the delay's own accesses only.
    std::size_t mark = board.Mark();
    TmrDelay10us(1);
    std::vector<Access> trace = board.TraceSince(mark);
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[0], (Access{"W16", 0xFF58, 0x0000}));
    EXPECT_EQ(trace[1], (Access{"W16", 0xFF5A, tmrCount10us}));
    EXPECT_EQ(trace[2], (Access{"W16", 0xFF5E, 0xC001}));
    for (std::size_t i = 3; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].port, 0xFF5E);
    }

    // Also puts the shared port setting back to timer 0, which other tests in this program expect.
    EXPECT_EQ(TmrSelect(0), 0);
    EXPECT_EQ(SysState.delayTimerPort, 0xFF50);
    mark = board.Mark();
    TmrDelay10us(1);
    trace = board.TraceSince(mark);
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[0], (Access{"W16", 0xFF50, 0x0000}));
    EXPECT_EQ(trace[2], (Access{"W16", 0xFF56, 0xC001}));
    // Timer 1 was left as it was: still enabled from its own delay.
    EXPECT_NE(board->Peripherals().Read(vboard::pcb::kTimer1 + vboard::pcb::kTimerControl) & 0x8000, 0);
}

// ---------------------------------------------------------------------------
// System configuration register.

TEST(SysConfig, EachOperationIsOneReadAndOneWrite)
{
    // A routine to run, with the register's contents before and after it. Setting adds 0x0500 and
    // keeps the other bits (0xF00F becomes 0xF50F); clearing takes away 0x0100 or 0x0400 alone
    // (0x0502 becomes 0x0402 or 0x0102).
    struct Case {
        const char* name;
        void (*op)(void);
        std::uint16_t before;
        std::uint16_t after;
    };
    const Case cases[] = {
        {"BitsOn", SysCtlBitsOn, 0x0002, 0x0502},        {"BitsOnKeepsOthers", SysCtlBitsOn, 0xF00F, 0xF50F},
        {"Bit8Off", SysCtlBit8Off, 0x0502, 0x0402},      {"Bit10Off", SysCtlBit10Off, 0x0502, 0x0102},
        {"Bit8OffClear", SysCtlBit8Off, 0xFEFF, 0xFEFF},
    };
    for (const Case& c : cases) {
        TracedBoard board(VirtualConfig());
        // Loads the register before the mark, so this write isn't counted among the operation's
        // accesses.
        HwOutWord(0xFFF0, c.before);
        const std::size_t mark = board.Mark();
        c.op();
        const std::vector<Access> trace = board.TraceSince(mark);
        // Exactly two accesses, also when the bit was already clear: 0xFEFF is written back
        // unchanged.
        ASSERT_EQ(trace.size(), 2u) << c.name;
        EXPECT_EQ(trace[0], (Access{"R16", 0xFFF0, c.before})) << c.name;
        EXPECT_EQ(trace[1], (Access{"W16", 0xFFF0, c.after})) << c.name;
    }
}

}  // namespace
