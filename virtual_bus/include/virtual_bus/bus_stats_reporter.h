// The bus statistics of a board or the bus server (--stats): one report
// (vbus::FormatBusStats) for every second of bus time, on a stream, and one
// for the part of a second left when the bus is taken down.
#pragma once

#include <cstdio>
#include <string>

#include "virtual_bus/bus_stats.h"

namespace vbus {

class BusStatsReporter {
public:
    static constexpr Nanos kPeriod = kNanosPerSecond;

    // `prefix` starts every line ("board: ").
    BusStatsReporter(Bus& bus, std::FILE* out, std::string prefix);
    ~BusStatsReporter();
    BusStatsReporter(const BusStatsReporter&) = delete;
    BusStatsReporter& operator=(const BusStatsReporter&) = delete;

private:
    void Report(Nanos now);
    void ScheduleNext();

    Bus& bus_;
    BusStats stats_;
    std::FILE* out_;
    std::string prefix_;
    Nanos next_ = 0;
    Scheduler::EventId event_ = 0;
};

}  // namespace vbus
