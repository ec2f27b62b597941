/* Interrupt service and ring buffers: CanIsr on INT0 (type 12), the rings it
 * fills and drains, their management, and taking the driver out of service. */
#include <stdlib.h>
#include <string.h>

#include "can_internal.h"

#define DIR_RX 0u
#define DIR_TX 1u

static void MaskInt0(void)
{
    HwOutWord(PCB_INT0_CONTROL, PCB_INT0_MASKED);
}

static void EndInt0AndUnmask(void)
{
    HwOutWord(PCB_EOI, PCB_EOI_SPECIFIC_INT0);
    HwOutWord(PCB_INT0_CONTROL, PCB_INT0_ENABLED);
}

/* The interrupt enable value as it stands: the configured one, without RIE
 * while CanIsr holds it. */
static uint8_t EnablesInForce(void)
{
    return (uint8_t)(CanState.rxIrqHeld == 1 ? (CanState.ierConfigured & ~CAN_IER_RIE) : CanState.ierConfigured);
}

void CanIsrReceive(void)
{
    uint8_t* slot = CanState.rxQueue[CanState.rxHead].bytes;
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    uint16_t next;
    uint8_t k;
    for (k = 0; k < CAN_IMAGE_SIZE; ++k) {
        slot[k] = HwInByte((uint16_t)(CAN_REG_FRAME_BUFFER + k));
    }
    HwOutByte(CAN_REG_COMMAND, CAN_CMD_RRB);
    CanTimestamp(&seconds, &microseconds);
    CanStoreLe32(slot + CAN_SLOT_SECONDS, seconds);
    CanStoreLe32(slot + CAN_SLOT_MICROSECONDS, microseconds);

    next = CanRingNext(CanState.rxHead, CanState.rxCapacity);
    if (next == CanState.rxTail) {
        /* Full: the frame just read stays in the free slot and is dropped. */
        CanState.rxOverrun = 1;
    } else {
        CanState.rxHead = next;
        CanState.rxCount = (uint16_t)(CanState.rxCount + 1u);
    }
}

void CanIsrTransmit(void)
{
    const uint8_t* slot;
    uint8_t n;
    uint8_t k;
    CanState.txFlushedBusy = 0; /* the transmit buffer has been released */
    if (CanState.txStaleTiPossible == 1) {
        /* A frame went straight to the controller while the transmit
         * interrupt of a flushed one could still wait. With the buffer
         * locked this interrupt is that stale one: the frame on the bus
         * brings its own. */
        CanState.txStaleTiPossible = 0;
        if ((HwInByte(CAN_REG_STATUS) & CAN_SR_TBS) == 0) {
            return;
        }
    }
    if (CanState.txHead == CanState.txTail) {
        CanState.txIdle = 1;
        return;
    }
    slot = CanState.txQueue[CanState.txTail].bytes;
    /* DLC + 5 bytes, whatever the frame format. */
    n = (uint8_t)(CAN_FIELD_GET(CAN_FI_DLC, slot[0]) + CAN_EXT_HEADER_BYTES);
    for (k = 0; k < n; ++k) {
        HwOutByte((uint16_t)(CAN_REG_FRAME_BUFFER + k), slot[k]);
    }
    HwOutByte(CAN_REG_COMMAND, CAN_CMD_TR);
    CanState.txTail = CanRingNext(CanState.txTail, CanState.txCapacity);
}

void CanSearchIrqHook(uint8_t flags)
{
    if (flags == CAN_IR_BEI) {
        CanState.searchBusError = 1;
    } else if (flags == CAN_IR_RI) {
        CanState.searchGotFrame = 1;
    }
}

void CanReleaseRxIrq(void)
{
    uint16_t saved = HwIrqSave();
    HwIrqDisable();
    if (CanState.rxIrqHeld == 1) {
        CanState.rxIrqHeld = 0;
        HwOutByte(CAN_REG_INT_ENABLE, CanState.ierConfigured);
    }
    HwIrqRestore(saved);
}

void CanForgetRings(void)
{
    CanState.rxCapacity = 0;
    CanState.txCapacity = 0;
    CanState.rxHead = 0;
    CanState.rxTail = 0;
    CanState.txHead = 0;
    CanState.txTail = 0;
}

void CanResumeTransmission(void)
{
    uint16_t saved;
    if (CanState.txCapacity == 0 || CanState.txIdle == 1) {
        return;
    }
    saved = HwIrqSave();
    HwIrqDisable();
    if (CanState.txIdle == 0) {
        if ((HwInByte(CAN_REG_STATUS) & CAN_SR_TCS) == 0) {
            /* Reset mode withdrew the request; the frame is still in the
             * transmit buffer and is requested again. */
            HwOutByte(CAN_REG_COMMAND, CAN_CMD_TR);
        } else {
            /* It was sent, but reset mode cleared its transmit interrupt. */
            CanIsrTransmit();
        }
    }
    HwIrqRestore(saved);
}

/* Entered on INT0 with interrupts disabled; never enables them itself.
 *
 * INT0 is level-triggered (CAN_HookInterrupt sets LTM), and the controller's
 * interrupt output is active while any bit of its interrupt register is set;
 * reading the register clears every bit but RI, which stands while a frame
 * waits in the receive buffer. So the routine reads the register and serves
 * what it shows until a read shows nothing, or for CAN_ISR_MAX_PASSES passes:
 * what is still set then keeps the request standing, and the processor comes
 * straight back after the end of interrupt. No timing of causes can leave one
 * unserved, and nothing depends on an edge of the output, which writes of the
 * interrupt enable register cannot make (they neither clear a set bit nor
 * release the output).
 *
 * RI without an RX ring cannot be cleared here (the frame waits for a polled
 * read) and would hold the request for good, so RIE is taken out of the
 * enable register until the frame has been read: RI stands only while RIE is
 * set.
 *
 * The hooks: CanSearchIrqHook judges each byte read, as the detection reads
 * one cause at a time; CAN_UserIrq runs once per entry that read anything,
 * after all passes, with every cause of the entry (the OR of its reads). */
void CanIsr(void)
{
    uint8_t flags;
    uint8_t seen;
    uint16_t passes;

    MaskInt0();
    seen = 0;
    passes = 0;
    flags = HwInByte(CAN_REG_INTERRUPT);
    while (flags != 0) {
        seen = (uint8_t)(seen | flags);
        if (flags & CAN_IR_RI) {
            if (CanState.rxCapacity != 0) {
                CanIsrReceive();
            } else if (CanState.rxIrqHeld == 0) {
                CanState.rxIrqHeld = 1;
                HwOutByte(CAN_REG_INT_ENABLE, EnablesInForce());
            }
        }
        if (CanState.txCapacity != 0 && (flags & CAN_IR_TI)) {
            CanIsrTransmit();
        }
        CanSearchIrqHook(flags);
        passes = (uint16_t)(passes + 1);
        if (passes == CAN_ISR_MAX_PASSES) {
            break;
        }
        flags = HwInByte(CAN_REG_INTERRUPT);
    }
    if (seen != 0) {
        CAN_UserIrq(seen);
    }
    EndInt0AndUnmask();
}

CanResult CAN_AllocQueue(uint16_t dir, uint16_t slots)
{
    CanQueueSlot* block;
    if (slots == 0 || slots > CAN_QUEUE_MAX_SLOTS) {
        return CAN_ERR_QUEUE_ALLOC;
    }
    /* The capacity is 0 while a block is released or replaced and is stored
     * last: CanIsr uses a ring exactly when its capacity is not 0. */
    CAN_FreeQueue(dir);
    block = (CanQueueSlot*)malloc((size_t)slots * sizeof(CanQueueSlot));
    if (block == NULL) {
        return CAN_ERR_QUEUE_ALLOC;
    }
    if (dir == DIR_RX) {
        CanState.rxQueue = block;
        CanState.rxHead = 0;
        CanState.rxTail = 0;
        CanState.rxCount = 0;
        CanState.rxCapacity = slots;
        if (CanState.rxIrqHeld == 1) {
            CanReleaseRxIrq(); /* the ring takes the frames from now on */
        }
    } else {
        CanState.txQueue = block;
        CanState.txHead = 0;
        CanState.txTail = 0;
        CanState.txCapacity = slots;
    }
    return CAN_OK;
}

void CAN_FreeQueue(uint16_t dir)
{
    if (dir == DIR_RX) {
        if (CanState.rxCapacity != 0) {
            CanState.rxCapacity = 0;
            free(CanState.rxQueue);
        }
    } else if (CanState.txCapacity != 0) {
        CanState.txCapacity = 0;
        free(CanState.txQueue);
    }
}

void CAN_FlushRxQueue(void)
{
    uint8_t installed;
    if (CanState.rxCapacity == 0) {
        return;
    }
    installed = CanState.isrInstalled;
    if (installed == 1) {
        MaskInt0();
    }
    memset(CanState.rxQueue, 0, (size_t)CanState.rxCapacity * sizeof(CanQueueSlot));
    CanState.rxTail = 0;
    CanState.rxHead = 0;
    CanState.rxCount = 0;
    if (installed == 1) {
        EndInt0AndUnmask();
    }
}

void CAN_FlushTxQueue(void)
{
    uint8_t installed;
    if (CanState.txCapacity == 0) {
        return;
    }
    installed = CanState.isrInstalled;
    if (installed == 1) {
        MaskInt0();
    }
    memset(CanState.txQueue, 0, (size_t)CanState.txCapacity * sizeof(CanQueueSlot));
    CanState.txTail = 0;
    CanState.txHead = 0;
    if (CanState.txIdle == 0) {
        CanState.txFlushedBusy = 1; /* the frame in flight may still hold the transmit buffer */
    }
    CanState.txIdle = 1;
    if (installed == 1) {
        EndInt0AndUnmask();
    }
}

void CAN_HookInterrupt(void)
{
    if (CanState.isrInstalled == 1) {
        return;
    }
    CanState.prevInt0Control = HwInWord(PCB_INT0_CONTROL);
    MaskInt0();
    CanState.prevInt0Vector = HwGetVector(HW_INT0_TYPE);
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(CanIsr));
    EndInt0AndUnmask();
    CanState.isrInstalled = 1;
}

void CAN_UnhookInterrupt(void)
{
    if (CanState.isrInstalled == 0) {
        return;
    }
    MaskInt0();
    HwOutWord(PCB_EOI, PCB_EOI_SPECIFIC_INT0);
    HwSetVector(HW_INT0_TYPE, CanState.prevInt0Vector);
    HwOutWord(PCB_INT0_CONTROL, CanState.prevInt0Control);
    CanState.isrInstalled = 0;
}

uint16_t CAN_RxPending(void)
{
    uint16_t count;
    HwIrqDisable();
    count = CanState.rxCount;
    HwIrqEnable();
    return count;
}

void CAN_ReadStatus(uint8_t* status, uint8_t* overrunFlags)
{
    *status = HwInByte(CAN_REG_STATUS);
    *overrunFlags = (uint8_t)(CAN_FIELD_PREP(CAN_OVERRUN_RX, CanState.rxOverrun) |
                              CAN_FIELD_PREP(CAN_OVERRUN_TX_FULL, CanState.txQueueFull));
}

void CAN_ResetOverrun(void)
{
    CanState.rxOverrun = 0;
    CanState.txQueueFull = 0;
}

void CAN_Shutdown(void)
{
    CAN_UnhookInterrupt();
    if (CanState.rxCapacity != 0) {
        CAN_FreeQueue(DIR_RX);
    }
    if (CanState.txCapacity != 0) {
        CAN_FreeQueue(DIR_TX);
    }
    CanState.isrInstalled = 0;
    CanForgetRings();
    CAN_PulseReset();
}
