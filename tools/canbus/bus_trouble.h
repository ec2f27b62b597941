// Tells the server's operator when the bus is in trouble: on standard error,
// at most once a second, what went wrong since the last report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "virtual_bus/bus.h"

namespace canbus {

class BusTroubleReporter : public vbus::FrameObserver {
public:
    static constexpr vbus::Nanos kPeriod = vbus::kNanosPerSecond;

    explicit BusTroubleReporter(std::FILE* out) : out_(out) {}

    void OnBusFrame(vbus::Nanos, const vbus::Frame&) override {}
    void OnBusError(vbus::Nanos when, const vbus::BusErrorEvent& event) override;

private:
    std::FILE* out_;
    bool reported_ = false;
    vbus::Nanos lastReport_ = 0;
    std::uint64_t noAck_ = 0;
    std::uint64_t destroyed_ = 0;
    std::string states_;  // the error-passive and bus-off changes since the last report
};

}  // namespace canbus
