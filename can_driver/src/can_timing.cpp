/* Bus timing search: turns a bit rate into BTR0/BTR1.
 *
 * The controller's bit timing counts periods of half its 16 MHz oscillator.
 * The search walks the counts (periods per bit) around the ideal one, and for
 * each count the number of quanta per bit, the jump width and TSEG2, keeping
 * the smallest deviation first and the latest sample point second. */
#include "can_internal.h"

#define OSCILLATOR_HZ      ((uint32_t)16000000u) /* N = oscillator / bit rate */
#define PERIODS_PER_SECOND ((uint32_t)8000000u)  /* bit timing periods (125 ns) */
#define MIN_BIT_RATE       ((uint32_t)5000u)
#define MAX_TOLERANCE      100u /* percent, exclusive */
#define PERCENT            ((uint32_t)100u)
#define COUNT_RANGE_CENTRE ((uint32_t)200u) /* counts run from 100N/(200+tol) to 100N/(200-tol) */

#define MAX_QUANTA    25u
#define MIN_QUANTA    4u
#define MAX_PRESCALER 64u
#define MAX_TSEG1     16u
#define MIN_TSEG2     2u
#define MAX_TSEG2     8u
#define MAX_SJW       4u

#define SAMPLE_START              77u  /* nominal sample position, percent */
#define SAMPLE_FLOOR              50u  /* the position stays above this */
#define SAMPLE_SPAN               100u /* the whole bit, percent */
#define MILLI                     1000 /* positions in thousandths of a quantum */
#define MILLI_PER_PERCENT         10   /* one percent of a quantum, in thousandths */
#define PROPAGATION_MILLI_PERIODS 648  /* 81 ns in thousandths of a 125 ns period */
#define SCORE_SCALE               ((uint32_t)10000u)

/* The counts, quanta, prescaler, segments and sample positions all fit in 16
 * bits (counts at most 100 x 3200 / 101 for 5000 bit/s and a tolerance of 99;
 * the TSEG2 room at most 10 x 25 x 50 thousandths), so the search loops run
 * on 16-bit values: the controller's processor divides them in one
 * instruction. Rates, deviations and scores are 32 bits. */

CanResult CAN_ComputeTiming(uint32_t bitRate, uint32_t* actualRate, uint8_t* btr0, uint8_t* btr1, uint16_t tolerance)
{
    uint32_t n2;
    uint16_t countLow;
    uint16_t countHigh;
    uint32_t allowed;
    int taken = 0;
    uint32_t lastRate = 0;
    uint32_t bestScore = 0;
    uint32_t takenRate = 0;
    uint8_t takenBtr0 = 0;
    uint8_t takenBtr1 = 0;
    uint16_t c;
    uint32_t rate;
    uint16_t samplePct;
    uint16_t q;
    uint16_t p;
    int16_t limit;
    uint16_t maxT2;
    uint16_t s;
    uint16_t t2;
    uint16_t t1;
    uint32_t deviation;
    uint32_t score;

    if (bitRate < MIN_BIT_RATE || tolerance >= MAX_TOLERANCE) {
        return CAN_ERR_BITRATE;
    }

    n2 = OSCILLATOR_HZ / bitRate;
    countLow = (uint16_t)((PERCENT * n2) / (COUNT_RANGE_CENTRE + tolerance));
    countHigh = (uint16_t)((PERCENT * n2) / (COUNT_RANGE_CENTRE - tolerance));
    allowed = (uint32_t)(bitRate * tolerance) / PERCENT;

    for (c = countLow; c <= countHigh; ++c) {
        if (c == 0) {
            continue;
        }
        rate = PERIODS_PER_SECOND / c;
        samplePct = SAMPLE_START;
        for (;;) {
            for (q = MAX_QUANTA; q >= MIN_QUANTA; --q) {
                if (c % q != 0 || c / q > MAX_PRESCALER) {
                    continue;
                }
                p = c / q;
                /* The rest of the bit after the nominal sample position, less one
                 * quantum, plus 81 ns: the room TSEG2 may take. */
                limit = (int16_t)(MILLI_PER_PERCENT * (int16_t)q * (int16_t)(SAMPLE_SPAN - samplePct) - MILLI +
                                  PROPAGATION_MILLI_PERIODS / (int16_t)p);
                if (limit < 0) {
                    continue;
                }
                maxT2 = (uint16_t)(((uint16_t)limit + MILLI - 1u) / MILLI);
                if (maxT2 > MAX_TSEG2) {
                    maxT2 = MAX_TSEG2;
                }
                for (s = 1; s <= MAX_SJW; ++s) {
                    for (t2 = (s > MIN_TSEG2 ? s : MIN_TSEG2); t2 <= maxT2; ++t2) {
                        t1 = (uint16_t)(q - 1u - t2);
                        if (t1 > MAX_TSEG1) {
                            continue;
                        }
                        deviation = bitRate > rate ? bitRate - rate : rate - bitRate;
                        if (deviation > allowed) {
                            break;
                        }
                        if (rate != lastRate) {
                            lastRate = rate;
                            bestScore = 0;
                        }
                        allowed = deviation;
                        score = (uint32_t)(q - t2) * SCORE_SCALE;
                        if (score > (uint32_t)q * bestScore) {
                            taken = 1;
                            takenRate = rate;
                            takenBtr0 =
                                (uint8_t)(CAN_FIELD_PREP(CAN_BTR0_SJW, s - 1u) | CAN_FIELD_PREP(CAN_BTR0_BRP, p - 1u));
                            takenBtr1 = (uint8_t)(CAN_FIELD_PREP(CAN_BTR1_TSEG2, t2 - 1u) |
                                                  CAN_FIELD_PREP(CAN_BTR1_TSEG1, t1 - 1u));
                            bestScore = score / q;
                        }
                    }
                }
            }
            if (taken) {
                break;
            }
            --samplePct;
            if (samplePct <= SAMPLE_FLOOR) {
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
