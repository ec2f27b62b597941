// The forecast of a counter-waiting program's next action: a stretch of calls
// after a tick that differs from the one before is a reaction, reactions close
// together are one action, and the next action is expected one period after
// the last.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "reaction_forecast.h"

namespace vboard {
namespace {

constexpr simcore::Nanos kMs = simcore::kNanosPerMilli;
constexpr std::uint64_t kQuietCalls = 28;  // one pass of the waiting loop after a tick

// A program that waits for the counter and acts at the ticks in `actions`:
// more calls at the tick it acts on, a few fewer at the next while its wait
// starts, then the waiting loop again. Every stretch begins at a tick.
void RunTicks(ReactionForecast& forecast, std::uint64_t fromMs, std::uint64_t toMs,
              const std::set<std::uint64_t>& actions)
{
    for (std::uint64_t ms = fromMs; ms < toMs; ++ms) {
        std::uint64_t calls = kQuietCalls;
        if (actions.count(ms) != 0) {
            calls = 36;
        } else if (ms > 0 && actions.count(ms - 1) != 0) {
            calls = 27;
        }
        forecast.NoteStretch(ms * kMs, true, calls);
    }
}

TEST(ReactionForecast, ASteadyRhythmForecastsTheNextActionOnePeriodOn)
{
    struct Case {
        const char* what;
        std::set<std::uint64_t> actions;
        std::uint64_t runToMs;
        std::optional<std::uint64_t> nextMs;
    };
    const Case cases[] = {
        {"no action yet", {}, 1000, std::nullopt},
        {"one action shows no period", {100}, 400, std::nullopt},
        {"two actions 501 ms apart", {100, 601}, 900, 1102},
        {"the period follows the last two actions", {100, 601, 701}, 750, 801},
        {"reactions 1 ms apart are one action", {100, 101, 102, 601, 602}, 700, 1102},
    };
    for (const Case& c : cases) {
        ReactionForecast forecast;
        RunTicks(forecast, 10, c.runToMs, c.actions);
        const std::optional<simcore::Nanos> next = forecast.NextAction();
        if (c.nextMs) {
            ASSERT_TRUE(next.has_value()) << c.what;
            EXPECT_EQ(*next, *c.nextMs * kMs) << c.what;
        } else {
            EXPECT_EQ(next, std::nullopt) << c.what;
        }
    }
}

TEST(ReactionForecast, OnlyStretchesThatBothBeganAtATickCompare)
{
    ReactionForecast forecast;
    RunTicks(forecast, 10, 100, {});
    // A frame's end between two ticks, twice: a longer stretch that began at
    // no tick is no reaction, and the tick after it has nothing to compare with.
    forecast.NoteStretch(100 * kMs + 300 * simcore::kNanosPerMicro, false, 60);
    RunTicks(forecast, 101, 600, {});
    forecast.NoteStretch(600 * kMs + 300 * simcore::kNanosPerMicro, false, 60);
    RunTicks(forecast, 601, 700, {});
    EXPECT_FALSE(forecast.ReactedWithin(700 * kMs, 600 * kMs));
    EXPECT_EQ(forecast.NextAction(), std::nullopt);
}

TEST(ReactionForecast, ReactedWithinCountsFromTheLastReaction)
{
    ReactionForecast forecast;
    RunTicks(forecast, 10, 130, {100});
    // Reactions at 100 (more calls) and 101 (fewer), and 102 (back to the loop).
    EXPECT_TRUE(forecast.ReactedWithin(122 * kMs, 20 * kMs));
    EXPECT_FALSE(forecast.ReactedWithin(123 * kMs, 20 * kMs));
}

}  // namespace
}  // namespace vboard
