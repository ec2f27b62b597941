/*
 * Controller runtime: start-up and processor detection, console, timing.
 */
#ifndef CONTROLLER_RUNTIME_H
#define CONTROLLER_RUNTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A stopwatch on the firmware's millisecond counter; owned by its user. */
typedef struct Stopwatch {
    uint32_t startTick;
    uint32_t stopTick;
    uint16_t running;
} Stopwatch;

/* Clock settings, fixed by the processor detection of SysStartup. */
extern uint16_t tmrCountMs;
extern uint16_t tmrCount100us;
extern uint16_t tmrCount10us;
extern uint16_t tmrPollMs;
extern uint16_t tmrPoll100us;
extern uint16_t tmrPoll10us;
extern uint32_t cpuClockDiv16;
extern uint16_t cpuClockMHz;
extern uint16_t conStatusPort;
/* Nonzero: ConPutChar sends a carriage return ahead of every line feed. */
extern uint16_t conExpandLf;

/* The argument check of the 16-bit build (target/check) has the compiler
 * check ConPrintf's arguments against the format through this. */
#ifndef CON_PRINTF_ATTRIBUTE
#define CON_PRINTF_ATTRIBUTE
#endif

/* Start-up. */
void SysStartup(void);
void SysDetectCpu(void);
void SysCtlBitsOn(void);
void SysCtlBit8Off(void);
void SysCtlBit10Off(void);

/* Console. */
uint16_t ConKeyReady(void);
void ConPutChar(uint16_t c);
uint16_t ConPutString(const char* s);
/* Formats as the controller's C library does: int is 16 bits, long 32 bits
 * (pass uint32_t/int32_t for %lu, %lx, %ld). At most 255 characters. */
int16_t ConPrintf(const char* format, ...) CON_PRINTF_ATTRIBUTE;

/* Busy delays on timer 0 (or 1). */
void TmrDelayMs(uint16_t n);
void TmrDelay10us(uint16_t n);
uint16_t TmrSelect(uint16_t t);
/* A one-shot alarm on the timer the delays do not use (timer 1, or timer 0
 * after TmrSelect(1)), so that something started inside an interrupt can be
 * ended later by the main program without waiting there: TmrAlarmStart(n)
 * makes it run out n milliseconds from now (at most 65535 timer counts: 6 ms
 * with 10 MHz timers, 3 ms with 20 MHz ones; more is cut to that);
 * TmrAlarmDue() is 1 from then until the next start. A single register
 * access each, so both may run in either context. */
void TmrAlarmStart(uint16_t n);
uint16_t TmrAlarmDue(void);

/* The firmware's millisecond counter. */
void TickDelayMs(uint16_t n);
uint32_t TickRead(void);
uint32_t TickReadIrqSafe(void);
void SwStart(Stopwatch* sw);
uint32_t SwElapsed(const Stopwatch* sw);

#ifdef __cplusplus
}
#endif

#endif /* CONTROLLER_RUNTIME_H */
