/* A program whose globals and routines have the names of the driver's and the
 * runtime's internal ones. The installed libraries keep those names to
 * themselves: the program links, the libraries never call its routines, and
 * it receives frames through the driver's own interrupt routine and ring. */
#include "can_driver.h"
#include "controller_runtime.h"

uint16_t CanState = 1u;
uint16_t SysState = 2u;
uint16_t ownCalls = 0u;

void CanIsr(void)
{
    ++ownCalls;
}

uint16_t CanRingNext(uint16_t index, uint16_t capacity)
{
    (void)capacity;
    ++ownCalls;
    return index;
}

void CanPioUpdate(void)
{
    ++ownCalls;
}

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    uint8_t mode;
    uint8_t rtr;
    uint8_t len;
    uint8_t data[8];
    uint32_t id;
    uint32_t seconds;
    uint32_t microseconds;
    uint16_t received = 0u;
    CanResult result;

    SysStartup();
    result = CAN_Setup(0u, 1u, 125000UL, 0u, 0u, 0x00000000UL, 0xFFFFFFFFUL);
    if (result == CAN_OK) {
        result = CAN_AllocQueue(0u, 64u);
    }
    if (result != CAN_OK) {
        ConPrintf("setup failed: %d\n", result);
        return 1;
    }
    CAN_HookInterrupt();
    CAN_Led1On();
    TickDelayMs(1000u);
    while (CAN_ReadFrame(&mode, &id, &rtr, &len, data, &seconds, &microseconds) == CAN_OK) {
        ++received;
    }
    CAN_Shutdown();
    ConPrintf("received %u, own %u %u %u\n", received, CanState, SysState, ownCalls);
    return 0;
}
