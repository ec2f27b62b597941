#include "virtual_board/error_counters.h"

namespace vboard {

using namespace canreg;
namespace fault = vbus::fault;

void ErrorCounters::Reset()
{
    *this = ErrorCounters{};
}

std::uint8_t ErrorCounters::Count(fault::Outcome outcome)
{
    if (counters_.busOff) {
        return 0;  // a bus-off node counts nothing
    }
    if (outcome == fault::Outcome::RxSuccess && counters_.rx == 0) {
        return UpdateStates();  // nothing to count down: every frame of a healthy bus
    }
    counters_ = fault::Count(counters_, outcome);
    if (counters_.busOff) {
        counters_.busOff = false;  // bus-off sets counter values of its own
        return EnterBusOff();
    }
    return UpdateStates();
}

bool ErrorCounters::Unmoved(fault::Outcome outcome) const
{
    ErrorCounters after = *this;
    const std::uint8_t raised = after.Count(outcome);
    return raised == 0 && after.counters_.tx == counters_.tx && after.counters_.rx == counters_.rx &&
           after.counters_.busOff == counters_.busOff && after.errorPassive_ == errorPassive_ &&
           after.errorStatus_ == errorStatus_;
}

std::uint8_t ErrorCounters::EnterBusOff()
{
    const bool wasOff = counters_.busOff;
    counters_.busOff = true;
    errorPassive_ = false;  // bus-off is a state of its own
    errorStatus_ = true;
    counters_.tx = kBusOffRecoveryStart;
    counters_.rx = 0;
    return wasOff ? 0 : kIrEi;
}

bool ErrorCounters::CountRecoveryStep()
{
    if (counters_.tx == 0) {
        return true;
    }
    --counters_.tx;
    return false;
}

std::uint8_t ErrorCounters::BusOn()
{
    counters_ = fault::Counters{};
    errorStatus_ = false;
    errorPassive_ = false;
    return kIrEi;
}

void ErrorCounters::WriteTx(std::uint8_t value)
{
    if (counters_.busOff) {
        // Ends bus-off: after reset mode the controller waits for one bus-free only.
        counters_.busOff = false;
        busOnWritten_ = true;
    }
    counters_.tx = value;
    countersWritten_ = true;
}

void ErrorCounters::WriteRx(std::uint8_t value)
{
    if (counters_.busOff) {
        return;
    }
    counters_.rx = value;
    countersWritten_ = true;
}

std::uint8_t ErrorCounters::ApplyWritten()
{
    std::uint8_t raised = 0;
    if (busOnWritten_) {
        busOnWritten_ = false;
        raised |= kIrEi;  // the end of bus-off is a change of the bus status
    }
    if (countersWritten_) {
        countersWritten_ = false;
        raised |= UpdateStates();
    }
    return raised;
}

std::uint8_t ErrorCounters::SetWarningLimit(std::uint8_t limit)
{
    warningLimit_ = limit;
    return UpdateStates();
}

std::uint8_t ErrorCounters::UpdateStates()
{
    if (counters_.busOff) {
        return 0;  // ES and BS stay set until bus-on
    }
    std::uint8_t raised = 0;
    const bool passive = counters_.ErrorPassive();
    if (passive != errorPassive_) {
        errorPassive_ = passive;
        raised |= kIrEpi;  // both into and out of error passive
    }
    const bool warning = counters_.rx >= warningLimit_ || counters_.tx >= warningLimit_;
    if (warning != errorStatus_) {
        errorStatus_ = warning;
        raised |= kIrEi;
    }
    return raised;
}

}  // namespace vboard
