// A board that must end reports it: the stop handler hears the status and
// the line for standard error, and the service call does not return.
#include <gtest/gtest.h>

#include <vector>

#include "hw_services.h"
#include "test_support/board_config.h"
#include "virtual_board/board.h"
#include "virtual_board/board_stop.h"
#include "virtual_board/pcb.h"

namespace {

using vboard::Board;
using vboard::BoardStop;
using vboard::BoardStopped;
using vboard::Nanos;

constexpr std::uint16_t kQuietPort = vboard::pcb::kTimer1 + vboard::pcb::kTimerMaxA;
constexpr unsigned kManyCalls = 100000;  // far more than fit in the limit's 2 ms

// Writes until the board stops the program; the number of calls made.
unsigned CallsUntilStopped(BoardStop& seen)
{
    for (unsigned i = 0; i < kManyCalls; ++i) {
        try {
            HwOutWord(kQuietPort, static_cast<std::uint16_t>(i));
        } catch (const BoardStopped& stopped) {
            seen = stopped.Stop();
            return i;
        }
    }
    return kManyCalls;
}

TEST(BoardStop, TimeLimitStopsTheFirstCallPastIt)
{
    auto config = testsupport::VirtualConfig();
    config.timeLimitMs = 2;
    Board board(config);
    std::vector<BoardStop> handled;
    board.SetStopHandler([&](const BoardStop& stop) { handled.push_back(stop); });
    BoardStop seen;
    const unsigned calls = CallsUntilStopped(seen);
    ASSERT_LT(calls, kManyCalls) << "the program was never stopped";
    EXPECT_EQ(seen.status, vboard::kTimeLimitStatus);
    EXPECT_EQ(seen.message, "board: time limit of 2 ms passed, program ended\n");
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].status, seen.status);
    // The call that stopped is the first one whose time is past the limit.
    const Nanos cost = vboard::AccessCost(config.cpu);
    EXPECT_GT(board.Now(), 2 * simcore::kNanosPerMilli);
    EXPECT_LE(board.Now(), 2 * simcore::kNanosPerMilli + cost);
    EXPECT_EQ(board.ServiceCalls(), calls + 1u);
}

TEST(BoardStop, NoLimitNoStop)
{
    Board board(testsupport::VirtualConfig());
    BoardStop seen;
    EXPECT_EQ(CallsUntilStopped(seen), kManyCalls);
    EXPECT_NO_THROW(board.CheckStop());
}

}  // namespace

namespace {

TEST(BoardStop, ACallThatEndsExactlyAtTheLimitStillRuns)
{
    auto config = testsupport::VirtualConfig();
    config.timeLimitMs = 3;
    Board board(config);
    const Nanos limit = 3 * simcore::kNanosPerMilli;
    board.RunUntil(limit - vboard::AccessCost(config.cpu));
    EXPECT_NO_THROW(HwOutWord(kQuietPort, 1));
    EXPECT_EQ(board.Now(), limit);
    EXPECT_THROW(HwOutWord(kQuietPort, 2), BoardStopped);
}

// The same edge for the calls the board serves on its quick path (no
// observer, nothing due): the deadline is compared with the call's end
// before the call is taken.
TEST(BoardStop, EveryKindOfCallEndingOnePastTheLimitStops)
{
    struct Case {
        const char* name;
        void (*call)();
    };
    const Case cases[] = {
        {"HwIrqDisable", [] { HwIrqDisable(); }},
        {"HwIrqEnable", [] { HwIrqEnable(); }},
        {"HwIrqSave", [] { static_cast<void>(HwIrqSave()); }},
        {"HwIrqRestore", [] { HwIrqRestore(HW_FLAGS_IF); }},
        {"HwBiosKeyStatus",
         [] {
             std::uint16_t key = 0;
             static_cast<void>(HwBiosKeyStatus(&key));
         }},
        {"HwOutWord", [] { HwOutWord(kQuietPort, 1); }},
    };
    const Nanos limit = 3 * simcore::kNanosPerMilli;
    for (const Case& c : cases) {
        for (const Nanos past : {Nanos{0}, Nanos{1}}) {
            auto config = testsupport::VirtualConfig();
            config.timeLimitMs = 3;
            Board board(config);
            c.call();  // the call seen once before
            board.RunUntil(limit + past - vboard::AccessCost(config.cpu));
            if (past == 0) {
                EXPECT_NO_THROW(c.call()) << c.name << " ending at the limit";
            } else {
                EXPECT_THROW(c.call(), BoardStopped) << c.name << " ending 1 ns past the limit";
            }
            EXPECT_EQ(board.Now(), limit + past) << c.name;
        }
    }
}

// Letting time pass beyond the limit, as a test or the emulated processor
// does between calls, comes back: the limit's wake-up is behind it then.
TEST(BoardStop, RunningTimePastTheLimitReturns)
{
    auto config = testsupport::VirtualConfig();
    config.timeLimitMs = 2;
    Board board(config);
    board.RunUntil(5 * simcore::kNanosPerMilli);
    EXPECT_EQ(board.Now(), 5 * simcore::kNanosPerMilli);
    board.RunFor(simcore::kNanosPerMilli);
    EXPECT_EQ(board.Now(), 6 * simcore::kNanosPerMilli);
}

}  // namespace
