/*
 * The driver's and the runtime's arithmetic, printed, for the comparison of
 * the host build with the 16-bit image (int 16 bits there, 32 on the host):
 * the bit-timing search over rates and tolerances, the formatter's
 * conversions with widths, flags, precisions and negative values, the
 * millisecond counter read across its wrap with a stopwatch and a delay, and
 * receive timestamps around the 31-bit cut. Nothing printed depends on how
 * long the code takes.
 */
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "hw_services.h"

#define RATE_COUNT      16u
#define TOLERANCE_COUNT 4u

static const uint32_t rates[RATE_COUNT] = {5000UL,   7777UL,   10000UL,   20000UL,  33333UL,  50000UL,
                                           83333UL,  100000UL, 125000UL,  200000UL, 250000UL, 333333UL,
                                           500000UL, 800000UL, 1000000UL, 4000000UL};
static const uint16_t tolerances[TOLERANCE_COUNT] = {0u, 1u, 5u, 99u};

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

static void Timing(void)
{
    uint16_t r;
    uint16_t t;
    uint32_t actual;
    uint8_t btr0;
    uint8_t btr1;
    CanResult result;
    for (r = 0; r < RATE_COUNT; ++r) {
        for (t = 0; t < TOLERANCE_COUNT; ++t) {
            actual = 0;
            btr0 = 0;
            btr1 = 0;
            result = CAN_ComputeTiming(rates[r], &actual, &btr0, &btr1, tolerances[t]);
            ConPrintf("timing %lu %u: %d %lu %02x %02x\n", rates[r], tolerances[t], (int)result, actual, (unsigned)btr0,
                      (unsigned)btr1);
        }
    }
    ConPrintf("timing low %d\n", (int)CAN_ComputeTiming(4999UL, &actual, &btr0, &btr1, 0u));
    ConPrintf("timing tolerance %d\n", (int)CAN_ComputeTiming(125000UL, &actual, &btr0, &btr1, 100u));
}

static void Formats(void)
{
    ConPrintf("d [%d] [%d] [%d] [%d] [%d]\n", 0, 1, -1, 32767, -32767 - 1);
    ConPrintf("u [%u] [%u] [%u]\n", 0u, 40000u, 65535u);
    ConPrintf("x [%x] [%X] [%x] [%#x] [%#X] [%#o] [%o]\n", 0xBEEFu, 0xBEEFu, 0u, 0x1Fu, 0x1Fu, 8u, 0777u);
    ConPrintf("ld [%ld] [%ld] [%ld] [%ld]\n", 0L, -1L, 2147483647L, -2147483647L - 1L);
    ConPrintf("lu [%lu] [%lu] [%lu]\n", 0UL, 65536UL, 4294967295UL);
    ConPrintf("lx [%lx] [%lX] [%08lx] [%#lx]\n", 0xDEADBEEFUL, 0xDEADBEEFUL, 0x1234UL, 0x10000UL);
    ConPrintf("width [%6d] [%-6d] [%06d] [%+d] [% d] [%+6d] [%-+6d]\n", -42, -42, -42, 42, 42, 42, 42);
    ConPrintf("width [%8lu] [%-8lu] [%08lu] [%12ld] [%-12ld]\n", 123456UL, 123456UL, 123456UL, -123456L, -123456L);
    ConPrintf("prec [%.3d] [%.0d] [%.0x] [%8.3d] [%-8.3d] [%.5ld]\n", 7, 0, 0u, -7, -7, -42L);
    ConPrintf("star [%*d] [%*d] [%.*d]\n", 5, 3, -5, 3, 4, 3);
    ConPrintf("hh [%hhd] [%hhu] [%hd] [%hu]\n", (signed char)-56, (unsigned char)200u, (short)-2,
              (unsigned short)65534u);
    ConPrintf("c s [%c] [%5s] [%-5s] [%.2s] [%s]\n", 'z', "ab", "ab", "abcdef", (const char*)0);
    ConPrintf("percent [%%]\n");
    ConPrintf("count %d\n", (int)ConPrintf("%lu\n", 3000000000UL));
}

/* The driver's receive timestamp (internal to it, declared here). */
void CanTimestamp(uint32_t* seconds, uint32_t* microseconds);

static void Counter(void)
{
    Stopwatch sw;
    uint32_t before;
    uint32_t after;
    uint32_t elapsed;
    uint32_t ms;
    uint32_t seconds;
    uint32_t microseconds;
    /* The counter starts just below its wrap (--tick-start 4294967000): the
     * delay and the stopwatch run across it. Only relations are printed, as
     * the two builds take different times for the code. */
    before = TickRead();
    SwStart(&sw);
    TickDelayMs(500);
    after = TickRead();
    elapsed = SwElapsed(&sw);
    ConPrintf("wrapped %d, delay %s, stopwatch %s\n", after < before ? 1 : 0,
              after - before >= 500UL && after - before <= 502UL ? "500 to 502 ms" : "wrong",
              elapsed >= 500UL && elapsed <= 502UL ? "500 to 502 ms" : "wrong");
    sw.running = 0;
    sw.startTick = 4294967290UL;
    sw.stopTick = 5UL;
    ConPrintf("stopped across the wrap %lu\n", SwElapsed(&sw));
    /* With interrupts off the counter stands still: the stamp is its value
     * without bit 31, in seconds and microseconds (timer 2's part below a
     * millisecond). */
    HwIrqDisable();
    ms = TickReadIrqSafe() & 0x7FFFFFFFUL;
    CanTimestamp(&seconds, &microseconds);
    HwIrqEnable();
    ConPrintf("stamp %s\n",
              seconds == ms / 1000UL && microseconds / 1000UL == ms % 1000UL ? "counter / 1000" : "wrong");
}

int main(void)
{
    SysStartup();
    Counter(); /* first: the counter starts 296 ms before its wrap */
    Timing();
    Formats();
    return 0;
}
