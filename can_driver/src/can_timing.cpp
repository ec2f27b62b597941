/* Bus timing search: turns a bit rate into BTR0/BTR1.
 *
 * The controller's bit timing counts periods of half its 16 MHz oscillator.
 * A bit of `quanta` time quanta of `prescaler` periods each lasts
 * count = prescaler x quanta periods. The search walks the counts around the
 * ideal one; for each count, the nominal sample position from 77 percent
 * down while nothing has been taken; for each position, the quanta per bit
 * from 25 down (the prescaler follows); and for each of those the jump width
 * and TSEG2. It keeps the smallest deviation from the requested rate first
 * and the latest sample point second; the order of the search decides
 * between equal candidates. */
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

/* What one call has found so far. The allowed deviation never grows; the
 * best score belongs to the last rate, and a new rate starts it again. */
typedef struct TimingSearch {
    uint32_t bitRate;   /* requested, bit/s */
    uint32_t allowed;   /* allowed deviation, bit/s */
    uint32_t lastRate;  /* the rate the best score belongs to */
    uint32_t bestScore; /* sample point of the taken layout, hundredths of a percent */
    int taken;
    uint32_t takenRate;
    uint8_t takenBtr0;
    uint8_t takenBtr1;
} TimingSearch;

/* The room TSEG2 may take, in whole quanta and at most MAX_TSEG2: the rest of
 * the bit after the nominal sample position, less one quantum, plus 81 ns.
 * 0 when there is no room. */
static uint16_t MaxTseg2(uint16_t quanta, uint16_t prescaler, uint16_t samplePct)
{
    int16_t roomMilli;
    uint16_t maxTseg2;

    roomMilli = (int16_t)(MILLI_PER_PERCENT * (int16_t)quanta * (int16_t)(SAMPLE_SPAN - samplePct) - MILLI +
                          PROPAGATION_MILLI_PERIODS / (int16_t)prescaler);
    if (roomMilli < 0) {
        return 0;
    }
    maxTseg2 = (uint16_t)(((uint16_t)roomMilli + MILLI - 1u) / MILLI);
    if (maxTseg2 > MAX_TSEG2) {
        maxTseg2 = MAX_TSEG2;
    }
    return maxTseg2;
}

/* Every jump width and TSEG2 of one bit layout (quanta and prescaler) at the
 * count's rate and its deviation from the requested one: a layout within the
 * allowed deviation narrows it to its own, and is taken when its sample point
 * is later than the best one of the rate. */
static void TryLayouts(TimingSearch* search, uint32_t rate, uint32_t deviation, uint16_t quanta, uint16_t prescaler,
                       uint16_t maxTseg2)
{
    uint16_t sjw;
    uint16_t tseg2;
    uint16_t tseg1;
    uint32_t score;

    for (sjw = 1; sjw <= MAX_SJW; ++sjw) {
        for (tseg2 = (sjw > MIN_TSEG2 ? sjw : MIN_TSEG2); tseg2 <= maxTseg2; ++tseg2) {
            tseg1 = (uint16_t)(quanta - 1u - tseg2);
            if (tseg1 > MAX_TSEG1) {
                continue;
            }
            if (deviation > search->allowed) {
                break;
            }
            if (rate != search->lastRate) {
                search->lastRate = rate;
                search->bestScore = 0;
            }
            search->allowed = deviation;
            /* The sample point (quanta - tseg2) / quanta in hundredths of a
             * percent, times quanta; the best score is rounded down. */
            score = (uint32_t)(quanta - tseg2) * SCORE_SCALE;
            if (score > (uint32_t)quanta * search->bestScore) {
                search->taken = 1;
                search->takenRate = rate;
                search->takenBtr0 =
                    (uint8_t)(CAN_FIELD_PREP(CAN_BTR0_SJW, sjw - 1u) | CAN_FIELD_PREP(CAN_BTR0_BRP, prescaler - 1u));
                search->takenBtr1 =
                    (uint8_t)(CAN_FIELD_PREP(CAN_BTR1_TSEG2, tseg2 - 1u) | CAN_FIELD_PREP(CAN_BTR1_TSEG1, tseg1 - 1u));
                search->bestScore = score / quanta;
            }
        }
    }
}

/* One count: the layouts that divide it, from the most quanta per bit down,
 * at the nominal sample position; the position moves earlier, down to just
 * above SAMPLE_FLOOR, only while nothing at all has been taken. */
static void SearchCount(TimingSearch* search, uint16_t count)
{
    uint32_t rate;
    uint32_t deviation;
    uint16_t samplePct;
    uint16_t quanta;
    uint16_t prescaler;
    uint16_t maxTseg2;

    rate = PERIODS_PER_SECOND / count;
    deviation = search->bitRate > rate ? search->bitRate - rate : rate - search->bitRate;
    for (samplePct = SAMPLE_START; samplePct > SAMPLE_FLOOR; --samplePct) {
        for (quanta = MAX_QUANTA; quanta >= MIN_QUANTA; --quanta) {
            if (count % quanta != 0 || count / quanta > MAX_PRESCALER) {
                continue;
            }
            prescaler = count / quanta;
            maxTseg2 = MaxTseg2(quanta, prescaler, samplePct);
            TryLayouts(search, rate, deviation, quanta, prescaler, maxTseg2);
        }
        if (search->taken) {
            break;
        }
    }
}

CanResult CAN_ComputeTiming(uint32_t bitRate, uint32_t* actualRate, uint8_t* btr0, uint8_t* btr1, uint16_t tolerance)
{
    TimingSearch search;
    uint32_t oscillatorPeriods; /* oscillator periods per bit; the ideal count is half */
    uint16_t countLow;
    uint16_t countHigh;
    uint16_t count;

    if (bitRate < MIN_BIT_RATE || tolerance >= MAX_TOLERANCE) {
        return CAN_ERR_BITRATE;
    }

    oscillatorPeriods = OSCILLATOR_HZ / bitRate;
    countLow = (uint16_t)((PERCENT * oscillatorPeriods) / (COUNT_RANGE_CENTRE + tolerance));
    countHigh = (uint16_t)((PERCENT * oscillatorPeriods) / (COUNT_RANGE_CENTRE - tolerance));
    search.bitRate = bitRate;
    search.allowed = (uint32_t)(bitRate * tolerance) / PERCENT;
    search.lastRate = 0;
    search.bestScore = 0;
    search.taken = 0;
    search.takenRate = 0;
    search.takenBtr0 = 0;
    search.takenBtr1 = 0;

    for (count = countLow; count <= countHigh; ++count) {
        if (count != 0) {
            SearchCount(&search, count);
        }
    }

    if (!search.taken) {
        return CAN_ERR_BITRATE;
    }
    *actualRate = search.takenRate;
    *btr0 = search.takenBtr0;
    *btr1 = search.takenBtr1;
    return CAN_OK;
}
