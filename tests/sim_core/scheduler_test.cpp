#include "sim_core/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

TEST(Scheduler, AStaleIdDoesNotCancelTheEventThatReusesItsSlot)
{
    Scheduler sched;
    int runs = 0;
    Scheduler::EventId first = sched.At(10, [&] { ++runs; });
    sched.AdvanceTo(10);
    ASSERT_EQ(runs, 1);
    // The next event takes the freed slot; the old id must not reach it.
    Scheduler::EventId second = sched.At(20, [&] { runs += 10; });
    EXPECT_NE(first, second);
    EXPECT_NE(second, 0u);
    sched.Cancel(first);
    sched.Cancel(0);
    EXPECT_EQ(sched.Pending(), 1u);
    sched.AdvanceTo(20);
    EXPECT_EQ(runs, 11);
    // A cancelled event's slot is reused only after it left the queue.
    Scheduler::EventId third = sched.At(30, [&] { runs += 100; });
    sched.Cancel(third);
    Scheduler::EventId fourth = sched.At(30, [&] { runs += 1000; });
    EXPECT_NE(third, fourth);
    sched.Cancel(third);
    sched.AdvanceTo(40);
    EXPECT_EQ(runs, 1011);
    EXPECT_EQ(sched.EventsRun(), 3u);
}

// Many events at clustered times, some cancelled, some scheduling others:
// they run exactly in the order of (time, order of scheduling).
TEST(Scheduler, ManyEventsRunInTimeThenSchedulingOrder)
{
    Scheduler sched;
    struct Planned {
        Nanos when;
        int serial;
    };
    std::vector<Planned> expected;
    std::vector<int> ran;
    std::vector<Scheduler::EventId> ids;
    std::uint32_t x = 7;
    int serial = 0;
    auto plan = [&](Nanos when) {
        const int mine = serial++;
        ids.push_back(sched.At(when, [&ran, mine] { ran.push_back(mine); }));
        expected.push_back({when, mine});
    };
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        plan((x >> 16) % 97);  // many equal times
    }
    for (std::size_t i = 0; i < ids.size(); i += 3) {
        sched.Cancel(ids[i]);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Planned& a, const Planned& b) { return a.when < b.when; });
    std::vector<int> want;
    for (const Planned& p : expected) {
        if (p.serial % 3 != 0) {
            want.push_back(p.serial);
        }
    }
    EXPECT_EQ(sched.Pending(), want.size());
    sched.AdvanceTo(1000);
    EXPECT_EQ(ran, want);
    EXPECT_EQ(sched.Pending(), 0u);
    EXPECT_FALSE(sched.NextTime().has_value());
}

}  // namespace
