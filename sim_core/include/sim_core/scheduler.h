// The board's one scheduler: an integer clock in nanoseconds and the events
// waiting on it, run in order of time, then in the order they were scheduled,
// so that every run of the same scenario is identical.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_set>
#include <vector>

#include "sim_core/nanos.h"

namespace simcore {

class Scheduler {
public:
    using Callback = std::function<void()>;
    using EventId = std::uint64_t;

    Nanos Now() const { return now_; }

    // Schedules cb at `when` (an earlier time runs at the next advance, at now).
    EventId At(Nanos when, Callback cb);
    EventId After(Nanos delay, Callback cb) { return At(now_ + delay, std::move(cb)); }
    // Forgets a scheduled event; cancelling one that ran or was cancelled is harmless.
    void Cancel(EventId id);

    // Time of the earliest event still waiting.
    std::optional<Nanos> NextTime();
    // Runs every event due up to t, the clock standing at each event's time
    // while it runs, and leaves the clock at t (it never goes back).
    void AdvanceTo(Nanos t);
    std::size_t Pending() const { return live_.size(); }

private:
    struct Event {
        Nanos when;
        EventId id;
        Callback cb;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const
        {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };
    void DropCancelledTop();  // pops cancelled events off the top

    Nanos now_ = 0;
    EventId nextId_ = 1;
    std::priority_queue<Event, std::vector<Event>, Later> queue_;
    std::unordered_set<EventId> live_;  // scheduled, neither run nor cancelled
};

}  // namespace simcore
