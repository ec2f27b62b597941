/*
 * A sender that keeps a 1 Mbit/s bus saturated: a numbered run of extended
 * 8-byte frames through the TX ring, a full ring waited out, then it waits
 * for the key. A failed write other than a full ring ends it with status 4.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

#define FAST_BIT_RATE 1000000UL
#define FRAME_COUNT   3000u
#define FIRST_ID      0x1000000UL

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    uint8_t data[DEMO_DATA_BYTES];
    uint32_t sent = 0;
    uint16_t i;
    CanResult result;

    SysStartup();
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_TX, FAST_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1,
                       DEMO_ACCEPT_ALL_CODE, DEMO_ACCEPT_ALL_MASK);
    if (!DemoConfigReport(result)) {
        return DEMO_EXIT_CONFIG_FAILED;
    }
    (void)CAN_AllocQueue(DEMO_RING_TX, DEMO_RING_SLOTS);
    CAN_HookInterrupt();
    ConPrintf("Press any key to exit the program.\n\r");
    while (sent < FRAME_COUNT) {
        for (i = 0; i < DEMO_DATA_BYTES; ++i) {
            data[i] = (uint8_t)sent;
        }
        result = CAN_WriteFrame(DEMO_MODE_EXTENDED, FIRST_ID + sent, 0, DEMO_DATA_BYTES, data);
        if (result == CAN_OK) {
            ++sent;
        } else if (result != CAN_ERR_TX_QUEUE_FULL) {
            ConPrintf("write result %d\n\r", (int)result);
            CAN_Shutdown();
            return DEMO_EXIT_TX_FAILED;
        }
    }
    ConPrintf("sent %lu\n\r", sent);
    while (!DemoKeyStep()) {
    }
    CAN_Shutdown();
    return DEMO_EXIT_KEY;
}
