/*
 * A receiver at 1 Mbit/s (or RX_COUNT_BIT_RATE as built) that takes every frame from the interrupt-driven RX
 * ring and only counts it, until a key is pressed; then prints the count.
 * It measures the receive path without the cost of the console.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

#ifndef RX_COUNT_BIT_RATE
#define RX_COUNT_BIT_RATE 1000000UL
#endif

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
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_RX, RX_COUNT_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1,
                       DEMO_ACCEPT_ALL_CODE, DEMO_ACCEPT_ALL_MASK);
    if (!DemoConfigReport(result)) {
        return 0;
    }
    (void)CAN_AllocQueue(DEMO_RING_RX, DEMO_RING_SLOTS);
    CAN_HookInterrupt();

    while (!ConKeyReady()) {
        result = CAN_ReadFrame(&mode, &id, &rtr, &len, data, &seconds, &microseconds);
        if (result == CAN_OK) {
            ++frameCount;
        }
    }
    ConPrintf("frames=%lu\n\r", (unsigned long)frameCount);
    CAN_Shutdown();
    return 0;
}
