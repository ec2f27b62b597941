#include "sim_core/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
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

// A step by a duration runs what falls due within it, an event that starts
// within the step runs at its time, and the clock ends the whole step on.
TEST(Scheduler, AStepRunsWhatFallsDueWithinItAndEndsItsLengthOn)
{
    Scheduler sched;
    std::vector<Nanos> ran;
    sched.At(10, [&] {
        ran.push_back(sched.Now());
        sched.After(3, [&] { ran.push_back(sched.Now()); });
    });
    sched.AdvanceBy(9);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(sched.Now(), 9u);
    sched.AdvanceBy(1);  // due exactly at the end of the step
    EXPECT_EQ(ran, (std::vector<Nanos>{10}));
    EXPECT_EQ(sched.Now(), 10u);
    sched.AdvanceBy(5);
    EXPECT_EQ(ran, (std::vector<Nanos>{10, 13}));
    EXPECT_EQ(sched.Now(), 15u);
    sched.At(2, [&] { ran.push_back(sched.Now()); });  // in the past: runs at once, at now
    sched.AdvanceBy(0);
    EXPECT_EQ(ran, (std::vector<Nanos>{10, 13, 15}));
    EXPECT_EQ(sched.Now(), 15u);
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

// A plain model of the queue: every waiting event in one list, the next one
// found by scanning for the least (time, order of scheduling).
class ModelQueue {
public:
    struct Waiting {
        Nanos when;
        std::uint64_t order;
        int serial;
    };
    void At(Nanos now, Nanos when, int serial) { waiting_.push_back({std::max(when, now), order_++, serial}); }
    void Cancel(int serial)
    {
        waiting_.erase(
            std::remove_if(waiting_.begin(), waiting_.end(), [serial](const Waiting& w) { return w.serial == serial; }),
            waiting_.end());
    }
    // Takes the next event due by t, if any.
    bool Next(Nanos t, Waiting& out)
    {
        auto least = std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
            return a.when != b.when ? a.when < b.when : a.order < b.order;
        });
        if (least == waiting_.end() || least->when > t) {
            return false;
        }
        out = *least;
        waiting_.erase(least);
        return true;
    }
    std::optional<Nanos> NextTime() const
    {
        std::optional<Nanos> next;
        for (const Waiting& w : waiting_) {
            next = next ? std::min(*next, w.when) : w.when;
        }
        return next;
    }

private:
    std::vector<Waiting> waiting_;
    std::uint64_t order_ = 0;
};

// Events that schedule more events while they run: at the current time (the
// steps of one instant), in the past, a little later, and cancellations of
// waiting ones, mixed with events scheduled between advances. Each event, as
// it runs, must be the model's next one, at the model's time.
TEST(Scheduler, EventsScheduledWhileRunningKeepTimeThenSchedulingOrder)
{
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        Scheduler sched;
        ModelQueue model;
        std::vector<Scheduler::EventId> ids;
        Nanos target = 0;  // of the advance under way
        std::uint64_t ran = 0;
        std::uint64_t mismatches = 0;
        std::uint32_t x = seed;
        auto random = [&x](std::uint32_t below) {
            x = x * 1103515245u + 12345u;
            return (x >> 16) % below;
        };
        std::function<void(Nanos)> plan;
        std::function<void(int)> body = [&](int serial) {
            ModelQueue::Waiting next{};
            if (!model.Next(target, next) || next.serial != serial || next.when != sched.Now()) {
                ++mismatches;
            }
            ++ran;
            const std::uint32_t children = ids.size() < 4000 ? random(3) : 0;
            for (std::uint32_t c = 0; c < children; ++c) {
                const std::uint32_t kind = random(6);
                const Nanos now = sched.Now();
                plan(kind < 3 ? now : kind == 3 ? now - std::min<Nanos>(now, random(5)) : now + random(4));
            }
            if (random(4) == 0) {
                const int victim = static_cast<int>(random(static_cast<std::uint32_t>(ids.size())));
                sched.Cancel(ids[static_cast<std::size_t>(victim)]);
                model.Cancel(victim);
            }
        };
        plan = [&](Nanos when) {
            const int serial = static_cast<int>(ids.size());
            ids.push_back(sched.At(when, [&body, serial] { body(serial); }));
            model.At(sched.Now(), when, serial);
        };
        for (int step = 0; step < 300; ++step) {
            const std::uint32_t outside = random(3);
            for (std::uint32_t i = 0; i < outside; ++i) {
                plan(target + random(3));  // often at the current time
            }
            ASSERT_EQ(sched.NextTime(), model.NextTime()) << seed << " " << step;
            target += random(4);
            sched.AdvanceTo(target);
            ModelQueue::Waiting left{};
            ASSERT_FALSE(model.Next(target, left)) << seed << " " << step << " " << left.serial;
            ASSERT_EQ(sched.Now(), target);
        }
        EXPECT_EQ(mismatches, 0u) << seed;
        EXPECT_GT(ran, 300u) << seed;
    }
}

// A deferred part is called back once, before anything else is scheduled
// (through now) or before another event runs (through the instant before
// it), and what it schedules then keeps its place: its events at the waiting
// event's instant come after that event, which was scheduled first.
class RecordingPart : public Scheduler::Deferred {
public:
    explicit RecordingPart(Scheduler& sched, std::string& order) : sched_(sched), order_(order) {}
    void CatchUp(Nanos through) override
    {
        calls.push_back(through);
        sched_.At(through + 1, [this] { order_ += 'p'; });
    }
    std::vector<Nanos> calls;

private:
    Scheduler& sched_;
    std::string& order_;
};

TEST(Scheduler, ADeferredPartCatchesUpBeforeAnythingIsScheduledOrRuns)
{
    Scheduler sched;
    std::string order;
    RecordingPart part(sched, order);

    sched.At(50, [&] { order += 'e'; });  // waiting before the part defers
    sched.AdvanceTo(20);
    sched.SetDeferred(&part);
    EXPECT_TRUE(sched.Deferring());
    sched.AdvanceTo(40);  // time alone passes: nothing to catch up
    EXPECT_TRUE(part.calls.empty());
    sched.AdvanceTo(60);
    EXPECT_EQ(part.calls, (std::vector<Nanos>{49})) << "before the event at 50";
    EXPECT_EQ(order, "ep") << "the event first, then the part's own at its instant";
    EXPECT_FALSE(sched.Deferring());

    sched.SetDeferred(&part);
    sched.At(100, [&] { order += 'x'; });
    EXPECT_EQ(part.calls, (std::vector<Nanos>{49, 60})) << "through now, before the new event is placed";
    sched.AdvanceTo(100);
    EXPECT_EQ(order, "eppx");
}

}  // namespace
