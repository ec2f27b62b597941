/*
 * leds: lights LED 1, LED 2 and LED 3 in turn, 500 ms each, until a key is
 * pressed.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

#define STEP_DELAY_MS 500u
#define STEP_COUNT    3u

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    uint16_t step = 0;
    CanResult result;

    SysStartup();
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_NONE, DEMO_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1,
                       DEMO_ACCEPT_ALL_CODE, DEMO_ACCEPT_ALL_MASK);
    if (!DemoConfigReport(result)) {
        return DEMO_EXIT_CONFIG_FAILED;
    }
    ConPrintf("Press any key to exit the program.\n\r");

    for (;;) {
        /* Each branch sets all three LEDs, so the pattern never depends on what was lit before,
           even on the first pass. */
        switch (step) {
        case 0:
            CAN_Led1On();
            CAN_Led2Off();
            CAN_Led3Off();
            break;
        case 1:
            CAN_Led1Off();
            CAN_Led2On();
            CAN_Led3Off();
            break;
        /* Step 2 lands here: the counter goes back to 0 on reaching 3, before the switch sees it. */
        default:
            CAN_Led1Off();
            CAN_Led2Off();
            CAN_Led3On();
            break;
        }
        ++step;
        if (step == STEP_COUNT) {
            step = 0;
        }
        TickDelayMs(STEP_DELAY_MS);
        /* Looked at once per step, after the delay, so a key press can take about 500 ms to end
           the loop. */
        if (DemoKeyStep()) {
            break;
        }
    }

    DemoLedsOff();
    CAN_Shutdown();
    return DEMO_EXIT_KEY;
}
