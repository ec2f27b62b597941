// Bit-rate detection: one probe of a candidate rate in listen-only mode.
#include "controller_runtime.h"
#include "can_internal.h"

namespace {

const uint16_t kExactTolerance = 0;
const uint32_t kSearchCode = 0u;  // with every mask bit set: accept all frames
const uint32_t kSearchMask = CAN_GENMASK(31, 0);

struct SearchTiming {
    uint32_t bitRate;
    uint8_t btr0;
    uint8_t btr1;
};

// The common rates; each entry is what CAN_ComputeTiming gives for it.
const SearchTiming kSearchTable[] = {
    {5000u, 0x3F, 0x7F},   {10000u, 0x31, 0x1C},  {20000u, 0x18, 0x1C},  {25000u, 0x13, 0x1C},
    {50000u, 0x09, 0x1C},  {100000u, 0x04, 0x1C}, {125000u, 0x03, 0x1C}, {200000u, 0x01, 0x2F},
    {250000u, 0x01, 0x1C}, {500000u, 0x00, 0x1C}, {800000u, 0x00, 0x16}, {1000000u, 0x00, 0x14},
};

CanResult SearchTimingFor(uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint8_t *timing0, uint8_t *timing1)
{
    if (bitRate == 0) {
        *timing0 = static_cast<uint8_t>(btr0);
        *timing1 = static_cast<uint8_t>(btr1);
        return CAN_OK;
    }
    for (const SearchTiming &entry : kSearchTable) {
        if (entry.bitRate == bitRate) {
            *timing0 = entry.btr0;
            *timing1 = entry.btr1;
            return CAN_OK;
        }
    }
    uint32_t actualRate = 0;
    if (CAN_ComputeTiming(bitRate, &actualRate, timing0, timing1, kExactTolerance) != CAN_OK) {
        return CAN_ERR_BITRATE;
    }
    return CAN_OK;
}

CanResult ConfigureProbe(uint8_t timing0, uint8_t timing1)
{
    HwOutByte(CAN_REG_MODE, CAN_MOD_RESET_SINGLE_FILTER);
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_RESET_SINGLE_FILTER) == 0) {
        return CAN_ERR_RESET_MODE;
    }
    if (!CanWriteChecked(CAN_REG_CLOCK_DIVIDER, CAN_CDR_VALUE)) {
        return CAN_ERR_CONFIG;
    }
    const CanResult result = CanWriteOperatingSettings(CAN_IER_SEARCH, kSearchCode, kSearchMask, timing0, timing1);
    if (result != CAN_OK) {
        return result;
    }
    // Leave reset mode into listen-only: no acknowledge, no error flags.
    HwOutByte(CAN_REG_MODE, CAN_MOD_LISTEN_ONLY);
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_LOM) == 0) {
        return CAN_ERR_RESET_MODE;
    }
    return CAN_OK;
}

}  // namespace

extern "C" CanResult CAN_SearchBaud(uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint16_t timeoutMs)
{
    uint8_t timing0 = 0;
    uint8_t timing1 = 0;
    Stopwatch stopwatch = {0, 0, 0};

    CAN_PulseReset();
    if (SearchTimingFor(bitRate, btr0, btr1, &timing0, &timing1) != CAN_OK) {
        return CAN_ERR_BITRATE;
    }
    const CanResult result = ConfigureProbe(timing0, timing1);
    if (result != CAN_OK) {
        return result;
    }

    searchGotFrame = 0;
    searchBusError = 0;
    CAN_HookInterrupt();
    if (timeoutMs != 0) {
        SwStart(&stopwatch);
    }
    // The flags are set by CanSearchIrqHook inside CanIsr; a bus error counts
    // before a frame.
    for (;;) {
        if (searchBusError != 0) {
            CAN_Shutdown();
            return CAN_ERR_SEARCH_FAILED;
        }
        if (searchGotFrame == 1) {
            CAN_Shutdown();
            return CAN_OK;
        }
        if (timeoutMs != 0) {
            if (SwElapsed(&stopwatch) > timeoutMs) {
                CAN_Shutdown();
                return CAN_ERR_SEARCH_FAILED;
            }
        } else {
            // An instruction boundary with the caller's interrupt state kept,
            // where a pending interrupt is taken.
            HwIrqRestore(HwIrqSave());
        }
    }
}
