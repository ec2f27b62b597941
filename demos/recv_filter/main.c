/*
 * recv_filter: prints the received frames that pass an acceptance filter for
 * the extended identifiers 0x12345674 to 0x12345677, until a key is pressed.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

/* Single filter for extended data frames 0x12345674 to 0x12345677: identifier
 * bits 28..0 and the RTR bit compared, identifier bits 1 and 0 free. */
#define FILTER_CODE 0x91A2B3A8UL
#define FILTER_MASK 0x00000018UL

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
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_RX, DEMO_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1, FILTER_CODE,
                       FILTER_MASK);
    if (!DemoConfigReport(result)) {
        return DEMO_EXIT_CONFIG_FAILED;
    }
    (void)CAN_AllocQueue(DEMO_RING_RX, DEMO_RING_SLOTS);
    CAN_HookInterrupt();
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
