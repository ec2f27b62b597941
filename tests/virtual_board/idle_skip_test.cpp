// An idle program on the virtual clock costs next to nothing per board
// second: a loop that only asks for a key skips from one real event to the
// next, while one that watches the millisecond counter still sees every tick.
#include <gtest/gtest.h>

#include <cstdint>

#include "hw_services.h"
#include "virtual_board/board.h"
#include "virtual_board/firmware.h"

namespace {

using vboard::Board;
using vboard::BoardConfig;
using vboard::Nanos;

constexpr Nanos kMs = simcore::kNanosPerMilli;
constexpr Nanos kUs = simcore::kNanosPerMicro;
constexpr HwFarAddr kTickLow{0x0040, 0x006C};

BoardConfig IdleConfig(std::uint64_t keyAtMs)
{
    BoardConfig config;
    config.clock = vboard::ClockMode::Virtual;
    config.peer = vboard::PeerKind::None;
    config.consoleToStdout = false;
    config.terminalKeys = false;
    config.keyAtMs = {keyAtMs};
    return config;
}

TEST(IdleSkip, AKeyPollingLoopCostsAFewCallsForAMinute)
{
    Board board(IdleConfig(60000));
    std::uint16_t key = 0;
    while (HwBiosKeyStatus(&key) == 0) {
        const std::uint16_t flags = HwIrqSave();  // the loop may mask interrupts briefly
        HwIrqDisable();
        HwIrqRestore(flags);
    }
    EXPECT_GE(board.Now(), 60000 * kMs);
    EXPECT_LT(board.Now(), 60000 * kMs + 10 * kUs) << "lands on the key press";
    // Learning the loop takes a few milliseconds polled tick by tick; then one skip.
    EXPECT_LT(board.ServiceCalls(), 500u);
    EXPECT_EQ(board.Firm().Counter(), 60000u) << "every tick counted";
    EXPECT_EQ(board.Firm().LostTicks(), 0u);
}

TEST(IdleSkip, ALoopThatWatchesTheCounterSeesEveryTick)
{
    Board board(IdleConfig(50));
    std::uint16_t key = 0;
    std::uint16_t last = HwPeekWord(kTickLow);
    unsigned changes = 0;
    while (HwBiosKeyStatus(&key) == 0) {
        const std::uint16_t now = HwPeekWord(kTickLow);
        if (now != last) {
            EXPECT_EQ(now, static_cast<std::uint16_t>(last + 1)) << "no tick skipped";
            last = now;
            ++changes;
        }
    }
    EXPECT_EQ(changes, 49u) << "ticks 1 to 49; the key comes with tick 50 and ends the loop first";
}

// An event just after a tick that the skip passes over must be met as the
// loop stepping through every tick meets it: on the grid of its calls from
// that tick, not at the event's own time.
TEST(IdleSkip, AnEventJustAfterAPassedTickIsMetOnTheCallGridFromThatTick)
{
    for (Nanos offset : {Nanos{1}, 3 * kUs, 7 * kUs + 300}) {
        Board board(IdleConfig(1000));
        const Nanos cost = vboard::AccessCost(vboard::CpuProfile::Mhz40);
        const Nanos tick = 40 * kMs;
        Board* b = &board;
        board.Sched().At(tick + offset, [b] { b->PressKey(0x1C0D); });
        std::uint16_t key = 0;
        while (HwBiosKeyStatus(&key) == 0) {
            const std::uint16_t flags = HwIrqSave();
            HwIrqDisable();
            HwIrqRestore(flags);
        }
        EXPECT_EQ(key, 0x1C0D);
        EXPECT_GE(board.Now(), tick + offset);
        EXPECT_LT(board.Now(), tick + offset + 4 * cost) << "the first key poll after the press";
        EXPECT_EQ((board.Now() - tick) % cost, 0u) << "on the loop's call grid from the tick";
        EXPECT_LT(board.ServiceCalls(), 500u) << "the ticks before were passed at once";
    }
}

// With calls that cost nothing of their own (a processor that charges its
// instructions' time, here board time let pass by the loop itself) the skip
// measures the loop by the board time it ran: the event just after a passed
// tick is still met on the loop's grid from that tick, and the ticks before
// it are passed at once.
TEST(IdleSkip, CallsThatCostNothingAreMeasuredByTheTimeTheLoopRan)
{
    constexpr Nanos kPass = 4 * kUs;  // the loop's own time
    for (Nanos offset : {Nanos{1}, 3 * kUs, 7 * kUs + 300}) {
        Board board(IdleConfig(1000));
        board.SetAccessCost(0);
        const Nanos tick = 40 * kMs;
        Board* b = &board;
        board.Sched().At(tick + offset, [b] { b->PressKey(0x1C0D); });
        std::uint16_t key = 0;
        while (HwBiosKeyStatus(&key) == 0) {
            const std::uint16_t flags = HwIrqSave();
            HwIrqDisable();
            HwIrqRestore(flags);
            board.RunFor(kPass);
        }
        EXPECT_EQ(key, 0x1C0D);
        EXPECT_GE(board.Now(), tick + offset);
        EXPECT_LT(board.Now(), tick + offset + kPass) << "the first key poll after the press";
        EXPECT_EQ((board.Now() - tick) % kPass, 0u) << "on the loop's grid from the tick";
        EXPECT_LT(board.ServiceCalls(), 2000u) << "the ticks before were passed at once";
    }
}

}  // namespace
