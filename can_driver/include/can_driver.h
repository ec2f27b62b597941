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
    CAN_ERR_RESET_MODE = 5,  /* a mode was not entered or left; or a polled write found the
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

CanResult CAN_ComputeTiming(uint32_t bitRate, uint32_t *actualRate, uint8_t *btr0, uint8_t *btr1, uint16_t tolerance);
CanResult CAN_Setup(uint16_t clockSel, uint16_t intEnable, uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint32_t acr, uint32_t amr);
CanResult CAN_ApplyBitRate(uint32_t bitRate, uint16_t btr0, uint16_t btr1);
CanResult CAN_ApplyFilter(uint32_t acr, uint32_t amr);
CanResult CAN_WriteFrame(uint16_t mode, uint32_t id, uint16_t rtr, uint16_t len, const uint8_t *data);
CanResult CAN_ReadFrame(uint8_t *mode, uint32_t *id, uint8_t *rtr, uint8_t *len, uint8_t *data, uint32_t *seconds, uint32_t *microseconds);
CanResult CAN_AllocQueue(uint16_t dir, uint16_t slots);
void CAN_FreeQueue(uint16_t dir);
void CAN_FlushRxQueue(void);
void CAN_FlushTxQueue(void);
void CAN_HookInterrupt(void);
void CAN_UnhookInterrupt(void);
uint16_t CAN_RxPending(void);
void CAN_ReadStatus(uint8_t *status, uint8_t *overrunFlags);
void CAN_ResetOverrun(void);
void CAN_Shutdown(void);
CanResult CAN_SearchBaud(uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint16_t timeoutMs);
void CAN_PulseReset(void);
void CAN_Led1On(void);
void CAN_Led1Off(void);
void CAN_Led2On(void);
void CAN_Led2Off(void);
void CAN_Led3On(void);
void CAN_Led3Off(void);
uint16_t CAN_LibVersion(void);

/* Defined by every application; called by the driver's interrupt routine with
 * the controller's interrupt register. */
void CAN_UserIrq(uint8_t flags);

#ifdef __cplusplus
}
#endif

#endif /* CAN_DRIVER_H */
