// The application hook the driver's interrupt routine calls.
#include "can_driver.h"

extern "C" void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}
