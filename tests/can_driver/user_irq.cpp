// The application hook the driver's interrupt routine calls; tests may look
// through it with a probe (user_irq_probe.h).
#include "can_driver.h"
#include "user_irq_probe.h"

namespace {

std::function<void(std::uint8_t)>& Probe()
{
    static std::function<void(std::uint8_t)> probe;
    return probe;
}

}  // namespace

void userirq::SetProbe(std::function<void(std::uint8_t flags)> probe)
{
    Probe() = std::move(probe);
}

extern "C" void CAN_UserIrq(uint8_t flags)
{
    if (Probe()) {
        Probe()(flags);
    }
}
