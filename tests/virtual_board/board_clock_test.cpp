// The board's clocks: what a service call costs on the virtual clock and how
// an idle program skips ahead, the realtime clock's pacing against the host,
// and the keyboard and console.
#include <time.h>

#include <gtest/gtest.h>

#include <vector>

#include "hw_services.h"
#include "sim_core/host_clock.h"
#include "test_support/board_config.h"
#include "tick_reader.h"
#include "virtual_board/board.h"
#include "virtual_board/pcb.h"

namespace {

using boardtest::ReadTicks;
using testsupport::VirtualConfig;
using vboard::Board;
using vboard::BoardConfig;
using vboard::ClockMode;
using vboard::CpuProfile;
using vboard::Nanos;
namespace pcb = vboard::pcb;

constexpr Nanos kMs = simcore::kNanosPerMilli;
constexpr Nanos kUs = simcore::kNanosPerMicro;

// ---- the virtual clock ----

// The calibration of each profile: about 1 us per polling pass at 40 MHz
// (1000 timer polls make a millisecond), faster at 80 MHz, slower on the
// 20 MHz module.
TEST(Clock, EachServiceCallCostsOneAccessOfTheProfile)
{
    const struct {
        CpuProfile cpu;
        Nanos perCall;
    } rows[] = {{CpuProfile::Mhz40, 1100}, {CpuProfile::Mhz80, 690}, {CpuProfile::Mhz20, 2200}};
    for (const auto& row : rows) {
        Board board(VirtualConfig(row.cpu));
        Nanos start = board.Now();
        for (int i = 0; i < 100; ++i) {
            HwOutWord(pcb::kSysConfig, static_cast<std::uint16_t>(i));  // writes: never idle
        }
        EXPECT_EQ(board.Now() - start, 100 * row.perCall) << static_cast<int>(row.cpu);
        EXPECT_EQ(vboard::AccessCost(row.cpu), row.perCall);
    }
}

TEST(Clock, IdlePollingJumpsToTheNextEvent)
{
    Board board(VirtualConfig());
    board.RunUntil(10 * kMs + 1);
    std::uint32_t first = ReadTicks();
    std::uint64_t calls = board.ServiceCalls();
    while (ReadTicks() == first) {
    }
    EXPECT_GE(board.Now(), 11 * kMs);
    EXPECT_LT(board.Now(), 11 * kMs + 10 * kUs) << "lands on the tick itself";
    EXPECT_LT(board.ServiceCalls() - calls, 100u) << "no need to poll through the millisecond";
}

TEST(Clock, IdleTimerPollingStillSeesTheMaximumCountOnTime)
{
    Board board(VirtualConfig());
    const std::uint16_t control = pcb::kTimer0 + pcb::kTimerControl;
    HwOutWord(pcb::kTimer0, 0);
    HwOutWord(pcb::kTimer0 + pcb::kTimerMaxA, 3000);  // 300 us
    HwOutWord(control, pcb::kTmrEn | pcb::kTmrInh | pcb::kTmrCont);
    Nanos start = board.Now();
    while ((HwInByte(control) & pcb::kTmrMc) == 0) {
    }
    // Seen within about one polling pass (1.1 us each at 40 MHz) of the 300 us.
    EXPECT_GE(board.Now() - start, 300 * kUs - 1100);
    EXPECT_LE(board.Now() - start, 300 * kUs + 2200);
}

// ---- the realtime clock ----

BoardConfig RealtimeConfig()
{
    BoardConfig config = VirtualConfig();
    config.clock = ClockMode::Realtime;
    return config;
}

void LetHostRunAhead(Nanos duration)
{
    struct timespec ts {
        0, static_cast<long>(duration)
    };
    nanosleep(&ts, nullptr);
}

TEST(RealtimeClock, NeverRunsAheadOfTheHost)
{
    const std::uint64_t before = simcore::MonotonicNanos();  // no later than the board's own start
    Board board(RealtimeConfig());
    for (int i = 0; i < 5000; ++i) {
        HwOutWord(pcb::kSysConfig, static_cast<std::uint16_t>(i));
        ASSERT_LE(board.Now(), simcore::MonotonicNanos() - before) << "call " << i;
    }
    EXPECT_GE(board.Now(), 5000 * vboard::AccessCost(CpuProfile::Mhz40));
}

// A board behind the host catches up at the processor's pace: its program
// sees the same board times as on the virtual clock, not a jump to the host.
TEST(RealtimeClock, ABoardThatLagsRunsEveryCallAtItsCost)
{
    Board board(RealtimeConfig());
    LetHostRunAhead(20 * kMs);
    const Nanos start = board.Now();
    for (int i = 0; i < 100; ++i) {
        HwOutWord(pcb::kSysConfig, static_cast<std::uint16_t>(i));
    }
    EXPECT_EQ(board.Now() - start, 100 * vboard::AccessCost(CpuProfile::Mhz40));
}

TEST(RealtimeClock, AnIdleBoardThatLagsGoesToItsNextEventOnly)
{
    Board board(RealtimeConfig());
    LetHostRunAhead(20 * kMs);
    const std::uint32_t first = ReadTicks();
    while (ReadTicks() == first) {
    }
    EXPECT_EQ(ReadTicks(), first + 1) << "one tick at a time, as on the virtual clock";
    EXPECT_LT(board.Now(), 1 * kMs + 10 * kUs) << "lands on the tick itself";
}

TEST(Keyboard, KeysWaitAndStayUntilTaken)
{
    BoardConfig config = VirtualConfig();
    config.keyAtMs = {5};
    Board board(config);
    std::uint16_t key = 0;
    EXPECT_EQ(HwBiosKeyStatus(&key), 0);
    while (HwBiosKeyStatus(&key) == 0) {
    }
    EXPECT_GE(board.Now(), 5 * kMs);
    EXPECT_LT(board.Now(), 5 * kMs + 10 * kUs) << "an idle key poll jumps to the press";
    EXPECT_NE(key, 0);
    EXPECT_EQ(HwBiosKeyStatus(&key), 1) << "status only looks";
}

TEST(Console, BytesGoOutExactlyAsGiven)
{
    Board board(VirtualConfig());
    for (std::uint8_t c :
         {std::uint8_t{'A'}, std::uint8_t{'\n'}, std::uint8_t{'\r'}, std::uint8_t{0}, std::uint8_t{0xFF}}) {
        HwDosPutChar(c);
    }
    EXPECT_EQ(board.Console(), std::string("A\n\r\0\xFF", 5));
}

}  // namespace
