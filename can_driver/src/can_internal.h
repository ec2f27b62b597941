/*
 * CAN driver internals: register map of the CAN controller and of the
 * processor resources the driver owns, the driver's global state, and the
 * routines of the interrupt path.
 */
#ifndef CAN_INTERNAL_H
#define CAN_INTERNAL_H

#include <stdint.h>

#include "can_driver.h"
#include "hw_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Register fields ----
 * A field is the mask of its bits in place, CAN_GENMASK(high, low); a single
 * bit is CAN_BIT(n). CAN_FIELD_PREP puts a value into a field, CAN_FIELD_GET
 * takes it out. The lowest bit of the mask is 2 to the power of the field's
 * shift, so multiplying and dividing by it are the shifts, and with a
 * constant mask the compiler emits shifts. The registers are 8 and 16 bits
 * wide: their fields are unsigned int, 16 bits on the controller, so they
 * pass as what 8- and 16-bit parameters take. The identifier and filter
 * values are 32 bits: their fields are the ..32 forms. */
#define CAN_BIT(n)                    (1u << (n))
#define CAN_GENMASK(high, low)        (((2u << (high)) - 1u) & ~((1u << (low)) - 1u))
#define CAN_FIELD_LSB(mask)           ((unsigned)(mask) & (0u - (unsigned)(mask)))
#define CAN_FIELD_PREP(mask, value)   (((unsigned)(value)*CAN_FIELD_LSB(mask)) & (unsigned)(mask))
#define CAN_FIELD_GET(mask, reg)      (((unsigned)(reg) & (unsigned)(mask)) / CAN_FIELD_LSB(mask))
#define CAN_GENMASK32(high, low)      ((((uint32_t)2u << (high)) - 1u) & ~(((uint32_t)1u << (low)) - 1u))
#define CAN_FIELD_LSB32(mask)         ((uint32_t)(mask) & (0u - (uint32_t)(mask)))
#define CAN_FIELD_PREP32(mask, value) (((uint32_t)(value)*CAN_FIELD_LSB32(mask)) & (uint32_t)(mask))
#define CAN_FIELD_GET32(mask, reg)    (((uint32_t)(reg) & (uint32_t)(mask)) / CAN_FIELD_LSB32(mask))

/* ---- CAN controller registers (PeliCAN mode; port number = register) ---- */
#define CAN_REG_MODE           0u /* MOD */
#define CAN_REG_COMMAND        1u /* CMR, write-only */
#define CAN_REG_STATUS         2u /* SR, read-only */
#define CAN_REG_INTERRUPT      3u /* IR, read once per interrupt */
#define CAN_REG_INT_ENABLE     4u /* IER */
#define CAN_REG_BTR0           6u
#define CAN_REG_BTR1           7u
#define CAN_REG_OUTPUT_CONTROL 8u  /* OCR */
#define CAN_REG_ERR_WARN_LIMIT 13u /* EWLR */
#define CAN_REG_RX_ERR_COUNT   14u /* RXERR */
#define CAN_REG_TX_ERR_COUNT   15u /* TXERR */
#define CAN_REG_ACR0           16u /* reset mode: ACR0..ACR3 at 16..19 */
#define CAN_REG_AMR0           20u /* reset mode: AMR0..AMR3 at 20..23 */
#define CAN_REG_FRAME_BUFFER   16u /* operating mode: frame buffer 16..28 */
#define CAN_REG_CLOCK_DIVIDER  31u /* CDR */

#define CAN_FILTER_BYTES 4u

/* Mode register. */
#define CAN_MOD_RM                  CAN_BIT(0) /* reset mode */
#define CAN_MOD_LOM                 CAN_BIT(1) /* listen-only mode */
#define CAN_MOD_AFM                 CAN_BIT(3) /* single acceptance filter */
#define CAN_MOD_RESET_SINGLE_FILTER (CAN_MOD_RM | CAN_MOD_AFM)
#define CAN_MOD_LISTEN_ONLY         CAN_MOD_LOM

/* Command register. */
#define CAN_CMD_TR        CAN_BIT(0) /* transmission request */
#define CAN_CMD_AT        CAN_BIT(1) /* abort transmission */
#define CAN_CMD_RRB       CAN_BIT(2) /* release receive buffer */
#define CAN_CMD_CDO       CAN_BIT(3) /* clear data overrun */
#define CAN_CMD_CLEAR_ALL (CAN_CMD_AT | CAN_CMD_RRB | CAN_CMD_CDO)

/* Status register. */
#define CAN_SR_RBS CAN_BIT(0) /* receive buffer holds a frame */
#define CAN_SR_TBS CAN_BIT(2) /* transmit buffer released */
#define CAN_SR_TCS CAN_BIT(3) /* transmission complete */
#define CAN_SR_TS  CAN_BIT(5) /* transmitting */
#define CAN_SR_BS  CAN_BIT(7) /* bus-off: the controller is in reset mode */

/* Interrupt register and interrupt enable register (same bit positions). */
#define CAN_IR_RI      CAN_BIT(0) /* receive */
#define CAN_IR_TI      CAN_BIT(1) /* transmit */
#define CAN_IR_BEI     CAN_BIT(7) /* bus error */
#define CAN_IER_NONE   0u
#define CAN_IER_RIE    CAN_BIT(0)
#define CAN_IER_BEIE   CAN_BIT(7)
#define CAN_IER_SEARCH (CAN_IER_BEIE | CAN_IER_RIE)

/* Bus timing 0: jump width and prescaler, each stored as its value less one. */
#define CAN_BTR0_SJW   CAN_GENMASK(7, 6)
#define CAN_BTR0_BRP   CAN_GENMASK(5, 0)
/* Bus timing 1: SAM (bit 7) stays 0, one sample per bit; the two time
 * segments, each stored as its length in quanta less one. */
#define CAN_BTR1_TSEG2 CAN_GENMASK(6, 4)
#define CAN_BTR1_TSEG1 CAN_GENMASK(3, 0)

/* Clock divider: PeliCAN mode, comparator bypass, RXINTEN 0, CLKOUT running
 * at the oscillator frequency / 4. */
#define CAN_CDR_PELICAN      CAN_BIT(7)
#define CAN_CDR_CBP          CAN_BIT(6)
#define CAN_CDR_CD           CAN_GENMASK(2, 0) /* CLKOUT divider */
#define CAN_CDR_CD_FOSC_DIV4 1u
#define CAN_CDR_VALUE        (CAN_CDR_PELICAN | CAN_CDR_CBP | CAN_FIELD_PREP(CAN_CDR_CD, CAN_CDR_CD_FOSC_DIV4))

/* Output control: normal output mode, TX0 push-pull with OCPOL0 0, the TX1
 * bits 0 (TX1 floating). */
#define CAN_OCR_OCTP0         CAN_BIT(4)
#define CAN_OCR_OCTN0         CAN_BIT(3)
#define CAN_OCR_OCMODE        CAN_GENMASK(1, 0)
#define CAN_OCR_OCMODE_NORMAL 2u
#define CAN_OCR_VALUE         (CAN_OCR_OCTP0 | CAN_OCR_OCTN0 | CAN_FIELD_PREP(CAN_OCR_OCMODE, CAN_OCR_OCMODE_NORMAL))

#define CAN_EWLR_VALUE      96u /* error warning limit */
#define CAN_ERR_COUNT_CLEAR 0u

/* Frame information byte of the frame buffer. */
#define CAN_FI_FF  CAN_BIT(7) /* extended frame */
#define CAN_FI_RTR CAN_BIT(6) /* remote frame */
#define CAN_FI_DLC CAN_GENMASK(3, 0)

/* The identifier in the bytes after the frame information, read most
 * significant byte first: ID28..0 in bits 31..3 of bytes 1 to 4 (extended,
 * a 32-bit field), ID10..0 in bits 15..5 of bytes 1 and 2 (standard). The
 * bits below are written as 0 and ignored on reception. */
#define CAN_EXT_ID CAN_GENMASK32(31, 3)
#define CAN_STD_ID CAN_GENMASK(15, 5)

/* ---- Processor peripheral control block (16-bit ports) ---- */
#define PCB_EOI            0xFF22u
#define PCB_INT0_CONTROL   0xFF38u
#define PCB_TIMER2_COUNT   0xFF60u
#define PCB_PIO_MODE0      0xFF70u
#define PCB_PIO_DIRECTION0 0xFF72u
#define PCB_PIO_DATA0      0xFF74u

#define PCB_EOI_SPECIFIC_INT0 HW_INT0_TYPE /* specific EOI, type 12 */

/* INT0 control. LTM (bit 4) set: INT0 is level-triggered, so a request
 * stands as long as the CAN controller's interrupt output is active (any bit
 * of its interrupt register set), and is taken again after the end of
 * interrupt while it stays active. Every value the driver writes keeps it. */
#define PCB_INT_LTM             CAN_BIT(4) /* level-triggered mode */
#define PCB_INT_MSK             CAN_BIT(3) /* interrupt masked */
#define PCB_INT_PRIORITY        CAN_GENMASK(2, 0)
#define PCB_INT0_PRIORITY_VALUE 5u
#define PCB_INT0_ENABLED        (PCB_INT_LTM | CAN_FIELD_PREP(PCB_INT_PRIORITY, PCB_INT0_PRIORITY_VALUE))
#define PCB_INT0_MASKED         (PCB_INT_MSK | PCB_INT0_ENABLED)

/* PIO pins. */
#define CAN_PIO_RESET_PIN CAN_BIT(9) /* CAN controller reset, low = held */
#define CAN_PIO_LED1      CAN_BIT(4)
#define CAN_PIO_LED2      CAN_BIT(14)
#define CAN_PIO_LED3      CAN_BIT(1)

/* overrunFlags of CAN_ReadStatus. */
#define CAN_OVERRUN_RX      CAN_BIT(1) /* a received frame found the RX ring full */
#define CAN_OVERRUN_TX_FULL CAN_BIT(0) /* a write found the TX ring full */

#define CAN_LIB_VERSION 102u

/* Passes of CanIsr over the interrupt register in one entry. What is left
 * when they run out holds the (level-triggered) request, so the next entry
 * follows at once, with the interrupt flag on for a moment in between. The
 * bound keeps one entry well under a millisecond, so that the firmware's
 * tick, of which one may wait while interrupts are off, is not lost: a pass
 * that takes a frame with its timestamp and loads the next costs up to about
 * 130 us on the 40 MHz controller (the timestamp's 32-bit arithmetic most of
 * it), 260 us on the 20 MHz module; 3 passes are 0.4 and 0.8 ms. */
#define CAN_ISR_MAX_PASSES 3u

/* ---- Frame image and ring slot ---- */
#define CAN_IMAGE_SIZE        13u
#define CAN_SLOT_SIZE         21u
#define CAN_SLOT_SECONDS      13u
#define CAN_SLOT_MICROSECONDS 17u
#define CAN_STD_HEADER_BYTES  3u
#define CAN_EXT_HEADER_BYTES  5u
#define CAN_MAX_DATA          8u
#define CAN_QUEUE_MAX_SLOTS   3120u /* 3120 * 21 = 65520 bytes, one 16-bit allocation */
/* In a .COM image (one 64 KiB segment for code, data, heap and stack) the
 * heap is what the image leaves: an allocation that does not fit there fails
 * with CAN_ERR_QUEUE_ALLOC like any other. */

typedef struct CanFrameImage {
    uint8_t bytes[CAN_IMAGE_SIZE];
} CanFrameImage;

/* One ring slot: the image, then seconds and microseconds, least significant byte first. */
typedef struct CanQueueSlot {
    uint8_t bytes[CAN_SLOT_SIZE];
} CanQueueSlot;

#ifdef __cplusplus
static_assert(sizeof(CanQueueSlot) == CAN_SLOT_SIZE, "a ring slot is 21 bytes");
#endif

/* ---- Ring index and byte order (can_bytes.cpp) ---- */

/* The index after `index` in a ring of `capacity` slots: it wraps to 0. */
uint16_t CanRingNext(uint16_t index, uint16_t capacity);
/* Identifier bytes and filter values: most significant byte first. */
uint32_t CanLoadBe32(const uint8_t* p);
void CanStoreBe32(uint8_t* p, uint32_t value);
uint16_t CanLoadBe16(const uint8_t* p);
void CanStoreBe16(uint8_t* p, uint16_t value);
/* Timestamps in a ring slot: least significant byte first. */
uint32_t CanLoadLe32(const uint8_t* p);
void CanStoreLe32(uint8_t* p, uint32_t value);

/* ---- Driver state, shared with CanIsr ----
 * One record, so that the library exports one name of its own for it and a
 * program's globals (rxCount, txIdle, ...) cannot collide with the driver's.
 * volatile makes the host's compiler read and write each member where the
 * code says. The 16-bit compiler ignores the word, but it keeps no variable
 * in a register across a statement: every use reads memory again and every
 * store is made at once, so the main program sees what CanIsr stored (the
 * ring and interrupt tests on the images are the proof). */
typedef struct CanDriverState {
    volatile uint8_t isrInstalled;
    volatile uint8_t txIdle;
    volatile uint8_t rxOverrun;
    volatile uint8_t txQueueFull;
    CanQueueSlot* rxQueue;
    volatile uint16_t rxCapacity;
    volatile uint16_t rxHead;
    volatile uint16_t rxTail;
    volatile uint16_t rxCount;
    CanQueueSlot* txQueue;
    volatile uint16_t txCapacity;
    volatile uint16_t txHead;
    volatile uint16_t txTail;
    uint16_t usDivisor;
    uint16_t ledMask1;
    uint16_t ledMask2;
    uint16_t ledMask3;
    HwVector prevInt0Vector;
    uint16_t prevInt0Control;
    volatile uint16_t searchGotFrame;
    volatile uint16_t searchBusError;
    /* The interrupt enable value the driver configured. */
    volatile uint8_t ierConfigured;
    /* 1: CanIsr took RIE out of the interrupt enable register, because no RX
     * ring takes the frames and RI would hold the interrupt output active. */
    volatile uint8_t rxIrqHeld;
    /* 1: a TX flush found a transmission in flight, so the controller's
     * transmit buffer may still be locked. */
    volatile uint8_t txFlushedBusy;
    /* 1: a frame went straight to the controller after such a flush, while
     * the flushed frame's transmit interrupt may still wait: the next
     * transmit interrupt counts only if the transmit buffer is released. */
    volatile uint8_t txStaleTiPossible;
} CanDriverState;

extern CanDriverState CanState;

/* ---- Internal routines ---- */
void CanIsr(void);
void CanIsrReceive(void);
void CanIsrTransmit(void);
void CanSearchIrqHook(uint8_t flags);
/* Puts RIE back after CanIsr held it, once frames can be taken again. */
void CanReleaseRxIrq(void);
/* After a reset-mode change: restarts the interrupt-driven transmission that
 * reset mode withdrew. */
void CanResumeTransmission(void);
/* Forgets both rings (their memory stays where it is): capacity 0 first, as
 * CanIsr uses a ring only while its capacity is not 0, then the positions.
 * The count of received frames stays (CAN_RxPending after a shutdown). */
void CanForgetRings(void);

/* One read-modify-write of a PIO register: set, then clear the given bits. */
void CanPioUpdate(uint16_t port, uint16_t setBits, uint16_t clearBits);
/* Receive timestamp from the millisecond counter and timer 2. */
void CanTimestamp(uint32_t* seconds, uint32_t* microseconds);
/* Reset mode entry/exit by read-modify-write of MOD bit 0. */
CanResult CanEnterResetMode(void);
CanResult CanLeaveResetMode(void);
/* Writes a register and compares its read-back with the value written. */
int CanWriteChecked(uint8_t reg, uint8_t value);
/* The interleaved acceptance code/mask writes with read-back. */
CanResult CanWriteFilter(uint32_t acr, uint32_t amr);
/* BTR0 then BTR1, each read back: CAN_OK or CAN_ERR_BTR. */
CanResult CanWriteTiming(uint8_t timing0, uint8_t timing1);
/* Command AT+RRB+CDO, then the error warning limit and both error counters,
 * each read back; 0 at the first mismatch. */
int CanResetErrorState(void);
/* In reset mode, the settings that operating mode runs with, in this order,
 * each read back: interrupt enable (also kept in ierConfigured), the error
 * state, the acceptance filter, the bus timing, output control. CAN_OK, or
 * CAN_ERR_CONFIG, CAN_ERR_ACR, CAN_ERR_AMR or CAN_ERR_BTR at the first
 * mismatch. */
CanResult CanWriteOperatingSettings(uint8_t intEnable, uint32_t acr, uint32_t amr, uint8_t timing0, uint8_t timing1);
/* Decodes a 13-byte image into the caller's frame fields. */
void CanDecodeImage(const uint8_t* image, uint8_t* mode, uint32_t* id, uint8_t* rtr, uint8_t* len, uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif /* CAN_INTERNAL_H */
