// An idle program on the virtual clock costs next to nothing per board
// second: a loop that only asks for a key skips from one real event to the
// next, while one that watches the millisecond counter still sees every tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "hw_services.h"
#include "virtual_board/board.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"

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
    config.bus.peer = vboard::PeerKind::None;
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
    std::uint16_t last = HwPeekWord(kTickLow.segment, kTickLow.offset);
    unsigned changes = 0;
    while (HwBiosKeyStatus(&key) == 0) {
        const std::uint16_t now = HwPeekWord(kTickLow.segment, kTickLow.offset);
        if (now != last) {
            EXPECT_EQ(now, static_cast<std::uint16_t>(last + 1)) << "no tick skipped";
            last = now;
            ++changes;
        }
    }
    EXPECT_EQ(changes, 49u) << "ticks 1 to 49; the key comes with tick 50 and ends the loop first";
}

// An event just after a tick that the skip passes over must be met as the
// loop stepping through every tick meets it: on the grid of its passes from
// that tick, not at the event's own time, and the ticks before it passed at
// once. With calls that cost nothing of their own (a processor that charges
// its instructions' time, here board time let pass by the loop itself) the
// skip measures the loop by the board time it ran.
struct GridCase {
    const char* name;
    bool freeCalls;   // the calls cost nothing; the loop lets kPass of board time pass
    Nanos step;       // the loop's grid from the tick
    Nanos firstPoll;  // the key is seen within this of the press
    std::uint64_t maxCalls;
};

TEST(IdleSkip, AnEventJustAfterAPassedTickIsMetOnTheLoopsGridFromThatTick)
{
    constexpr Nanos kPass = 4 * kUs;  // the loop's own time when its calls cost nothing
    const Nanos cost = vboard::AccessCost(vboard::CpuProfile::Mhz40);
    const GridCase cases[] = {
        {"calls at their cost", false, cost, 4 * cost, 500},
        {"calls that cost nothing", true, kPass, kPass, 2000},
    };
    for (const GridCase& c : cases) {
        for (Nanos offset : {Nanos{1}, 3 * kUs, 7 * kUs + 300}) {
            Board board(IdleConfig(1000));
            if (c.freeCalls) {
                board.SetAccessCost(0);
            }
            const Nanos tick = 40 * kMs;
            Board* b = &board;
            board.Sched().At(tick + offset, [b] { b->PressKey(0x1C0D); });
            std::uint16_t key = 0;
            while (HwBiosKeyStatus(&key) == 0) {
                const std::uint16_t flags = HwIrqSave();
                HwIrqDisable();
                HwIrqRestore(flags);
                if (c.freeCalls) {
                    board.RunFor(kPass);
                }
            }
            EXPECT_EQ(key, 0x1C0D) << c.name;
            EXPECT_GE(board.Now(), tick + offset) << c.name;
            EXPECT_LT(board.Now(), tick + offset + c.firstPoll) << c.name << ": the first key poll after the press";
            EXPECT_EQ((board.Now() - tick) % c.step, 0u) << c.name << ": on the loop's grid from the tick";
            EXPECT_LT(board.ServiceCalls(), c.maxCalls) << c.name << ": the ticks before were passed at once";
        }
    }
}

// The counter read as the runtime reads it, interrupts off around the halves.
std::uint32_t ReadCounter()
{
    HwIrqDisable();
    const std::uint16_t low = HwPeekWord(kTickLow.segment, kTickLow.offset);
    const std::uint16_t high = HwPeekWord(kTickLow.segment, static_cast<std::uint16_t>(kTickLow.offset + 2));
    HwIrqEnable();
    return static_cast<std::uint32_t>(high) << 16 | low;
}

// What a counter-waiting loop saw: each counter value with the board time it
// was first read at, and where the loop ended.
struct CounterRun {
    std::vector<std::pair<std::uint32_t, Nanos>> seen;
    Nanos keyAt = 0;
    Nanos interruptAt = 0;
    Nanos end = 0;
    std::uint64_t calls = 0;
};

Nanos interruptEntered = 0;

// Waits for the counter to reach 200 and notes a key (at 137.5 ms) and an
// interrupt (at 90.3 ms), with events the loop cannot see every 83 us (a bus
// retrying a frame nobody acknowledges looks so to it) and a burst of them
// right after some ticks.
CounterRun WaitOnTheCounter(bool passEvents)
{
    Board board(IdleConfig(5000));
    interruptEntered = 0;
    HwSetVector(vboard::pcb::kInt0Type, HwHandlerVector([] {
                    interruptEntered = Board::Current()->Now();
                    HwOutWord(vboard::pcb::kEoi, vboard::pcb::kEoiNonSpecific);
                }));
    HwOutWord(vboard::pcb::kInt0Control, 0);  // unmasked, edge-triggered
    if (!passEvents) {
        board.SetEventPassing(false);
    }
    for (Nanos t = 5 * kUs; t < 250 * kMs; t += 83 * kUs) {
        board.Sched().At(t, [] {});
    }
    for (Nanos ms = 10; ms < 250; ms += 7) {
        board.Sched().At(ms * kMs, [] {});
        board.Sched().At(ms * kMs + 2 * kUs, [] {});
    }
    Board* b = &board;
    board.Sched().At(137 * kMs + 500 * kUs, [b] { b->PressKey(0x1C0D); });
    board.Sched().At(90 * kMs + 340 * kUs, [b] { b->Peripherals().SetInt0Line(true); });
    CounterRun run;
    std::uint16_t key = 0;
    bool keySeen = false;
    for (;;) {
        const std::uint32_t counter = ReadCounter();
        if (run.seen.empty() || run.seen.back().first != counter) {
            run.seen.emplace_back(counter, board.Now());
        }
        if (counter >= 200) {
            break;
        }
        if (!keySeen && HwBiosKeyStatus(&key) != 0) {
            keySeen = true;
            run.keyAt = board.Now();
        }
    }
    run.interruptAt = interruptEntered;
    run.end = board.Now();
    run.calls = board.ServiceCalls();
    return run;
}

// The skip passes events that change nothing a polling loop reads, straight
// to where the loop's own next skip would have taken it: the same ticks met
// at the same times, the key seen at the same time, far fewer calls.
TEST(IdleSkip, EventsALoopCannotSeeArePassedExactlyAsTheLoopWouldMeetThem)
{
    const CounterRun passing = WaitOnTheCounter(true);
    const CounterRun stepping = WaitOnTheCounter(false);
    EXPECT_EQ(passing.seen, stepping.seen);
    EXPECT_EQ(passing.keyAt, stepping.keyAt);
    EXPECT_GT(passing.keyAt, 137 * kMs + 500 * kUs);
    EXPECT_EQ(passing.interruptAt, stepping.interruptAt);
    EXPECT_GE(passing.interruptAt, 90 * kMs + 340 * kUs);
    EXPECT_LT(passing.interruptAt, 90 * kMs + 350 * kUs);
    EXPECT_EQ(passing.end, stepping.end);
    ASSERT_EQ(passing.seen.size(), 201u) << "every tick seen";
    EXPECT_LT(passing.calls * 2, stepping.calls) << "the re-polls after the passed events were not made";
}

// Where a loop turns idle it may be taking an interrupt at the same call (a
// loop with interrupts on), or have one waiting for the flag (a loop that
// reads with them off): either way the handler's first access follows at
// once, not at the next event.
TEST(IdleSkip, AnInterruptArrivingAsTheLoopTurnsIdleIsServedAtOnce)
{
    static Nanos entered = 0;
    static Nanos served = 0;
    const Nanos cost = vboard::AccessCost(vboard::CpuProfile::Mhz40);
    void (*const loops[])() = {[] { (void)ReadCounter(); },
                               [] {
                                   std::uint16_t key = 0;
                                   (void)HwBiosKeyStatus(&key);
                               }};
    for (auto* loop : loops) {
        for (Nanos calls = 0; calls < 40; ++calls) {
            Board board(IdleConfig(1000));
            HwSetVector(vboard::pcb::kInt0Type, HwHandlerVector([] {
                            entered = Board::Current()->Now();
                            HwOutWord(vboard::pcb::kEoi, vboard::pcb::kEoiNonSpecific);
                            served = Board::Current()->Now() - entered;
                        }));
            HwOutWord(vboard::pcb::kInt0Control, 0);  // unmasked, edge-triggered
            const Nanos raise = 3 * kMs + calls * cost + 1;
            Board* b = &board;
            board.Sched().At(raise, [b] { b->Peripherals().SetInt0Line(true); });
            served = 0;
            while (board.Now() < 5 * kMs && served == 0) {
                loop();
            }
            ASSERT_NE(served, 0) << "raised " << calls << " calls after the tick";
            EXPECT_LT(entered - raise, 8 * cost) << "taken at once, raised " << calls << " calls after the tick";
            EXPECT_EQ(served, cost) << "the handler's access costs one call, raised " << calls
                                    << " calls after the tick";
        }
    }
}

}  // namespace
