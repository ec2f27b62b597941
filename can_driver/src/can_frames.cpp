// Frame transfer: building and decoding the controller's frame image, the
// polled and queued paths of transmission and reception, and the receive
// timestamp.
#include <string.h>

#include "controller_runtime.h"
#include "can_internal.h"

namespace {

const uint16_t kLowByte = 0x00FFu;
const uint16_t kRtrBit = 0x0001u;

// Identifier fields of the image.
const unsigned kExtIdShift1 = 21u;  // byte 1 = ID28..21
const unsigned kExtIdShift2 = 13u;  // byte 2 = ID20..13
const unsigned kExtIdShift3 = 5u;   // byte 3 = ID12..5
const uint32_t kExtIdLowMask = 0x1Fu;  // ID4..0, in bits 7..3 of byte 4
const unsigned kIdLowShift = 3u;
const uint32_t kStdIdHighMask = 0x7F8u;  // ID10..3 = byte 1
const uint32_t kStdIdLowMask = 0x7u;     // ID2..0, in bits 7..5 of byte 2
const unsigned kStdIdLowShift = 5u;
const unsigned kBitsPerByte = 8u;

const uint32_t kPollLimit = 100000u;
const uint16_t kPollDelay10us = 1u;

const uint32_t kTickMask = 0x7FFFFFFFu;  // the timestamp drops bit 31 of the counter
const uint32_t kMsPerSecond = 1000u;
const uint32_t kUsPerMs = 1000u;

// Builds the image; returns its length n.
uint8_t BuildImage(uint16_t mode, uint32_t id, uint16_t rtr, uint16_t len, const uint8_t *data, uint8_t *image)
{
    uint8_t dataLen = static_cast<uint8_t>(len & kLowByte);
    if (dataLen > CAN_MAX_DATA) {
        dataLen = CAN_MAX_DATA;
    }
    uint8_t info = static_cast<uint8_t>((rtr & kRtrBit) ? CAN_FI_RTR : 0u);
    info = static_cast<uint8_t>(info + dataLen);
    uint8_t header;
    if ((mode & kLowByte) != 0) {
        info = static_cast<uint8_t>(info | CAN_FI_FF);
        image[1] = static_cast<uint8_t>(id >> kExtIdShift1);
        image[2] = static_cast<uint8_t>(id >> kExtIdShift2);
        image[3] = static_cast<uint8_t>(id >> kExtIdShift3);
        image[4] = static_cast<uint8_t>((id & kExtIdLowMask) << kIdLowShift);
        header = CAN_EXT_HEADER_BYTES;
    } else {
        image[1] = static_cast<uint8_t>((id & kStdIdHighMask) >> kIdLowShift);
        image[2] = static_cast<uint8_t>((id & kStdIdLowMask) << kStdIdLowShift);
        header = CAN_STD_HEADER_BYTES;
    }
    image[0] = info;
    if (dataLen > 0) {
        memcpy(image + header, data, dataLen);
    }
    return static_cast<uint8_t>(header + dataLen);
}

void WriteImageToController(const uint8_t *image, uint8_t n)
{
    for (uint8_t k = 0; k < n; ++k) {
        HwOutByte(static_cast<uint16_t>(CAN_REG_FRAME_BUFFER + k), image[k]);
    }
    HwOutByte(CAN_REG_COMMAND, CAN_CMD_TR);
}

// One pass of a polled wait: status read with interrupts off, then the budget
// test and a 10 us delay. Returns 0 when the budget is spent.
int WaitPass(uint8_t *status, uint32_t *passes)
{
    HwIrqDisable();
    *status = HwInByte(CAN_REG_STATUS);
    HwIrqEnable();
    if (*passes > kPollLimit) {
        return 0;
    }
    *passes = *passes + 1;
    TmrDelay10us(kPollDelay10us);
    return 1;
}

CanResult WriteQueued(const uint8_t *image, uint8_t n)
{
    HwIrqDisable();
    if (txIdle == 1 && txHead == txTail && txFlushedBusy == 1) {
        // After a flush the frame that was in flight may still hold the
        // buffer, or have ended in bus-off (reset mode, where the frame
        // registers are the acceptance filter); then this frame waits in the
        // ring for a transmit interrupt, or for the apply that restarts it.
        txFlushedBusy = 0;
        const uint8_t status = HwInByte(CAN_REG_STATUS);
        if ((status & CAN_SR_TBS) == 0 || (status & CAN_SR_BS) != 0) {
            txIdle = 0;
        }
    }
    if (txIdle == 1 && txHead == txTail) {
        WriteImageToController(image, n);
        txIdle = 0;
        HwIrqEnable();
        return CAN_OK;
    }
    uint16_t next = static_cast<uint16_t>(txHead + 1);
    if (next == txCapacity) {
        next = 0;
    }
    if (next == txTail) {
        txQueueFull = 1;
        HwIrqEnable();
        return CAN_ERR_TX_QUEUE_FULL;
    }
    memcpy(txQueue[txHead].bytes, image, n);
    txHead = next;
    HwIrqEnable();
    return CAN_OK;
}

CanResult WritePolled(const uint8_t *image, uint8_t n)
{
    uint32_t passes = 0;
    uint8_t status = HwInByte(CAN_REG_STATUS);
    while ((status & CAN_SR_TBS) == 0) {
        if (!WaitPass(&status, &passes)) {
            return CAN_ERR_TX_LOCKED;
        }
    }
    HwIrqDisable();
    // In reset mode (after bus-off, for example) ports 16 to 23 are the
    // acceptance filter: the frame is refused rather than written there.
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_RM) != 0) {
        HwIrqEnable();
        return CAN_ERR_RESET_MODE;
    }
    WriteImageToController(image, n);
    HwIrqEnable();

    passes = 0;
    status = HwInByte(CAN_REG_STATUS);
    while ((status & (CAN_SR_TCS | CAN_SR_TS)) != CAN_SR_TCS) {
        // Bus-off withdrew the request: it will not complete.
        if ((status & CAN_SR_BS) != 0 || !WaitPass(&status, &passes)) {
            return CAN_ERR_TX_INCOMPLETE;
        }
    }
    return CAN_OK;
}

uint32_t LoadLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << kBitsPerByte |
           static_cast<uint32_t>(p[2]) << (2 * kBitsPerByte) | static_cast<uint32_t>(p[3]) << (3 * kBitsPerByte);
}

// Identifier bytes 1 to 4 of an extended image, most significant first.
uint32_t LoadBe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << (3 * kBitsPerByte) | static_cast<uint32_t>(p[1]) << (2 * kBitsPerByte) |
           static_cast<uint32_t>(p[2]) << kBitsPerByte | static_cast<uint32_t>(p[3]);
}

}  // namespace

extern "C" {

// Inside CanIsr a millisecond tick that fell due while interrupts are off is
// not counted yet, though timer 2 has already started the next millisecond:
// such a stamp is up to 1 ms early. No register of the board shows a waiting
// tick, so the two reads are taken as they are.
void CanTimestamp(uint32_t *seconds, uint32_t *microseconds)
{
    const uint32_t ms = TickReadIrqSafe() & kTickMask;
    const uint16_t timer2 = HwInWord(PCB_TIMER2_COUNT);
    *seconds = ms / kMsPerSecond;
    *microseconds = (ms % kMsPerSecond) * kUsPerMs + (static_cast<uint32_t>(timer2 / usDivisor) % kUsPerMs);
}

void CanDecodeImage(const uint8_t *image, uint8_t *mode, uint32_t *id, uint8_t *rtr, uint8_t *len, uint8_t *data)
{
    const uint8_t info = image[0];
    *len = static_cast<uint8_t>(info & CAN_FI_DLC_MASK);
    *rtr = (info & CAN_FI_RTR) ? 1u : 0u;
    if (info & CAN_FI_FF) {
        *mode = 1;
        *id = LoadBe32(image + 1) >> kIdLowShift;
        memcpy(data, image + CAN_EXT_HEADER_BYTES, CAN_MAX_DATA);
    } else {
        *mode = 0;
        *id = (static_cast<uint32_t>(image[1]) << kBitsPerByte | image[2]) >> kStdIdLowShift;
        memcpy(data, image + CAN_STD_HEADER_BYTES, CAN_MAX_DATA);
    }
}

CanResult CAN_WriteFrame(uint16_t mode, uint32_t id, uint16_t rtr, uint16_t len, const uint8_t *data)
{
    uint8_t image[CAN_IMAGE_SIZE];
    const uint8_t n = BuildImage(mode, id, rtr, len, data, image);
    if (txCapacity != 0) {
        return WriteQueued(image, n);
    }
    return WritePolled(image, n);
}

CanResult CAN_ReadFrame(uint8_t *mode, uint32_t *id, uint8_t *rtr, uint8_t *len, uint8_t *data, uint32_t *seconds,
                        uint32_t *microseconds)
{
    if (rxCapacity != 0) {
        CanQueueSlot slot;
        HwIrqDisable();
        if (rxCount == 0) {
            HwIrqEnable();
            return CAN_ERR_RX_QUEUE_EMPTY;
        }
        memcpy(slot.bytes, rxQueue[rxTail].bytes, CAN_SLOT_SIZE);
        *seconds = LoadLe32(slot.bytes + CAN_SLOT_SECONDS);
        *microseconds = LoadLe32(slot.bytes + CAN_SLOT_MICROSECONDS);
        uint16_t next = static_cast<uint16_t>(rxTail + 1);
        if (next == rxCapacity) {
            next = 0;
        }
        rxTail = next;
        rxCount = static_cast<uint16_t>(rxCount - 1);
        HwIrqEnable();
        CanDecodeImage(slot.bytes, mode, id, rtr, len, data);
        return CAN_OK;
    }

    if ((HwInByte(CAN_REG_STATUS) & CAN_SR_RBS) == 0) {
        return CAN_ERR_NO_FRAME;
    }
    uint8_t image[CAN_IMAGE_SIZE];
    for (uint8_t k = 0; k < CAN_IMAGE_SIZE; ++k) {
        image[k] = HwInByte(static_cast<uint16_t>(CAN_REG_FRAME_BUFFER + k));
    }
    HwOutByte(CAN_REG_COMMAND, CAN_CMD_RRB);
    CanTimestamp(seconds, microseconds);
    if (rxIrqHeld == 1) {
        CanReleaseRxIrq();  // a frame still waiting raises RI again
    }
    CanDecodeImage(image, mode, id, rtr, len, data);
    return CAN_OK;
}

}  // extern "C"
