/* A user's application in C: start-up, an LED switch before configuration,
 * formatted console output, then it waits for a key. */
#include "can_driver.h"
#include "controller_runtime.h"

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    int16_t n;
    SysStartup();
    CAN_Led1On();
    n = ConPrintf("Default=%d\n\r", 26);
    ConPrintf("%d\n", n);
    while (!ConKeyReady()) {
        TickDelayMs(10);
    }
    ConPutString("bye\n");
    return 0;
}
