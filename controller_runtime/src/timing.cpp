/* Timing: busy delays on timer 0 or 1, and the firmware's millisecond counter
 * with the delays and stopwatches built on it. */
#include "runtime_internal.h"

#define PERIODS_FOR_ZERO 65536UL /* a delay of n = 0 runs 65536 periods */
#define WORD_BITS        16u

/* The counter's two halves; the caller keeps interrupts off around them. */
static uint32_t ReadCounterHalves(void)
{
    uint16_t low = HwPeekWord(SysState.tickCounter.segment, SysState.tickCounter.offset);
    uint16_t high = HwPeekWord(SysState.tickCounter.segment,
                               (uint16_t)(SysState.tickCounter.offset + (FW_TICK_HIGH_OFF - FW_TICK_LOW_OFF)));
    return (uint32_t)high << WORD_BITS | low;
}

/* n periods of `counts` timer counts each; each period polls the
 * maximum-count flag at most `budget` times. */
static void TimerDelay(uint16_t n, uint16_t counts, uint16_t budget)
{
    uint32_t periods;
    uint32_t i;
    uint16_t control;
    uint16_t poll;
    HwOutWord((uint16_t)(SysState.delayTimerPort + TMR_COUNT), 0);
    HwOutWord((uint16_t)(SysState.delayTimerPort + TMR_MAX_COUNT_A), counts);
    periods = n == 0 ? PERIODS_FOR_ZERO : n;
    control = (uint16_t)(SysState.delayTimerPort + TMR_MODE_CONTROL);
    for (i = 0; i < periods; ++i) {
        /* Starting the period also clears the maximum-count flag. */
        HwOutWord(control, TMR_START);
        for (poll = 0; poll < budget; ++poll) {
            if (HwInByte(control) & TMR_MC) {
                break;
            }
        }
    }
}

void TmrDelayMs(uint16_t n)
{
    TimerDelay(n, tmrCountMs, tmrPollMs);
}

void TmrDelay10us(uint16_t n)
{
    TimerDelay(n, tmrCount10us, tmrPoll10us);
}

uint16_t TmrSelect(uint16_t t)
{
    if (t == 0) {
        SysState.delayTimerPort = PCB_TIMER0;
        return 0;
    }
    SysState.delayTimerPort = PCB_TIMER1;
    return 1;
}

/* The timer that TmrDelayMs and TmrDelay10us leave alone. */
static uint16_t AlarmTimerPort(void)
{
    return SysState.delayTimerPort == PCB_TIMER0 ? (uint16_t)PCB_TIMER1 : (uint16_t)PCB_TIMER0;
}

void TmrAlarmStart(uint16_t n)
{
    uint16_t port;
    uint32_t counts;

    port = AlarmTimerPort();
    counts = (uint32_t)n * tmrCountMs;
    if (counts > TMR_MAX_COUNTS) {
        counts = TMR_MAX_COUNTS;
    }
    HwOutWord((uint16_t)(port + TMR_COUNT), 0);
    HwOutWord((uint16_t)(port + TMR_MAX_COUNT_A), (uint16_t)counts);
    /* Started without CONT: it counts up to the maximum once, sets MC and
     * stops; the write also clears MC. */
    HwOutWord((uint16_t)(port + TMR_MODE_CONTROL), TMR_START_ONCE);
}

uint16_t TmrAlarmDue(void)
{
    return (HwInWord((uint16_t)(AlarmTimerPort() + TMR_MODE_CONTROL)) & TMR_MC) != 0 ? 1u : 0u;
}

uint32_t TickRead(void)
{
    uint32_t value;
    HwIrqDisable();
    value = ReadCounterHalves();
    HwIrqEnable();
    return value;
}

uint32_t TickReadIrqSafe(void)
{
    uint16_t flags = HwIrqSave();
    uint32_t value = ReadCounterHalves();
    HwIrqRestore(flags);
    return value;
}

void TickDelayMs(uint16_t n)
{
    uint32_t start;
    if (n == 0) {
        return;
    }
    start = TickRead();
    /* Align to the next tick edge, then count n whole ticks. */
    while (TickRead() == start) {
    }
    start = start + 1;
    while (TickRead() - start < n) {
    }
}

void SwStart(Stopwatch* sw)
{
    uint16_t flags = HwIrqSave();
    sw->startTick = ReadCounterHalves();
    sw->running = 1;
    HwIrqRestore(flags);
}

uint32_t SwElapsed(const Stopwatch* sw)
{
    uint32_t now;
    if (sw->running != 0) {
        now = TickReadIrqSafe();
        return now - sw->startTick;
    }
    return sw->stopTick - sw->startTick;
}
