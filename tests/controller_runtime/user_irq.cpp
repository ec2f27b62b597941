// The application hook that every program linking the driver supplies; this
// binary provides it too, so it links with the driver's objects if pulled in.
#include <stdint.h>

extern "C" void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}
