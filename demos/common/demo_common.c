#include "demo_common.h"

#include "controller_runtime.h"

/* Interrupt register bytes that light an activity LED. */
#define DEMO_FLAGS_RX_ONLY 0x01u
#define DEMO_FLAGS_TX_ONLY 0x02u
#define DEMO_BLINK_MS      3u

/* Flashes started by the hook, and those the main program has ended. */
static volatile uint16_t demoBlinkStarted = 0;
static uint16_t demoBlinkEnded = 0;
/* The flags of the latest flash, so that one cut short can be lit again. */
static volatile uint8_t demoBlinkFlags = 0;

static const uint8_t demoTestBytes[DEMO_DATA_BYTES] = {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89};

void DemoFillTestBytes(uint8_t* data)
{
    uint16_t i;
    for (i = 0; i < DEMO_DATA_BYTES; ++i) {
        data[i] = demoTestBytes[i];
    }
}

int DemoConfigReport(CanResult result)
{
    /* Results below CAN_OK pass as success too, without a message. */
    if (result <= CAN_OK) {
        return 1;
    }
    switch (result) {
    case CAN_ERR_RESET_MODE:
        ConPrintf("Reset Error!\n\r");
        break;
    case CAN_ERR_CONFIG:
        ConPrintf("\n\rConfiguration Failure!");
        break;
    case CAN_ERR_ACR:
        ConPrintf("\n\rSet ACR Error!");
        break;
    case CAN_ERR_AMR:
        ConPrintf("\n\rSet AMR Error!");
        break;
    case CAN_ERR_BTR:
        ConPrintf("\n\rSet Baud Rate Error!");
        break;
    case CAN_ERR_BITRATE:
        ConPrintf("\n\rBaud Rate Not Support!");
        break;
    default:
        ConPrintf("Default=%d\n\r", (int)result);
        break;
    }
    return 0;
}

int DemoTransmitReport(CanResult result)
{
    if (result == CAN_OK) {
        return 1;
    }
    /* Failures other than these two return 0 with no message. */
    if (result == CAN_ERR_TX_INCOMPLETE) {
        ConPrintf("Transmission is incomplete!\n");
    } else if (result == CAN_ERR_TX_LOCKED) {
        ConPrintf("CAN controller transmit Buffer is locked!\n");
    }
    return 0;
}

void DemoPrintFrame(uint32_t frameCount, uint8_t mode, uint32_t id, uint8_t rtr, uint8_t len, const uint8_t* data,
                    uint32_t seconds, uint32_t microseconds)
{
    uint16_t shown;
    uint16_t i;

    ConPrintf("%lu(%lus-%luus):Mode=%d,ID=%lx,RTR=%d,Len=%d", frameCount, seconds, microseconds, (int)mode, id,
              (int)rtr, (int)len);
    if (len != 0 && rtr == 0) {
        /* A length code above 8 still has only the 8 bytes of the buffer. */
        shown = len > DEMO_DATA_BYTES ? DEMO_DATA_BYTES : len;
        ConPrintf(",Data=");
        for (i = 0; i < shown; ++i) {
            ConPrintf("%x,", (int)data[i]);
        }
    }
    ConPrintf("\n\r");
}

int DemoKeyStep(void)
{
    if (ConKeyReady() != 0) {
        ConPrintf("Exit this program!\n");
        return 1;
    }
    return 0;
}

void DemoLedsOff(void)
{
    CAN_Led1Off();
    CAN_Led2Off();
    CAN_Led3Off();
}

static void DemoBlinkLight(uint8_t flags)
{
    if (flags == DEMO_FLAGS_RX_ONLY) {
        CAN_Led3On();
    } else if (flags == DEMO_FLAGS_TX_ONLY) {
        CAN_Led2On();
    }
}

void DemoBlinkActivity(uint8_t flags)
{
    if (demoBlinkStarted != demoBlinkEnded) {
        /* A flash still lit ends where the next begins, as when each one
         * waited out its 3 ms in here. */
        CAN_Led2Off();
        CAN_Led3Off();
    }
    DemoBlinkLight(flags);
    demoBlinkFlags = flags;
    TmrAlarmStart(DEMO_BLINK_MS);
    demoBlinkStarted = (uint16_t)(demoBlinkStarted + 1);
}

void DemoBlinkStep(void)
{
    uint16_t started;

    started = demoBlinkStarted;
    if (started == demoBlinkEnded || TmrAlarmDue() == 0) {
        return;
    }
    CAN_Led2Off();
    CAN_Led3Off();
    if (demoBlinkStarted != started) {
        /* A flash began after the alarm was read, and was darkened with the
         * one before: it is lit again, and its own alarm ends it. */
        DemoBlinkLight(demoBlinkFlags);
        return;
    }
    demoBlinkEnded = started;
}

void DemoDelayMs(uint16_t n)
{
    uint32_t start;

    if (n == 0) {
        return;
    }
    start = TickRead();
    /* Align to the next tick edge, then count n whole ticks. */
    while (TickRead() == start) {
        DemoBlinkStep();
    }
    start = start + 1;
    while (TickRead() - start < n) {
        DemoBlinkStep();
    }
}
