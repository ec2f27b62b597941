/*
 * The transmit ring's flush and the writes after it, at every timing: each
 * round queues a frame, stays busy for a varying while (the frame is then on
 * the bus, or has just ended with its transmit interrupt still to come, or
 * that interrupt has been served), flushes the TX ring and writes two
 * numbered frames at once. Whatever the moment, both numbered frames of every
 * round must reach the bus in order; the frame before the flush may or may
 * not. The busy loop writes to an unconnected port, so the board moves time
 * on instruction by instruction and the transmit interrupt falls anywhere.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "hw_services.h"

#define FLUSHED_ID   0x100ul
#define KEPT_ID      0x1ABCDEF1ul
#define RING_TX      1u
#define IRQ_TX       2u
#define SLOTS        8u
#define DATA_BYTES   4u
#define BUSY_PORT    0x0080u /* nothing answers there */
#define BUSY_SPREAD  409u    /* busy passes: 0 to BUSY_SPREAD - 1 port writes */
#define ROUND_GAP_MS 2u      /* the round's frames are sent meanwhile */

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

static int Send(uint32_t id, uint32_t number)
{
    uint8_t data[DATA_BYTES];
    CanResult r;

    data[0] = (uint8_t)(number >> 24);
    data[1] = (uint8_t)(number >> 16);
    data[2] = (uint8_t)(number >> 8);
    data[3] = (uint8_t)number;
    r = CAN_WriteFrame(1, id, 0, DATA_BYTES, data);
    if (r != CAN_OK) {
        ConPrintf("W %d\n", (int)r);
        return 0;
    }
    return 1;
}

int main(void)
{
    uint32_t rounds = 0;
    uint32_t kept = 0;
    uint16_t busy;

    SysStartup();
    if (CAN_Setup(0, IRQ_TX, 500000ul, 0, 0, 0x00000000ul, 0xFFFFFFFFul) != CAN_OK) {
        return 1;
    }
    if (CAN_AllocQueue(RING_TX, SLOTS) != CAN_OK) {
        return 2;
    }
    CAN_HookInterrupt();
    while (!ConKeyReady()) {
        if (!Send(FLUSHED_ID, rounds)) {
            return 3;
        }
        for (busy = (uint16_t)(rounds * 37u % BUSY_SPREAD); busy != 0; --busy) {
            HwOutByte(BUSY_PORT, (uint8_t)busy);
        }
        CAN_FlushTxQueue();
        if (!Send(KEPT_ID, kept) || !Send(KEPT_ID, kept + 1u)) {
            return 3;
        }
        kept += 2u;
        ++rounds;
        TickDelayMs(ROUND_GAP_MS);
    }
    ConPrintf("rounds %lu kept %lu\n", rounds, kept);
    CAN_Shutdown();
    return 0;
}
