/* Frame transfer: building and decoding the controller's frame image, the
 * polled and queued paths of transmission and reception, and the receive
 * timestamp. */
#include <string.h>

#include "can_internal.h"
#include "controller_runtime.h"

#define RTR_ARGUMENT CAN_BIT(0) /* only bit 0 of rtr counts */

#define POLL_LIMIT      100000UL
#define POLL_DELAY_10US 1u

#define TICK_BITS     CAN_GENMASK32(30, 0) /* the timestamp drops bit 31 of the counter */
#define MS_PER_SECOND 1000UL
#define US_PER_MS     1000UL

/* Builds the image; returns its length n. */
static uint8_t BuildImage(uint16_t mode, uint32_t id, uint16_t rtr, uint16_t len, const uint8_t* data, uint8_t* image)
{
    uint8_t dataLen = (uint8_t)len;
    uint16_t info;
    uint8_t header;
    if (dataLen > CAN_MAX_DATA) {
        dataLen = CAN_MAX_DATA;
    }
    info = (uint16_t)CAN_FIELD_PREP(CAN_FI_DLC, dataLen);
    if ((rtr & RTR_ARGUMENT) != 0) {
        info |= CAN_FI_RTR;
    }
    if ((uint8_t)mode != 0) {
        info |= CAN_FI_FF;
        CanStoreBe32(image + 1, CAN_FIELD_PREP32(CAN_EXT_ID, id));
        header = CAN_EXT_HEADER_BYTES;
    } else {
        CanStoreBe16(image + 1, (uint16_t)CAN_FIELD_PREP(CAN_STD_ID, id));
        header = CAN_STD_HEADER_BYTES;
    }
    image[0] = (uint8_t)info;
    if (dataLen > 0) {
        memcpy(image + header, data, dataLen);
    }
    return (uint8_t)(header + dataLen);
}

static void WriteImageToController(const uint8_t* image, uint8_t n)
{
    uint8_t k;
    for (k = 0; k < n; ++k) {
        HwOutByte((uint16_t)(CAN_REG_FRAME_BUFFER + k), image[k]);
    }
    HwOutByte(CAN_REG_COMMAND, CAN_CMD_TR);
}

/* One pass of a polled wait: status read with interrupts off, then the budget
 * test and a 10 us delay. Returns 0 when the budget is spent. */
static int WaitPass(uint8_t* status, uint32_t* passes)
{
    HwIrqDisable();
    *status = HwInByte(CAN_REG_STATUS);
    HwIrqEnable();
    if (*passes > POLL_LIMIT) {
        return 0;
    }
    *passes = *passes + 1;
    TmrDelay10us(POLL_DELAY_10US);
    return 1;
}

static CanResult WriteQueued(const uint8_t* image, uint8_t n)
{
    uint8_t status;
    uint16_t next;
    HwIrqDisable();
    if (CanState.txIdle == 1 && CanState.txHead == CanState.txTail && CanState.txFlushedBusy == 1) {
        /* After a flush the frame that was in flight may still hold the
         * buffer, or have ended in bus-off (reset mode, where the frame
         * registers are the acceptance filter); then this frame waits in the
         * ring for a transmit interrupt, or for the apply that restarts it.
         * If the buffer is free the flushed frame may have ended just now,
         * its transmit interrupt not yet served: this frame goes to the
         * controller, and that interrupt must not be taken for its own. */
        CanState.txFlushedBusy = 0;
        status = HwInByte(CAN_REG_STATUS);
        if ((status & CAN_SR_TBS) == 0 || (status & CAN_SR_BS) != 0) {
            CanState.txIdle = 0;
        } else {
            CanState.txStaleTiPossible = 1;
        }
    }
    if (CanState.txIdle == 1 && CanState.txHead == CanState.txTail) {
        WriteImageToController(image, n);
        CanState.txIdle = 0;
        HwIrqEnable();
        return CAN_OK;
    }
    next = CanRingNext(CanState.txHead, CanState.txCapacity);
    if (next == CanState.txTail) {
        CanState.txQueueFull = 1;
        HwIrqEnable();
        return CAN_ERR_TX_QUEUE_FULL;
    }
    memcpy(CanState.txQueue[CanState.txHead].bytes, image, n);
    CanState.txHead = next;
    HwIrqEnable();
    return CAN_OK;
}

static CanResult WritePolled(const uint8_t* image, uint8_t n)
{
    uint32_t passes = 0;
    uint8_t status = HwInByte(CAN_REG_STATUS);
    while ((status & CAN_SR_TBS) == 0) {
        if (!WaitPass(&status, &passes)) {
            return CAN_ERR_TX_LOCKED;
        }
    }
    HwIrqDisable();
    /* In reset mode (after bus-off, for example) ports 16 to 23 are the
     * acceptance filter: the frame is refused rather than written there. */
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_RM) != 0) {
        HwIrqEnable();
        return CAN_ERR_RESET_MODE;
    }
    WriteImageToController(image, n);
    HwIrqEnable();

    passes = 0;
    status = HwInByte(CAN_REG_STATUS);
    while ((status & (CAN_SR_TCS | CAN_SR_TS)) != CAN_SR_TCS) {
        /* Bus-off withdrew the request: it will not complete. */
        if ((status & CAN_SR_BS) != 0 || !WaitPass(&status, &passes)) {
            return CAN_ERR_TX_INCOMPLETE;
        }
    }
    return CAN_OK;
}

/* Inside CanIsr a millisecond tick that fell due while interrupts are off is
 * not counted yet, though timer 2 has already started the next millisecond:
 * such a stamp is up to 1 ms early. No register of the board shows a waiting
 * tick, so the two reads are taken as they are. */
void CanTimestamp(uint32_t* seconds, uint32_t* microseconds)
{
    uint32_t ms = TickReadIrqSafe() & TICK_BITS;
    uint16_t timer2 = HwInWord(PCB_TIMER2_COUNT);
    *seconds = ms / MS_PER_SECOND;
    *microseconds = (ms % MS_PER_SECOND) * US_PER_MS + (uint16_t)(timer2 / CanState.usDivisor) % (uint16_t)US_PER_MS;
}

void CanDecodeImage(const uint8_t* image, uint8_t* mode, uint32_t* id, uint8_t* rtr, uint8_t* len, uint8_t* data)
{
    uint8_t info = image[0];
    *len = (uint8_t)CAN_FIELD_GET(CAN_FI_DLC, info);
    *rtr = (info & CAN_FI_RTR) ? 1u : 0u;
    if (info & CAN_FI_FF) {
        *mode = 1;
        *id = CAN_FIELD_GET32(CAN_EXT_ID, CanLoadBe32(image + 1));
        memcpy(data, image + CAN_EXT_HEADER_BYTES, CAN_MAX_DATA);
    } else {
        *mode = 0;
        *id = CAN_FIELD_GET(CAN_STD_ID, CanLoadBe16(image + 1));
        memcpy(data, image + CAN_STD_HEADER_BYTES, CAN_MAX_DATA);
    }
}

CanResult CAN_WriteFrame(uint16_t mode, uint32_t id, uint16_t rtr, uint16_t len, const uint8_t* data)
{
    uint8_t image[CAN_IMAGE_SIZE];
    uint8_t n = BuildImage(mode, id, rtr, len, data, image);
    if (CanState.txCapacity != 0) {
        return WriteQueued(image, n);
    }
    return WritePolled(image, n);
}

CanResult CAN_ReadFrame(uint8_t* mode, uint32_t* id, uint8_t* rtr, uint8_t* len, uint8_t* data, uint32_t* seconds,
                        uint32_t* microseconds)
{
    CanQueueSlot slot;
    uint8_t image[CAN_IMAGE_SIZE];
    uint8_t k;
    if (CanState.rxCapacity != 0) {
        HwIrqDisable();
        if (CanState.rxCount == 0) {
            HwIrqEnable();
            return CAN_ERR_RX_QUEUE_EMPTY;
        }
        memcpy(slot.bytes, CanState.rxQueue[CanState.rxTail].bytes, CAN_SLOT_SIZE);
        *seconds = CanLoadLe32(slot.bytes + CAN_SLOT_SECONDS);
        *microseconds = CanLoadLe32(slot.bytes + CAN_SLOT_MICROSECONDS);
        CanState.rxTail = CanRingNext(CanState.rxTail, CanState.rxCapacity);
        CanState.rxCount = (uint16_t)(CanState.rxCount - 1u);
        HwIrqEnable();
        CanDecodeImage(slot.bytes, mode, id, rtr, len, data);
        return CAN_OK;
    }

    if ((HwInByte(CAN_REG_STATUS) & CAN_SR_RBS) == 0) {
        return CAN_ERR_NO_FRAME;
    }
    for (k = 0; k < CAN_IMAGE_SIZE; ++k) {
        image[k] = HwInByte((uint16_t)(CAN_REG_FRAME_BUFFER + k));
    }
    HwOutByte(CAN_REG_COMMAND, CAN_CMD_RRB);
    CanTimestamp(seconds, microseconds);
    if (CanState.rxIrqHeld == 1) {
        CanReleaseRxIrq(); /* a frame still waiting raises RI again */
    }
    CanDecodeImage(image, mode, id, rtr, len, data);
    return CAN_OK;
}
