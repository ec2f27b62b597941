// The interrupt controller as the processor sees it: while its request line
// (Cpu86::SetInterruptRequest) is active and the processor takes the
// interrupt, the acknowledge cycle returns the interrupt type and marks it in
// service.
#pragma once

#include <cstdint>

namespace board86 {

class InterruptAcknowledge {
public:
    virtual ~InterruptAcknowledge() = default;
    virtual uint8_t Acknowledge() = 0;
};

}  // namespace board86
