/*
 * Works both rings of the driver without pause: every pass takes at most one
 * frame out of the receive ring (and prints it), queues one frame of its own
 * that carries a sequence number, and then stays busy for a varying while,
 * until a key waits. So frames pile up in the receive ring and are taken out
 * at moments that have nothing to do with their arrival. Small rings, so they
 * fill and wrap. The busy loop writes to an unconnected port, so the board
 * never takes it for idle polling and moves time on instruction by
 * instruction: the controller's interrupts fall anywhere in the loop. The
 * test compares what it printed and what reached the bus.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "hw_services.h"

#define STRESS_ID    0x1ABCDEF0ul
#define STRESS_SLOTS 8u
#define RING_RX      0u
#define RING_TX      1u
#define IRQ_RX_TX    3u
#define MAX_DATA     8u
#define BUSY_PORT    0x0080u /* nothing answers there */
#define BUSY_SPREAD  397u    /* busy passes: 0 to BUSY_SPREAD - 1 port writes */

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    uint32_t sent = 0;
    uint32_t received = 0;
    uint16_t passes = 0;
    uint8_t data[MAX_DATA];

    SysStartup();
    if (CAN_Setup(0, IRQ_RX_TX, 125000ul, 0, 0, 0x00000000ul, 0xFFFFFFFFul) != CAN_OK) {
        return 1;
    }
    if (CAN_AllocQueue(RING_RX, STRESS_SLOTS) != CAN_OK || CAN_AllocQueue(RING_TX, STRESS_SLOTS) != CAN_OK) {
        return 2;
    }
    CAN_HookInterrupt();
    while (!ConKeyReady()) {
        uint8_t mode, rtr, len;
        uint32_t id, seconds, microseconds;
        uint16_t busy;
        ++passes;
        if (CAN_ReadFrame(&mode, &id, &rtr, &len, data, &seconds, &microseconds) == CAN_OK) {
            uint16_t i;
            ++received;
            ConPrintf("R %lX", id);
            if (rtr) {
                ConPrintf(" R%u", (unsigned)len);
            } else {
                for (i = 0; i < len && i < MAX_DATA; ++i) {
                    ConPrintf(" %02X", (unsigned)data[i]);
                }
            }
            ConPrintf("\n");
        }
        for (busy = (uint16_t)(passes * 211u % BUSY_SPREAD); busy != 0; --busy) {
            HwOutByte(BUSY_PORT, (uint8_t)busy);
        }
        data[0] = (uint8_t)(sent >> 24);
        data[1] = (uint8_t)(sent >> 16);
        data[2] = (uint8_t)(sent >> 8);
        data[3] = (uint8_t)sent;
        {
            const CanResult r = CAN_WriteFrame(1, STRESS_ID, 0, 4, data);
            if (r == CAN_OK) {
                ++sent;
            } else if (r != CAN_ERR_TX_QUEUE_FULL) {
                ConPrintf("W %d\n", (int)r);
                return 3;
            }
        }
    }
    ConPrintf("sent %lu received %lu\n", sent, received);
    CAN_Shutdown();
    return 0;
}
