#include "virtual_bus/fault_confinement.h"

namespace vbus {

namespace fault {

Counters Count(Counters c, Outcome outcome)
{
    if (c.busOff) {
        return c;
    }
    switch (outcome) {
    case Outcome::TxSuccess:
        if (c.tx > 0) {
            --c.tx;
        }
        break;
    case Outcome::TxAckError:
        // An error-passive transmitter that sees no acknowledge keeps its count.
        if (c.ErrorPassive()) {
            break;
        }
        [[fallthrough]];
    case Outcome::TxError:
        c.tx += kTxErrorStep;
        if (c.tx > kBusOffAbove) {
            c.busOff = true;
        }
        break;
    case Outcome::RxSuccess:
        if (c.rx >= kErrorPassiveLimit) {
            c.rx = kErrorPassiveLimit - 1;  // back to error active
        } else if (c.rx > 0) {
            --c.rx;
        }
        break;
    case Outcome::RxError:
        if (c.rx < kBusOffAbove) {
            ++c.rx;
        }
        break;
    }
    return c;
}

}  // namespace fault

}  // namespace vbus
