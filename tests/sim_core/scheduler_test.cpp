#include "sim_core/scheduler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using simcore::Nanos;
using simcore::Scheduler;

TEST(Scheduler, RunsByTimeThenByOrderOfScheduling)
{
    Scheduler sched;
    std::string order;
    sched.At(30, [&] { order += 'c'; });
    sched.At(10, [&] { order += 'a'; });
    sched.At(30, [&] { order += 'd'; });
    sched.At(20, [&] { order += 'b'; });
    sched.AdvanceTo(25);
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(sched.Now(), 25u);
    sched.AdvanceTo(100);
    EXPECT_EQ(order, "abcd");
    EXPECT_EQ(sched.Now(), 100u);
}

TEST(Scheduler, ClockStandsAtEachEventWhileItRunsAndNeverGoesBack)
{
    Scheduler sched;
    Nanos seen = 0;
    sched.At(40, [&] {
        seen = sched.Now();
        sched.After(5, [&] { seen = sched.Now(); });
    });
    sched.AdvanceTo(42);
    EXPECT_EQ(seen, 40u);
    sched.AdvanceTo(50);
    EXPECT_EQ(seen, 45u);
    sched.AdvanceTo(10);
    EXPECT_EQ(sched.Now(), 50u);
    // An event in the past runs at the next advance, at the current time.
    sched.At(1, [&] { seen = sched.Now(); });
    sched.AdvanceTo(50);
    EXPECT_EQ(seen, 50u);
}

TEST(Scheduler, CancelledEventsNeitherRunNorCountAsNext)
{
    Scheduler sched;
    int runs = 0;
    auto first = sched.At(10, [&] { ++runs; });
    sched.At(20, [&] { ++runs; });
    sched.Cancel(first);
    sched.Cancel(first);
    ASSERT_TRUE(sched.NextTime().has_value());
    EXPECT_EQ(*sched.NextTime(), 20u);
    EXPECT_EQ(sched.Pending(), 1u);
    sched.AdvanceTo(30);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(sched.NextTime().has_value());
}

}  // namespace
