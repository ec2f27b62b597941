/*
 * transceive: at 125000 bit/s with both rings, prints every received frame and
 * sends the extended test frame every 100 ms, until a key is pressed.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

#define PASS_DELAY_MS 100u

void CAN_UserIrq(uint8_t flags)
{
    DemoBlinkActivity(flags);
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
    int status = DEMO_EXIT_KEY;

    SysStartup();
    DemoLedsOff();
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_RX_TX, DEMO_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1,
                       DEMO_ACCEPT_ALL_CODE, DEMO_ACCEPT_ALL_MASK);
    if (!DemoConfigReport(result)) {
        return DEMO_EXIT_CONFIG_FAILED;
    }
    (void)CAN_AllocQueue(DEMO_RING_RX, DEMO_RING_SLOTS);
    (void)CAN_AllocQueue(DEMO_RING_TX, DEMO_RING_SLOTS);
    CAN_HookInterrupt();
    CAN_Led1On();
    ConPrintf("Press any key to exit the program.\n\r");

    for (;;) {
        result = CAN_ReadFrame(&mode, &id, &rtr, &len, data, &seconds, &microseconds);
        if (result == CAN_OK) {
            ++frameCount;
            DemoPrintFrame(frameCount, mode, id, rtr, len, data, seconds, microseconds);
        }
        DemoFillTestBytes(data);
        result = CAN_WriteFrame(DEMO_MODE_EXTENDED, DEMO_TEST_ID, DEMO_TEST_RTR, DEMO_TEST_LEN, data);
        if (!DemoTransmitReport(result)) {
            status = DEMO_EXIT_TX_FAILED;
            break;
        }
        DemoDelayMs(PASS_DELAY_MS);
        if (DemoKeyStep()) {
            break;
        }
    }

    DemoLedsOff();
    CAN_Shutdown();
    return status;
}
