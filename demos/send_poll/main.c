/*
 * send_poll: sends the test frame by polling the controller, alternately as an
 * extended and as a standard frame, one every 500 ms, until a key is pressed.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

#define SEND_DELAY_MS 500u

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    uint8_t data[DEMO_DATA_BYTES];
    CanResult result;
    int status = DEMO_EXIT_KEY;

    SysStartup();
    DemoLedsOff();
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_NONE, DEMO_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1,
                       DEMO_ACCEPT_ALL_CODE, DEMO_ACCEPT_ALL_MASK);
    if (!DemoConfigReport(result)) {
        return DEMO_EXIT_CONFIG_FAILED;
    }
    ConPrintf("Press any key to exit the program.\n\r");
    DemoFillTestBytes(data);

    for (;;) {
        result = CAN_WriteFrame(DEMO_MODE_EXTENDED, DEMO_TEST_ID, DEMO_TEST_RTR, DEMO_TEST_LEN, data);
        if (!DemoTransmitReport(result)) {
            status = DEMO_EXIT_TX_FAILED;
            break;
        }
        TickDelayMs(SEND_DELAY_MS);
        result = CAN_WriteFrame(DEMO_MODE_STANDARD, DEMO_TEST_ID, DEMO_TEST_RTR, DEMO_TEST_LEN, data);
        if (!DemoTransmitReport(result)) {
            status = DEMO_EXIT_TX_FAILED;
            break;
        }
        TickDelayMs(SEND_DELAY_MS);
        if (DemoKeyStep()) {
            break;
        }
    }

    CAN_Shutdown();
    return status;
}
