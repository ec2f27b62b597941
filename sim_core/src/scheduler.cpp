#include "sim_core/scheduler.h"

namespace simcore {

Scheduler::EventId Scheduler::At(Nanos when, Callback cb)
{
    EventId id = nextId_++;
    queue_.push(Event{when < now_ ? now_ : when, id, std::move(cb)});
    live_.insert(id);
    return id;
}

void Scheduler::Cancel(EventId id)
{
    live_.erase(id);
    DropCancelledTop();
}

void Scheduler::DropCancelledTop()
{
    while (!queue_.empty() && live_.count(queue_.top().id) == 0) {
        queue_.pop();
    }
}

std::optional<Nanos> Scheduler::NextTime()
{
    DropCancelledTop();
    if (queue_.empty()) {
        return std::nullopt;
    }
    return queue_.top().when;
}

void Scheduler::AdvanceTo(Nanos t)
{
    for (;;) {
        DropCancelledTop();
        if (queue_.empty() || queue_.top().when > t) {
            break;
        }
        Event ev = queue_.top();
        queue_.pop();
        live_.erase(ev.id);
        if (ev.when > now_) {
            now_ = ev.when;
        }
        ev.cb();
    }
    if (t > now_) {
        now_ = t;
    }
}

}  // namespace simcore
