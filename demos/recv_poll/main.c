/*
 * recv_poll: prints every received frame, polled straight from the controller,
 * until a key is pressed.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    uint8_t mode = 0;
    uint32_t id = 0;
    uint8_t rtr = 0;
    uint8_t len = 0;
    uint8_t data[DEMO_DATA_BYTES];
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    uint32_t frameCount = 0;
    CanResult result;

    SysStartup();
    DemoLedsOff();
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_NONE, DEMO_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1,
                       DEMO_ACCEPT_ALL_CODE, DEMO_ACCEPT_ALL_MASK);
    if (!DemoConfigReport(result)) {
        return DEMO_EXIT_CONFIG_FAILED;
    }
    ConPrintf("Press any key to exit the program.\n\r");

    for (;;) {
        result = CAN_ReadFrame(&mode, &id, &rtr, &len, data, &seconds, &microseconds);
        if (result == CAN_OK) {
            ++frameCount;
            DemoPrintFrame(frameCount, mode, id, rtr, len, data, seconds, microseconds);
        }
        if (DemoKeyStep()) {
            break;
        }
    }

    CAN_Shutdown();
    return DEMO_EXIT_KEY;
}
