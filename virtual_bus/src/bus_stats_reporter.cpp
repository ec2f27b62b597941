/*
 * Writes a bus statistics report once per period of simulated time, using a scheduler event that
 * renews itself, and a final one on destruction.
 */
#include "virtual_bus/bus_stats_reporter.h"

namespace vbus {

BusStatsReporter::BusStatsReporter(Bus& bus, std::FILE* out, std::string prefix)
    : bus_(bus), stats_(bus), out_(out), prefix_(std::move(prefix)), next_(bus.Sched().Now())
{
    ScheduleNext();
}

BusStatsReporter::~BusStatsReporter()
{
    // The event's callback captures this, so it must be cancelled before the object goes.
    bus_.Sched().Cancel(event_);
    const Nanos now = bus_.Sched().Now();
    if (now >= next_ - kPeriod + kNanosPerMilli) {  // a part of a second worth a line
        Report(now);
    }
}

void BusStatsReporter::ScheduleNext()
{
    // Counting on from the planned time keeps reports on a fixed grid.
    next_ += kPeriod;
    event_ = bus_.Sched().At(next_, [this] {
        event_ = 0;
        Report(bus_.Sched().Now());
        ScheduleNext();
    });
}

void BusStatsReporter::Report(Nanos now)
{
    const std::string text = FormatBusStats(stats_.Take(now), prefix_);
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

}  // namespace vbus
