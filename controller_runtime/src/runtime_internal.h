/*
 * Controller runtime internals: the processor registers the runtime uses, the
 * firmware addresses, and the runtime state that the public header does not
 * publish.
 */
#ifndef RUNTIME_INTERNAL_H
#define RUNTIME_INTERNAL_H

#include <stdint.h>

#include "controller_runtime.h"
#include "hw_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* System configuration and processor release registers. */
#define PCB_SYS_CONFIG        0xFFF0u
#define PCB_PROCESSOR_RELEASE 0xFFF4u
#define SYS_CONFIG_BIT8       0x0100u
#define SYS_CONFIG_BIT10      0x0400u
#define RELEASE_80MHZ         0x85D9u

/* Console serial port status registers. */
#define CON_STATUS_PORT_A 0xFF12u
#define CON_STATUS_PORT_B 0xFF82u

/* Timers 0 and 1: register offsets from the group's base. */
#define PCB_TIMER0       0xFF50u
#define PCB_TIMER1       0xFF58u
#define TMR_COUNT        0u
#define TMR_MAX_COUNT_A  2u
#define TMR_MODE_CONTROL 6u
#define TMR_EN           0x8000u /* enable */
#define TMR_INH          0x4000u /* the write changes EN */
#define TMR_CONT         0x0001u /* continuous mode */
#define TMR_MC           0x20u   /* maximum count reached (low byte) */
#define TMR_START        (TMR_EN | TMR_INH | TMR_CONT)
#define TMR_START_ONCE   (TMR_EN | TMR_INH) /* stops at the maximum count */
#define TMR_MAX_COUNTS   0xFFFFu

/* Firmware memory. */
#define FW_BIOS_DATA_SEG 0x0040u
#define FW_TICK_LOW_OFF  0x006Cu
#define FW_TICK_HIGH_OFF 0x006Eu
#define FW_ROM_SEG       0xF000u
#define FW_ID_BYTE_OFF   0x0015u

/* Console. */
#define CON_FORMAT_BUFFER_SIZE 256u
#define CON_LF                 10u
#define CON_CR                 13u

/* The runtime's own state, in one record so that its names stay out of a
 * program's way: a program may have a global of the same name. */
typedef struct {
    uint16_t sysFirstCall;   /* 1 until SysStartup has detected the processor */
    HwFarAddr sysIdBytePtr;  /* the firmware's identification byte */
    HwFarAddr tickCounter;   /* the firmware's millisecond counter */
    uint16_t delayTimerPort; /* the timer of the busy delays (TmrSelect) */
    char conFormatBuffer[CON_FORMAT_BUFFER_SIZE];
} SysRuntimeState;

extern SysRuntimeState SysState;

#ifdef __cplusplus
}
#endif

#endif /* RUNTIME_INTERNAL_H */
