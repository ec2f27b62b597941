/*
 * A receiver at 1 Mbit/s that takes every frame from the interrupt-driven RX
 * ring and folds it into a count and a checksum of the frames in their order
 * (FNV-1a over format, identifier, RTR flag, length and data), printing
 * nothing until the end frame (standard identifier 7FF, no data) arrives or a
 * key is pressed; then it prints "frames=N hash=H" and ends. Two boards that
 * print the same line received the same frames in the same order. It says
 * "ready" once its controller is set up, so a sender knows when to begin.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "demo_common.h"

#define RX_TALLY_BIT_RATE      1000000UL
#define RX_TALLY_END_ID        0x7FFUL
#define RX_TALLY_HASH_START    2166136261UL
#define RX_TALLY_HASH_PRIME    16777619UL
#define RX_TALLY_BYTE_MASK     0xFFUL
#define RX_TALLY_BITS_PER_BYTE 8

static uint32_t tallyHash = RX_TALLY_HASH_START;

static void TallyByte(uint8_t value)
{
    tallyHash = (tallyHash ^ (uint32_t)value) * RX_TALLY_HASH_PRIME;
}

static void TallyFrame(uint8_t mode, uint32_t id, uint8_t rtr, uint8_t len, const uint8_t* data)
{
    uint8_t i;
    uint8_t kept;

    TallyByte(mode);
    for (i = 0; i < 4; ++i) {
        TallyByte((uint8_t)((id >> (i * RX_TALLY_BITS_PER_BYTE)) & RX_TALLY_BYTE_MASK));
    }
    TallyByte(rtr);
    TallyByte(len);
    kept = rtr ? 0 : (len < DEMO_DATA_BYTES ? len : DEMO_DATA_BYTES);
    for (i = 0; i < kept; ++i) {
        TallyByte(data[i]);
    }
}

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
    int ended = 0;
    CanResult result;

    SysStartup();
    result = CAN_Setup(DEMO_CLOCK_SELECT, DEMO_IRQ_RX, RX_TALLY_BIT_RATE, DEMO_RAW_BTR0, DEMO_RAW_BTR1,
                       DEMO_ACCEPT_ALL_CODE, DEMO_ACCEPT_ALL_MASK);
    if (!DemoConfigReport(result)) {
        return 0;
    }
    (void)CAN_AllocQueue(DEMO_RING_RX, DEMO_RING_SLOTS);
    CAN_HookInterrupt();
    ConPrintf("ready\n\r");

    while (!ended && !ConKeyReady()) {
        result = CAN_ReadFrame(&mode, &id, &rtr, &len, data, &seconds, &microseconds);
        if (result == CAN_OK) {
            if (mode == 0 && id == RX_TALLY_END_ID && rtr == 0 && len == 0) {
                ended = 1;
            } else {
                TallyFrame(mode, id, rtr, len, data);
                ++frameCount;
            }
        }
    }
    ConPrintf("frames=%lu hash=%08lX\n\r", (unsigned long)frameCount, (unsigned long)tallyHash);
    CAN_Shutdown();
    return 0;
}
