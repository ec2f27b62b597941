/*
 * Tallies bus errors between reports and prints the sum when an error arrives after the period has
 * run out, then starts the tally afresh.
 */
#include "bus_trouble.h"

namespace canbus {

void BusTroubleReporter::OnBusError(vbus::Nanos when, const vbus::BusErrorEvent& event)
{
    switch (event.kind) {
    case vbus::BusErrorEvent::Kind::NoAck:
        ++noAck_;
        break;
    case vbus::BusErrorEvent::Kind::Protocol:
        ++destroyed_;
        break;
    case vbus::BusErrorEvent::Kind::ErrorPassive:
        states_ += "; " + event.node + " is error passive";
        break;
    case vbus::BusErrorEvent::Kind::BusOff:
        states_ += "; " + event.node + " is bus-off";
        break;
    }
    // reported_ lets the first error print at once. After a report at 5.0 s, an error at 5.4 s is
    // only kept, and goes out with the first one at 6.0 s or later.
    if (reported_ && when - lastReport_ < kPeriod) {
        return;
    }
    std::fprintf(out_, "canbus: bus trouble: %llu frames not acknowledged, %llu destroyed by error flags%s\n",
                 static_cast<unsigned long long>(noAck_), static_cast<unsigned long long>(destroyed_), states_.c_str());
    std::fflush(out_);
    reported_ = true;
    lastReport_ = when;
    noAck_ = 0;
    destroyed_ = 0;
    states_.clear();
}

}  // namespace canbus
