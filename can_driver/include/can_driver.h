/*
 * CAN driver for the controller's SJA1000-compatible CAN controller (PeliCAN mode).
 */
#ifndef CAN_DRIVER_H
#define CAN_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t CanResult;

enum {
    CAN_OK = 0,
    CAN_ERR_RESET_MODE = 5, /* a mode was not entered or left; or a polled write found the
                                controller in reset mode (after bus-off), where the frame
                                registers are the acceptance filter */
    CAN_ERR_CONFIG = 8,
    CAN_ERR_ACR = 9,
    CAN_ERR_AMR = 10,
    CAN_ERR_BTR = 11,
    CAN_ERR_TX_INCOMPLETE = 16,
    CAN_ERR_TX_LOCKED = 17,
    CAN_ERR_NO_FRAME = 18,
    CAN_ERR_TX_QUEUE_FULL = 19,
    CAN_ERR_RX_QUEUE_EMPTY = 22,
    CAN_ERR_BITRATE = 23,
    CAN_ERR_QUEUE_ALLOC = 25,
    CAN_ERR_CLOCK_SELECT = 26,
    CAN_ERR_SEARCH_FAILED = 50
};

/* Every operation below runs in the main program; "from CanIsr" says whether
 * CAN_UserIrq may call it too. An operation with a CanResult writes its outputs
 * only on CAN_OK. */

/* BTR0 and BTR1 for bitRate within tolerance percent (0 to 99). CAN_OK writes all three outputs;
 * CAN_ERR_BITRATE (rate below 5000, tolerance 100 or more, no setting) writes none.
 * Pure function: from CanIsr too. */
CanResult CAN_ComputeTiming(uint32_t bitRate, uint32_t* actualRate, uint8_t* btr0, uint8_t* btr1, uint16_t tolerance);
/* Forgets both rings (memory kept), darkens the LEDs, resets the controller, writes and reads back
 * every register; CAN_OK on the bus, else the first failing test's code (CAN_ERR_CLOCK_SELECT before
 * any port access). bitRate 0 takes the low bytes of btr0 and btr1. Not from CanIsr. */
CanResult CAN_Setup(uint16_t clockSel, uint16_t intEnable, uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint32_t acr,
                    uint32_t amr);
/* New bus timing through reset mode; bitRate 0 takes the low bytes of btr0 and btr1. CAN_OK (a queued
 * transmission withdrawn by reset mode is restarted), CAN_ERR_BITRATE (no port touched),
 * CAN_ERR_RESET_MODE or CAN_ERR_BTR (left in reset mode). Not from CanIsr. */
CanResult CAN_ApplyBitRate(uint32_t bitRate, uint16_t btr0, uint16_t btr1);
/* New acceptance code and mask through reset mode, as CAN_ApplyBitRate: CAN_OK, CAN_ERR_RESET_MODE,
 * CAN_ERR_ACR or CAN_ERR_AMR. Not from CanIsr. */
CanResult CAN_ApplyFilter(uint32_t acr, uint32_t amr);
/* With a TX ring: CAN_OK (sent or queued) or CAN_ERR_TX_QUEUE_FULL, no wait. Without: waits for the
 * buffer (CAN_ERR_TX_LOCKED) and the end of the transmission (CAN_ERR_TX_INCOMPLETE, also at bus-off);
 * CAN_ERR_RESET_MODE in reset mode. len above 8 is 8. Returns with interrupts enabled, from CanIsr too. */
CanResult CAN_WriteFrame(uint16_t mode, uint32_t id, uint16_t rtr, uint16_t len, const uint8_t* data);
/* CAN_OK writes all seven outputs (data always 8 bytes, len the DLC as received); CAN_ERR_RX_QUEUE_EMPTY
 * (RX ring) or CAN_ERR_NO_FRAME (polled) write none. From CanIsr: the ring path returns with interrupts
 * enabled, the polled path keeps the interrupt flag. */
CanResult CAN_ReadFrame(uint8_t* mode, uint32_t* id, uint8_t* rtr, uint8_t* len, uint8_t* data, uint32_t* seconds,
                        uint32_t* microseconds);
/* Replaces the ring of dir (0 RX, else TX) with slots uninitialised slots: CAN_OK; CAN_ERR_QUEUE_ALLOC
 * for 0 or more than 3120 slots (nothing changed) or no heap memory (the old ring is gone).
 * Not from CanIsr (heap). */
CanResult CAN_AllocQueue(uint16_t dir, uint16_t slots);
/* Releases the ring of dir if there is one; its indices and rxCount stay. Not from CanIsr (heap). */
void CAN_FreeQueue(uint16_t dir);
/* Empties the RX ring (rxOverrun stays), with INT0 masked meanwhile while CanIsr is installed.
 * Not from CanIsr: it writes the end of interrupt and unmasks INT0. */
void CAN_FlushRxQueue(void);
/* Drops the frames waiting in the TX ring and marks the transmitter idle, so the next write goes to the
 * controller once the frame in flight has left it. Not from CanIsr, as CAN_FlushRxQueue. */
void CAN_FlushTxQueue(void);
/* Installs CanIsr on interrupt type 12 and unmasks INT0, keeping the vector and INT0 control found;
 * nothing if installed. Not from CanIsr. */
void CAN_HookInterrupt(void);
/* Masks INT0, ends its interrupt and puts back the vector and INT0 control found by
 * CAN_HookInterrupt; nothing if not installed. Not from CanIsr. */
void CAN_UnhookInterrupt(void);
/* Frames waiting in the RX ring (also after its release, until CAN_Setup or CAN_AllocQueue).
 * Returns with interrupts enabled, from CanIsr too. */
uint16_t CAN_RxPending(void);
/* *status: the controller's status register; *overrunFlags: bit 1 RX ring overrun, bit 0 TX ring
 * found full, both kept until CAN_ResetOverrun. From CanIsr too. */
void CAN_ReadStatus(uint8_t* status, uint8_t* overrunFlags);
/* Clears both overrun flags. From CanIsr too. */
void CAN_ResetOverrun(void);
/* Removes CanIsr, releases both rings, zeroes their indices and capacities and holds the controller
 * in hardware reset, off the bus. Not from CanIsr. */
void CAN_Shutdown(void);
/* Probes bitRate (0: low bytes of btr0, btr1) listen-only for up to timeoutMs (0: no limit). CAN_OK
 * (a frame) and CAN_ERR_SEARCH_FAILED (bus error, time-out) end with CAN_Shutdown; any other code
 * leaves the controller in reset mode. Not from CanIsr: it waits for CanIsr. */
CanResult CAN_SearchBaud(uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint16_t timeoutMs);
/* One hardware reset pulse on PIO pin 9, left an output driven high; no wait afterwards.
 * From CanIsr too. */
void CAN_PulseReset(void);
/* Light (On) or darken (Off) one LED by one read-modify-write of the PIO data register; no change
 * before the first CAN_Setup. From CanIsr too. */
void CAN_Led1On(void);
void CAN_Led1Off(void);
void CAN_Led2On(void);
void CAN_Led2Off(void);
void CAN_Led3On(void);
void CAN_Led3Off(void);
/* The driver's version number, 102. From CanIsr too. */
uint16_t CAN_LibVersion(void);

/* Defined by every application; called by the driver's interrupt routine with
 * the controller's interrupt register. */
void CAN_UserIrq(uint8_t flags);

#ifdef __cplusplus
}
#endif

#endif /* CAN_DRIVER_H */
