/* Bit-rate detection: one probe of a candidate rate in listen-only mode. */
#include "can_internal.h"
#include "controller_runtime.h"

#define EXACT_TOLERANCE   0u
#define SEARCH_CODE       0UL /* with every mask bit set: accept all frames */
#define SEARCH_MASK       CAN_GENMASK32(31, 0)
#define SEARCH_TABLE_SIZE 12u

typedef struct SearchTiming {
    uint32_t bitRate;
    uint8_t btr0;
    uint8_t btr1;
} SearchTiming;

/* The common rates; each entry is what CAN_ComputeTiming gives for it. */
static const SearchTiming searchTable[SEARCH_TABLE_SIZE] = {
    {5000UL, 0x3F, 0x7F},   {10000UL, 0x31, 0x1C},  {20000UL, 0x18, 0x1C},  {25000UL, 0x13, 0x1C},
    {50000UL, 0x09, 0x1C},  {100000UL, 0x04, 0x1C}, {125000UL, 0x03, 0x1C}, {200000UL, 0x01, 0x2F},
    {250000UL, 0x01, 0x1C}, {500000UL, 0x00, 0x1C}, {800000UL, 0x00, 0x16}, {1000000UL, 0x00, 0x14}};

static CanResult SearchTimingFor(uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint8_t* timing0, uint8_t* timing1)
{
    uint32_t actualRate = 0;
    uint16_t i;
    if (bitRate == 0) {
        *timing0 = (uint8_t)btr0;
        *timing1 = (uint8_t)btr1;
        return CAN_OK;
    }
    for (i = 0; i < SEARCH_TABLE_SIZE; ++i) {
        if (searchTable[i].bitRate == bitRate) {
            *timing0 = searchTable[i].btr0;
            *timing1 = searchTable[i].btr1;
            return CAN_OK;
        }
    }
    if (CAN_ComputeTiming(bitRate, &actualRate, timing0, timing1, EXACT_TOLERANCE) != CAN_OK) {
        return CAN_ERR_BITRATE;
    }
    return CAN_OK;
}

static CanResult ConfigureProbe(uint8_t timing0, uint8_t timing1)
{
    CanResult result;
    HwOutByte(CAN_REG_MODE, CAN_MOD_RESET_SINGLE_FILTER);
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_RESET_SINGLE_FILTER) == 0) {
        return CAN_ERR_RESET_MODE;
    }
    if (!CanWriteChecked(CAN_REG_CLOCK_DIVIDER, CAN_CDR_VALUE)) {
        return CAN_ERR_CONFIG;
    }
    result = CanWriteOperatingSettings(CAN_IER_SEARCH, SEARCH_CODE, SEARCH_MASK, timing0, timing1);
    if (result != CAN_OK) {
        return result;
    }
    /* Leave reset mode into listen-only: no acknowledge, no error flags. */
    HwOutByte(CAN_REG_MODE, CAN_MOD_LISTEN_ONLY);
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_LOM) == 0) {
        return CAN_ERR_RESET_MODE;
    }
    return CAN_OK;
}

CanResult CAN_SearchBaud(uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint16_t timeoutMs)
{
    uint8_t timing0 = 0;
    uint8_t timing1 = 0;
    Stopwatch stopwatch;
    CanResult result;

    /* (The 16-bit compiler initializes no automatic struct.) */
    stopwatch.startTick = 0;
    stopwatch.stopTick = 0;
    stopwatch.running = 0;

    CAN_PulseReset();
    if (SearchTimingFor(bitRate, btr0, btr1, &timing0, &timing1) != CAN_OK) {
        return CAN_ERR_BITRATE;
    }
    result = ConfigureProbe(timing0, timing1);
    if (result != CAN_OK) {
        return result;
    }

    CanState.searchGotFrame = 0;
    CanState.searchBusError = 0;
    CAN_HookInterrupt();
    if (timeoutMs != 0) {
        SwStart(&stopwatch);
    }
    /* The flags are set by CanSearchIrqHook inside CanIsr; a bus error counts
     * before a frame. */
    for (;;) {
        if (CanState.searchBusError != 0) {
            CAN_Shutdown();
            return CAN_ERR_SEARCH_FAILED;
        }
        if (CanState.searchGotFrame == 1) {
            CAN_Shutdown();
            return CAN_OK;
        }
        if (timeoutMs != 0) {
            if (SwElapsed(&stopwatch) > timeoutMs) {
                CAN_Shutdown();
                return CAN_ERR_SEARCH_FAILED;
            }
        } else {
            /* An instruction boundary with the caller's interrupt state kept,
             * where a pending interrupt is taken. */
            HwIrqRestore(HwIrqSave());
        }
    }
}
