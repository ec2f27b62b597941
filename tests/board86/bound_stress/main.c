/*
 * Entries of the interrupt routine that run to their pass bound: at 1 Mbit/s
 * the shortest frames come in bursts, and each round the program keeps
 * interrupts off for a varying while (up to about 0.9 ms), so that the
 * controller's receive FIFO fills and the next entry has more to do than its
 * passes take; the rest must bring the next entry at once (INT0 is
 * level-triggered). Each round also queues a numbered frame of its own,
 * whose transmit interrupt falls anywhere in those entries. Prints what it
 * read; the test compares that and what reached the bus.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "hw_services.h"

#define OWN_ID      0x1ABCDEF2ul
#define RX_SLOTS    200u
#define TX_SLOTS    8u
#define RING_RX     0u
#define RING_TX     1u
#define IRQ_RX_TX   3u
#define MAX_DATA    8u
#define BUSY_PORT   0x0080u /* nothing answers there */
#define BUSY_SPREAD 1201u   /* busy passes with interrupts off: 0 to BUSY_SPREAD - 1 */

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    uint32_t sent = 0;
    uint32_t received = 0;
    uint16_t rounds = 0;
    uint16_t busy;
    uint8_t data[MAX_DATA];
    uint8_t mode, rtr, len;
    uint32_t id, seconds, microseconds;
    CanResult r;

    SysStartup();
    if (CAN_Setup(0, IRQ_RX_TX, 1000000ul, 0, 0, 0x00000000ul, 0xFFFFFFFFul) != CAN_OK) {
        return 1;
    }
    if (CAN_AllocQueue(RING_RX, RX_SLOTS) != CAN_OK || CAN_AllocQueue(RING_TX, TX_SLOTS) != CAN_OK) {
        return 2;
    }
    CAN_HookInterrupt();
    while (!ConKeyReady()) {
        ++rounds;
        data[0] = (uint8_t)(sent >> 24);
        data[1] = (uint8_t)(sent >> 16);
        data[2] = (uint8_t)(sent >> 8);
        data[3] = (uint8_t)sent;
        r = CAN_WriteFrame(1, OWN_ID, 0, 4, data);
        if (r == CAN_OK) {
            ++sent;
        } else if (r != CAN_ERR_TX_QUEUE_FULL) {
            ConPrintf("W %d\n", (int)r);
            return 3;
        }
        HwIrqDisable();
        for (busy = (uint16_t)(rounds * 283u % BUSY_SPREAD); busy != 0; --busy) {
            HwOutByte(BUSY_PORT, (uint8_t)busy);
        }
        HwIrqEnable();
        while (CAN_ReadFrame(&mode, &id, &rtr, &len, data, &seconds, &microseconds) == CAN_OK) {
            ++received;
            ConPrintf("R %lX\n", id);
        }
    }
    {
        uint8_t status;
        uint8_t overrun;
        CAN_ReadStatus(&status, &overrun);
        ConPrintf("sent %lu received %lu status %u overrun %u\n", sent, received, (unsigned)status, (unsigned)overrun);
    }
    CAN_Shutdown();
    return 0;
}
