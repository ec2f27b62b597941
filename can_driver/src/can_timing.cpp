// Bus timing search: turns a bit rate into BTR0/BTR1.
//
// The controller's bit timing counts periods of half its 16 MHz oscillator.
// The search walks the counts (periods per bit) around the ideal one, and for
// each count the number of quanta per bit, the jump width and TSEG2, keeping
// the smallest deviation first and the latest sample point second.
#include "can_internal.h"

namespace {

const uint32_t kOscillatorHz = 16000000u;   // N = oscillator / bit rate
const uint32_t kPeriodsPerSecond = 8000000u; // bit timing periods (125 ns)
const uint32_t kMinBitRate = 5000u;
const uint16_t kMaxTolerance = 100u;         // percent, exclusive
const uint32_t kPercent = 100u;
const uint32_t kCountRangeCentre = 200u;     // counts run from 100N/(200+tol) to 100N/(200-tol)

const uint32_t kMaxQuanta = 25u;
const uint32_t kMinQuanta = 4u;
const uint32_t kMaxPrescaler = 64u;
const uint32_t kMaxTseg1 = 16u;
const uint32_t kMinTseg2 = 2u;
const uint32_t kMaxTseg2 = 8u;
const uint32_t kMaxSjw = 4u;

const uint32_t kSampleStart = 77u;           // nominal sample position, percent
const uint32_t kSampleFloor = 50u;           // the position stays above this
const int32_t kMilli = 1000;                 // positions in thousandths of a quantum
const int32_t kMilliPerPercent = 10;         // one percent of a quantum, in thousandths
const int32_t kPropagationMilliPeriods = 648; // 81 ns in thousandths of a 125 ns period
const uint32_t kScoreScale = 10000u;

}  // namespace

extern "C" CanResult CAN_ComputeTiming(uint32_t bitRate, uint32_t *actualRate, uint8_t *btr0, uint8_t *btr1,
                                       uint16_t tolerance)
{
    if (bitRate < kMinBitRate || tolerance >= kMaxTolerance) {
        return CAN_ERR_BITRATE;
    }

    const uint32_t n2 = kOscillatorHz / bitRate;
    const uint32_t countLow = (kPercent * n2) / (kCountRangeCentre + tolerance);
    const uint32_t countHigh = (kPercent * n2) / (kCountRangeCentre - tolerance);
    uint32_t allowed = (bitRate * tolerance) / kPercent;
    int taken = 0;
    uint32_t lastRate = 0;
    uint32_t bestScore = 0;
    uint32_t takenRate = 0;
    uint8_t takenBtr0 = 0;
    uint8_t takenBtr1 = 0;

    for (uint32_t c = countLow; c <= countHigh; ++c) {
        if (c == 0) {
            continue;
        }
        const uint32_t rate = kPeriodsPerSecond / c;
        uint32_t samplePct = kSampleStart;
        for (;;) {
            for (uint32_t q = kMaxQuanta; q >= kMinQuanta; --q) {
                if (c % q != 0 || c / q > kMaxPrescaler) {
                    continue;
                }
                const uint32_t p = c / q;
                // The rest of the bit after the nominal sample position, less one
                // quantum, plus 81 ns: the room TSEG2 may take.
                const int32_t limit = kMilliPerPercent * static_cast<int32_t>(q) * static_cast<int32_t>(kPercent - samplePct)
                                      - kMilli + kPropagationMilliPeriods / static_cast<int32_t>(p);
                if (limit < 0) {
                    continue;
                }
                uint32_t maxT2 = (static_cast<uint32_t>(limit) + kMilli - 1) / kMilli;
                if (maxT2 > kMaxTseg2) {
                    maxT2 = kMaxTseg2;
                }
                for (uint32_t s = 1; s <= kMaxSjw; ++s) {
                    for (uint32_t t2 = (s > kMinTseg2 ? s : kMinTseg2); t2 <= maxT2; ++t2) {
                        const uint32_t t1 = q - 1 - t2;
                        if (t1 > kMaxTseg1) {
                            continue;
                        }
                        const uint32_t deviation = bitRate > rate ? bitRate - rate : rate - bitRate;
                        if (deviation > allowed) {
                            break;
                        }
                        if (rate != lastRate) {
                            lastRate = rate;
                            bestScore = 0;
                        }
                        allowed = deviation;
                        const uint32_t score = (q - t2) * kScoreScale;
                        if (score > q * bestScore) {
                            taken = 1;
                            takenRate = rate;
                            takenBtr0 = static_cast<uint8_t>(CAN_FIELD_PREP(CAN_BTR0_SJW, s - 1) |
                                                             CAN_FIELD_PREP(CAN_BTR0_BRP, p - 1));
                            takenBtr1 = static_cast<uint8_t>(CAN_FIELD_PREP(CAN_BTR1_TSEG2, t2 - 1) |
                                                             CAN_FIELD_PREP(CAN_BTR1_TSEG1, t1 - 1));
                            bestScore = score / q;
                        }
                    }
                }
            }
            if (taken) {
                break;
            }
            --samplePct;
            if (samplePct <= kSampleFloor) {
                break;
            }
        }
    }

    if (!taken) {
        return CAN_ERR_BITRATE;
    }
    *actualRate = takenRate;
    *btr0 = takenBtr0;
    *btr1 = takenBtr1;
    return CAN_OK;
}
