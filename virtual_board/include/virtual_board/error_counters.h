// The controller's error counters and the states they give: warning (error
// status), error passive and bus-off. Each change returns the interrupt bits
// it raises (EI, EPI); the counting rules are the bus's (vbus::fault).
#pragma once

#include <cstdint>

#include "virtual_board/controller_regs.h"
#include "virtual_bus/fault_confinement.h"

namespace vboard {

class ErrorCounters {
public:
    // As after a hardware reset (also the state a new object starts in): both
    // counters 0, warning limit 96, error active.
    void Reset();

    unsigned Tx() const { return counters_.tx; }
    unsigned Rx() const { return counters_.rx; }
    std::uint8_t WarningLimit() const { return warningLimit_; }
    bool ErrorPassive() const { return errorPassive_; }
    bool ErrorStatus() const { return errorStatus_; }
    bool BusOff() const { return counters_.busOff; }

    // One outcome on the bus. A transmit error past 255 ends in bus-off.
    std::uint8_t Count(vbus::fault::Outcome outcome);
    // Whether counting `outcome` would change nothing and raise nothing.
    bool Unmoved(vbus::fault::Outcome outcome) const;

    // Bus-off: TXERR 127, RXERR 0. EI unless the node was bus-off already.
    std::uint8_t EnterBusOff();
    // One bus-free occurrence while recovering from bus-off: true once TXERR
    // had counted down to 0, that is at the 128th.
    bool CountRecoveryStep();
    // Back on the bus with both counters 0; EI.
    std::uint8_t BusOn();

    // Writes in reset mode. The counters' new states wait for ApplyWritten();
    // a TXERR write ends bus-off. 255 is not a count (it forces bus-off).
    void WriteTx(std::uint8_t value);
    void WriteRx(std::uint8_t value);  // ignored while bus-off
    std::uint8_t ApplyWritten();
    std::uint8_t SetWarningLimit(std::uint8_t limit);

private:
    std::uint8_t UpdateStates();

    vbus::fault::Counters counters_;
    std::uint8_t warningLimit_ = canreg::kEwlrAtReset;
    bool errorPassive_ = false;
    bool errorStatus_ = false;
    bool countersWritten_ = false;
    bool busOnWritten_ = false;
};

}  // namespace vboard
