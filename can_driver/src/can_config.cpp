/* Bringing the CAN controller into service: the full configuration and the
 * changes of bus timing or acceptance filter on a configured controller.
 * Every configuration register written is read back at once. */
#include "can_internal.h"

#define CLOCK_SEL_10MHZ            0u
#define CLOCK_SEL_20MHZ            1u
#define TIMER2_COUNTS_PER_US_10MHZ 10u
#define TIMER2_COUNTS_PER_US_20MHZ 20u
#define TIMING_TOLERANCE_PCT       1u

/* The two timing bytes: computed for a bit rate, or the caller's raw values. */
/* Ends a change made in reset mode, given what writing it gave: on success
 * the controller goes back to operating mode and the transmission reset mode
 * withdrew starts again. */
static CanResult FinishResetModeChange(CanResult written)
{
    CanResult result;
    if (written != CAN_OK) {
        return written;
    }
    result = CanLeaveResetMode();
    if (result == CAN_OK) {
        CanResumeTransmission();
    }
    return result;
}

static CanResult ChooseTiming(uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint8_t* timing0, uint8_t* timing1)
{
    uint32_t actualRate = 0;
    if (bitRate != 0) {
        if (CAN_ComputeTiming(bitRate, &actualRate, timing0, timing1, TIMING_TOLERANCE_PCT) != CAN_OK) {
            return CAN_ERR_BITRATE;
        }
    } else {
        *timing0 = (uint8_t)btr0;
        *timing1 = (uint8_t)btr1;
    }
    return CAN_OK;
}

int CanWriteChecked(uint8_t reg, uint8_t value)
{
    // Suits only registers that read back exactly what was written. The command register does not,
    // which is why CanResetErrorState writes it without a check.
    HwOutByte(reg, value);
    return HwInByte(reg) == value;
}

CanResult CanWriteTiming(uint8_t timing0, uint8_t timing1)
{
    if (!CanWriteChecked(CAN_REG_BTR0, timing0)) {
        return CAN_ERR_BTR;
    }
    if (!CanWriteChecked(CAN_REG_BTR1, timing1)) {
        return CAN_ERR_BTR;
    }
    return CAN_OK;
}

int CanResetErrorState(void)
{
    // Needs reset mode: on an SJA1000 the warning limit and both error counters can be written
    // only there, so in operating mode the read-back would not confirm the new values.
    HwOutByte(CAN_REG_COMMAND, CAN_CMD_CLEAR_ALL);
    return CanWriteChecked(CAN_REG_ERR_WARN_LIMIT, CAN_EWLR_VALUE) &&
           CanWriteChecked(CAN_REG_RX_ERR_COUNT, CAN_ERR_COUNT_CLEAR) &&
           CanWriteChecked(CAN_REG_TX_ERR_COUNT, CAN_ERR_COUNT_CLEAR);
}

CanResult CanEnterResetMode(void)
{
    uint8_t mode = HwInByte(CAN_REG_MODE);
    HwOutByte(CAN_REG_MODE, (uint8_t)(mode | CAN_MOD_RM));
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_RM) == 0) {
        return CAN_ERR_RESET_MODE;
    }
    return CAN_OK;
}

CanResult CanLeaveResetMode(void)
{
    uint8_t mode = HwInByte(CAN_REG_MODE);
    HwOutByte(CAN_REG_MODE, (uint8_t)(mode & (uint8_t)~CAN_MOD_RM));
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_RM) != 0) {
        return CAN_ERR_RESET_MODE;
    }
    return CAN_OK;
}

/* Code and mask byte by byte, most significant first, interleaved:
 * ports 16, 20, 17, 21, 18, 22, 19, 23. */
CanResult CanWriteFilter(uint32_t acr, uint32_t amr)
{
    uint8_t code[CAN_FILTER_BYTES];
    uint8_t mask[CAN_FILTER_BYTES];
    uint16_t i;
    CanStoreBe32(code, acr);
    CanStoreBe32(mask, amr);
    for (i = 0; i < CAN_FILTER_BYTES; ++i) {
        if (!CanWriteChecked((uint8_t)(CAN_REG_ACR0 + i), code[i])) {
            return CAN_ERR_ACR;
        }
        if (!CanWriteChecked((uint8_t)(CAN_REG_AMR0 + i), mask[i])) {
            return CAN_ERR_AMR;
        }
    }
    return CAN_OK;
}

CanResult CanWriteOperatingSettings(uint8_t intEnable, uint32_t acr, uint32_t amr, uint8_t timing0, uint8_t timing1)
{
    CanResult result;
    CanState.rxIrqHeld = 0;
    CanState.ierConfigured = intEnable;
    if (!CanWriteChecked(CAN_REG_INT_ENABLE, intEnable)) {
        return CAN_ERR_CONFIG;
    }
    if (!CanResetErrorState()) {
        return CAN_ERR_CONFIG;
    }
    result = CanWriteFilter(acr, amr);
    if (result != CAN_OK) {
        return result;
    }
    result = CanWriteTiming(timing0, timing1);
    if (result != CAN_OK) {
        return result;
    }
    if (!CanWriteChecked(CAN_REG_OUTPUT_CONTROL, CAN_OCR_VALUE)) {
        return CAN_ERR_CONFIG;
    }
    return CAN_OK;
}

CanResult CAN_Setup(uint16_t clockSel, uint16_t intEnable, uint32_t bitRate, uint16_t btr0, uint16_t btr1, uint32_t acr,
                    uint32_t amr)
{
    uint8_t timing0 = 0;
    uint8_t timing1 = 0;
    uint16_t leds;
    CanResult result;

    CanForgetRings();
    CanState.rxCount = 0;

    CanState.ledMask1 = CAN_PIO_LED1;
    CanState.ledMask2 = CAN_PIO_LED2;
    CanState.ledMask3 = CAN_PIO_LED3;

    if (clockSel == CLOCK_SEL_10MHZ) {
        CanState.usDivisor = TIMER2_COUNTS_PER_US_10MHZ;
    } else if (clockSel == CLOCK_SEL_20MHZ) {
        CanState.usDivisor = TIMER2_COUNTS_PER_US_20MHZ;
    } else {
        return CAN_ERR_CLOCK_SELECT;
    }

    /* LED pins become PIO outputs, all dark. */
    leds = (uint16_t)(CanState.ledMask1 | CanState.ledMask2 | CanState.ledMask3);
    CanPioUpdate(PCB_PIO_MODE0, leds, 0);
    CanPioUpdate(PCB_PIO_DIRECTION0, 0, leds);
    CAN_Led1Off();
    CAN_Led2Off();
    CAN_Led3Off();

    CAN_PulseReset();

    if (ChooseTiming(bitRate, btr0, btr1, &timing0, &timing1) != CAN_OK) {
        return CAN_ERR_BITRATE;
    }

    /* Reset request, then PeliCAN mode, then the PeliCAN mode value. */
    HwOutByte(CAN_REG_MODE, CAN_MOD_RM);
    if ((HwInByte(CAN_REG_MODE) & CAN_MOD_RM) == 0) {
        return CAN_ERR_RESET_MODE;
    }
    if (!CanWriteChecked(CAN_REG_CLOCK_DIVIDER, CAN_CDR_VALUE)) {
        return CAN_ERR_CONFIG;
    }
    if (!CanWriteChecked(CAN_REG_MODE, CAN_MOD_RESET_SINGLE_FILTER)) {
        return CAN_ERR_RESET_MODE;
    }
    CanState.txFlushedBusy = 0;
    CanState.txStaleTiPossible = 0;
    result = CanWriteOperatingSettings((uint8_t)intEnable, acr, amr, timing0, timing1);
    if (result != CAN_OK) {
        return result;
    }

    CanState.txIdle = 1;
    return CanLeaveResetMode();
}

CanResult CAN_ApplyBitRate(uint32_t bitRate, uint16_t btr0, uint16_t btr1)
{
    uint8_t timing0 = 0;
    uint8_t timing1 = 0;
    CanResult result;
    if (ChooseTiming(bitRate, btr0, btr1, &timing0, &timing1) != CAN_OK) {
        return CAN_ERR_BITRATE;
    }
    result = CanEnterResetMode();
    if (result != CAN_OK) {
        return result;
    }
    return FinishResetModeChange(CanWriteTiming(timing0, timing1));
}

CanResult CAN_ApplyFilter(uint32_t acr, uint32_t amr)
{
    CanResult result = CanEnterResetMode();
    if (result != CAN_OK) {
        return result;
    }
    return FinishResetModeChange(CanWriteFilter(acr, amr));
}
