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

/* ---- CAN controller registers (PeliCAN mode; port number = register) ---- */
#define CAN_REG_MODE            0u   /* MOD */
#define CAN_REG_COMMAND         1u   /* CMR, write-only */
#define CAN_REG_STATUS          2u   /* SR, read-only */
#define CAN_REG_INTERRUPT       3u   /* IR, read once per interrupt */
#define CAN_REG_INT_ENABLE      4u   /* IER */
#define CAN_REG_BTR0            6u
#define CAN_REG_BTR1            7u
#define CAN_REG_OUTPUT_CONTROL  8u   /* OCR */
#define CAN_REG_ERR_WARN_LIMIT  13u  /* EWLR */
#define CAN_REG_RX_ERR_COUNT    14u  /* RXERR */
#define CAN_REG_TX_ERR_COUNT    15u  /* TXERR */
#define CAN_REG_ACR0            16u  /* reset mode: ACR0..ACR3 at 16..19 */
#define CAN_REG_AMR0            20u  /* reset mode: AMR0..AMR3 at 20..23 */
#define CAN_REG_FRAME_BUFFER    16u  /* operating mode: frame buffer 16..28 */
#define CAN_REG_CLOCK_DIVIDER   31u  /* CDR */

#define CAN_FILTER_BYTES        4u

/* Mode register bits. */
#define CAN_MOD_RM   0x01u  /* reset mode */
#define CAN_MOD_LOM  0x02u  /* listen-only mode */
#define CAN_MOD_AFM  0x08u  /* single acceptance filter */
#define CAN_MOD_RESET_SINGLE_FILTER (CAN_MOD_RM | CAN_MOD_AFM)
#define CAN_MOD_LISTEN_ONLY          CAN_MOD_LOM

/* Command register bits. */
#define CAN_CMD_TR   0x01u  /* transmission request */
#define CAN_CMD_AT   0x02u  /* abort transmission */
#define CAN_CMD_RRB  0x04u  /* release receive buffer */
#define CAN_CMD_CDO  0x08u  /* clear data overrun */
#define CAN_CMD_CLEAR_ALL (CAN_CMD_AT | CAN_CMD_RRB | CAN_CMD_CDO)

/* Status register bits. */
#define CAN_SR_RBS   0x01u  /* receive buffer holds a frame */
#define CAN_SR_TBS   0x04u  /* transmit buffer released */
#define CAN_SR_TCS   0x08u  /* transmission complete */
#define CAN_SR_TS    0x20u  /* transmitting */
#define CAN_SR_BS    0x80u  /* bus-off: the controller is in reset mode */

/* Interrupt register and interrupt enable bits. */
#define CAN_IR_RI    0x01u  /* receive */
#define CAN_IR_TI    0x02u  /* transmit */
#define CAN_IR_BEI   0x80u  /* bus error */
#define CAN_IER_NONE 0x00u
#define CAN_IER_RIE  0x01u
#define CAN_IER_BEIE 0x80u
#define CAN_IER_SEARCH (CAN_IER_BEIE | CAN_IER_RIE)

/* Clock divider: PeliCAN mode, comparator bypass, CLKOUT = fosc / 4. */
#define CAN_CDR_PELICAN  0x80u
#define CAN_CDR_CBP      0x40u
#define CAN_CDR_CLKOUT_DIV4 0x01u
#define CAN_CDR_VALUE (CAN_CDR_PELICAN | CAN_CDR_CBP | CAN_CDR_CLKOUT_DIV4)

/* Output control: normal output mode, TX0 push-pull, TX1 floating. */
#define CAN_OCR_OCTP0        0x10u
#define CAN_OCR_OCTN0        0x08u
#define CAN_OCR_MODE_NORMAL  0x02u
#define CAN_OCR_VALUE (CAN_OCR_OCTP0 | CAN_OCR_OCTN0 | CAN_OCR_MODE_NORMAL)

#define CAN_EWLR_VALUE   96u  /* error warning limit */
#define CAN_ERR_COUNT_CLEAR 0u

/* Frame information byte of the frame buffer. */
#define CAN_FI_FF        0x80u  /* extended frame */
#define CAN_FI_RTR       0x40u  /* remote frame */
#define CAN_FI_DLC_MASK  0x0Fu

/* ---- Processor peripheral control block (16-bit ports) ---- */
#define PCB_EOI              0xFF22u
#define PCB_INT0_CONTROL     0xFF38u
#define PCB_TIMER2_COUNT     0xFF60u
#define PCB_PIO_MODE0        0xFF70u
#define PCB_PIO_DIRECTION0   0xFF72u
#define PCB_PIO_DATA0        0xFF74u

#define PCB_EOI_SPECIFIC_INT0   HW_INT0_TYPE        /* specific EOI, type 12 */
#define PCB_INT_MSK             0x0008u             /* interrupt masked */
#define PCB_INT_PRIORITY_5      0x0005u
#define PCB_INT0_MASKED         (PCB_INT_MSK | PCB_INT_PRIORITY_5)
#define PCB_INT0_ENABLED        PCB_INT_PRIORITY_5  /* unmasked, edge-triggered */

/* PIO pins. */
#define CAN_PIO_RESET_PIN   0x0200u  /* pin 9: CAN controller reset, low = held */
#define CAN_PIO_LED1        0x0010u  /* pin 4 */
#define CAN_PIO_LED2        0x4000u  /* pin 14 */
#define CAN_PIO_LED3        0x0002u  /* pin 1 */

#define CAN_LIB_VERSION 102u

/* Passes of CanIsr over the interrupt register before it hands the rest to a
 * fresh entry. */
#define CAN_ISR_MAX_PASSES 16u

/* ---- Frame image and ring slot ---- */
#define CAN_IMAGE_SIZE        13u
#define CAN_SLOT_SIZE         21u
#define CAN_SLOT_SECONDS      13u
#define CAN_SLOT_MICROSECONDS 17u
#define CAN_STD_HEADER_BYTES  3u
#define CAN_EXT_HEADER_BYTES  5u
#define CAN_MAX_DATA          8u
#define CAN_QUEUE_MAX_SLOTS   3120u  /* 3120 * 21 = 65520 bytes, one 16-bit allocation */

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

/* ---- Driver state, shared with CanIsr ---- */
extern volatile uint8_t isrInstalled;
extern volatile uint8_t txIdle;
extern volatile uint8_t rxOverrun;
extern volatile uint8_t txQueueFull;
extern CanQueueSlot *rxQueue;
extern volatile uint16_t rxCapacity;
extern volatile uint16_t rxHead;
extern volatile uint16_t rxTail;
extern volatile uint16_t rxCount;
extern CanQueueSlot *txQueue;
extern volatile uint16_t txCapacity;
extern volatile uint16_t txHead;
extern volatile uint16_t txTail;
extern uint16_t usDivisor;
extern uint16_t ledMask1;
extern uint16_t ledMask2;
extern uint16_t ledMask3;
extern HwVector prevInt0Vector;
extern uint16_t prevInt0Control;
extern volatile uint16_t searchGotFrame;
extern volatile uint16_t searchBusError;
/* The interrupt enable value the driver configured. */
extern volatile uint8_t ierConfigured;
/* 1: CanIsr took RIE out of the interrupt enable register, because no RX ring
 * takes the frames and RI would hold the interrupt output active. */
extern volatile uint8_t rxIrqHeld;
/* 1: a TX flush found a transmission in flight, so the controller's transmit
 * buffer may still be locked. */
extern volatile uint8_t txFlushedBusy;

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

/* One read-modify-write of a PIO register: set, then clear the given bits. */
void CanPioUpdate(uint16_t port, uint16_t setBits, uint16_t clearBits);
/* Receive timestamp from the millisecond counter and timer 2. */
void CanTimestamp(uint32_t *seconds, uint32_t *microseconds);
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
/* Decodes a 13-byte image into the caller's frame fields. */
void CanDecodeImage(const uint8_t *image, uint8_t *mode, uint32_t *id, uint8_t *rtr, uint8_t *len, uint8_t *data);

#ifdef __cplusplus
}
#endif

#endif /* CAN_INTERNAL_H */
