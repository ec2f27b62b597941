/*
 * autobaud: finds the bus's bit rate among twelve candidates, then prints
 * every received frame and sends the extended test frame every 100 ms.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

#define CANDIDATE_COUNT  12u
#define PROBE_TIMEOUT_MS 500u
#define PASS_DELAY_MS    100u

static const uint32_t candidateBitRates[CANDIDATE_COUNT] = {1000000UL, 800000UL, 500000UL, 250000UL, 200000UL, 125000UL,
                                                            100000UL,  50000UL,  25000UL,  20000UL,  10000UL,  5000UL};

/* Holds its caller for the blink's delay of about 3 ms on the delay timer, while main waits on the
   millisecond counter, so the two do not restart each other's timer. */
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
    uint32_t bitRate = DEMO_BIT_RATE;
    uint16_t candidate;
    CanResult result = CAN_OK;
    int status = DEMO_EXIT_KEY;

    SysStartup();
    ConPrintf("Start to detect CAN bus baudrate\r\n");
    for (candidate = 0; candidate < CANDIDATE_COUNT; ++candidate) {
        result = CAN_SearchBaud(candidateBitRates[candidate], 0, 0, PROBE_TIMEOUT_MS);
        if (result != CAN_ERR_SEARCH_FAILED) {
            break;
        }
    }
    if (result == CAN_OK) {
        bitRate = candidateBitRates[candidate];
        ConPrintf("Find CAN Baudrate: %lu\r\n", bitRate);
    } else if (result == CAN_ERR_SEARCH_FAILED) {
        ConPrintf("Timeout, CAN Baudrate Not Find, use default setting.\r\n");
    } else {
        ConPrintf("CAN_SearchBaud Error, %d\r\n", (int)result);
    }

    DemoLedsOff();
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_RX_TX, bitRate, DEMO_RAW_BTR0, DEMO_RAW_BTR1, DEMO_ACCEPT_ALL_CODE,
                       DEMO_ACCEPT_ALL_MASK);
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
