// Bus timing search: the known rates, the edge cases, and a sweep against an
// oracle that first lists every layout a count offers and then applies the
// selection rules to the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "can_driver.h"

namespace {

// Checks CAN_ComputeTiming by comparing the register pair and rate it returns with a fixed table,
// with hand-picked limits and with a second calculation of the same search. The driver is called
// only through Compute, which fills the outputs with markers first, so a refusal can be told from
// a result. A count is the product p * q, the clock ticks in one bit, and the rate is 8000000 /
// count rounded down: 125000 is count 64, split as 4 * 16. Oracle walks the counts, takes layouts
// from LayoutsOf and chooses with Pick; the sweeps hold its answer against the driver's in
// ExpectMatchesOracle.
constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::uint32_t kUntouchedRate = 0xDEADBEEF;

// The markers show that a refused call wrote none of its outputs. The byte marker is itself an
// encodable register value, so it means something only together with the result code.
struct TimingResult {
    CanResult result = CAN_OK;
    std::uint32_t actualRate = kUntouchedRate;
    std::uint8_t btr0 = kUntouched;
    std::uint8_t btr1 = kUntouched;
};

TimingResult Compute(std::uint32_t bitRate, std::uint16_t tolerance)
{
    TimingResult r;
    r.result = CAN_ComputeTiming(bitRate, &r.actualRate, &r.btr0, &r.btr1, tolerance);
    return r;
}

// Fields of the register pair, as the controller decodes them.
struct Fields {
    unsigned p, q, t1, t2, s;
};

// Each field is stored as its value minus one, and q has one more quantum that belongs to neither
// t1 nor t2. For 0x4B, 0x1A: s = 2, p = 12, t2 = 2, t1 = 11, q = 1 + 11 + 2 = 14, and 8000000 /
// (12 * 14) = 47619. The top bit of btr1 is masked off, so a change there goes unnoticed by the
// field checks.
Fields Decode(std::uint8_t btr0, std::uint8_t btr1)
{
    Fields f{};
    f.s = (btr0 >> 6) + 1u;
    f.p = (btr0 & 0x3Fu) + 1u;
    f.t2 = ((btr1 >> 4) & 0x07u) + 1u;
    f.t1 = (btr1 & 0x0Fu) + 1u;
    f.q = 1u + f.t1 + f.t2;
    return f;
}

// ---------------------------------------------------------------------------
// The rates the system uses and some others.

struct TableRow {
    std::uint32_t bitRate;
    std::uint16_t tolerance;
    CanResult result;
    std::uint8_t btr0;
    std::uint8_t btr1;
    std::uint32_t actualRate;
    unsigned p, q, t1, t2, s;
    unsigned samplePermille;  // (1 + t1) / q in tenths of a percent, rounded down
};

std::vector<TableRow> TableRows()
{
    struct Ok {
        std::uint32_t rate;
        std::uint8_t btr0, btr1;
        std::uint32_t actual;
        unsigned p, q, t1, t2, s, samplePermille;
    };
    // Each line becomes two rows, because these rates give the same setting at tolerance 0 and 1.
    // The actual rate is rounded down as in integer division: 33333 is 8000000 / 240.
    const Ok bothTolerances[] = {
        {5000, 0x3F, 0x7F, 5000, 64, 25, 16, 8, 1, 680},    {10000, 0x31, 0x1C, 10000, 50, 16, 13, 2, 1, 875},
        {20000, 0x18, 0x1C, 20000, 25, 16, 13, 2, 1, 875},  {25000, 0x13, 0x1C, 25000, 20, 16, 13, 2, 1, 875},
        {33333, 0x0E, 0x1C, 33333, 15, 16, 13, 2, 1, 875},  {50000, 0x09, 0x1C, 50000, 10, 16, 13, 2, 1, 875},
        {83333, 0x05, 0x1C, 83333, 6, 16, 13, 2, 1, 875},   {100000, 0x04, 0x1C, 100000, 5, 16, 13, 2, 1, 875},
        {125000, 0x03, 0x1C, 125000, 4, 16, 13, 2, 1, 875}, {200000, 0x01, 0x2F, 200000, 2, 20, 16, 3, 1, 850},
        {250000, 0x01, 0x1C, 250000, 2, 16, 13, 2, 1, 875}, {500000, 0x00, 0x1C, 500000, 1, 16, 13, 2, 1, 875},
        {800000, 0x00, 0x16, 800000, 1, 10, 7, 2, 1, 800},  {1000000, 0x00, 0x14, 1000000, 1, 8, 5, 2, 1, 750},
        {47619, 0x4B, 0x1A, 47619, 12, 14, 11, 2, 2, 857},  {166666, 0x02, 0x1C, 166666, 3, 16, 13, 2, 1, 875},
        {190476, 0x42, 0x1A, 190476, 3, 14, 11, 2, 2, 857}, {333333, 0x41, 0x18, 333333, 2, 12, 9, 2, 2, 833},
        {380952, 0xC0, 0x3F, 380952, 1, 21, 16, 4, 4, 809}, {2000000, 0x00, 0x10, 2000000, 1, 4, 1, 2, 1, 500},
    };
    std::vector<TableRow> rows;
    for (const Ok& ok : bothTolerances) {
        for (std::uint16_t tol : {0, 1}) {
            rows.push_back(
                {ok.rate, tol, CAN_OK, ok.btr0, ok.btr1, ok.actual, ok.p, ok.q, ok.t1, ok.t2, ok.s, ok.samplePermille});
        }
    }
    // Three different grounds for refusal: 4999 is under the minimum; 150000 lies near count 53,
    // which no q from 4 to 25 divides; 2000001 is 1 off count 4, but 16000000 / 2000001 rounds
    // down to 7 and the counts searched end at 3. The zeros are fillers that the test does not
    // compare.
    for (std::uint32_t rate : {4999u, 150000u, 2000001u}) {
        for (std::uint16_t tol : {0, 1}) {
            rows.push_back({rate, tol, CAN_ERR_BITRATE, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        }
    }
    // The nearest rate is 83333, which is 333 off: too far at tolerance 0, within the 830 allowed
    // at tolerance 1.
    rows.push_back({83000, 0, CAN_ERR_BITRATE, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    rows.push_back({83000, 1, CAN_OK, 0x05, 0x1C, 83333, 6, 16, 13, 2, 1, 875});
    rows.push_back({1990000, 0, CAN_ERR_BITRATE, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    rows.push_back({1990000, 1, CAN_OK, 0x00, 0x10, 2000000, 1, 4, 1, 2, 1, 500});
    return rows;
}

class TimingTable : public ::testing::TestWithParam<TableRow> {};

TEST_P(TimingTable, GivesTheListedSetting)
{
    const TableRow& row = GetParam();
    const TimingResult r = Compute(row.bitRate, row.tolerance);
    ASSERT_EQ(r.result, row.result);
    if (row.result != CAN_OK) {
        EXPECT_EQ(r.actualRate, kUntouchedRate);
        EXPECT_EQ(r.btr0, kUntouched);
        EXPECT_EQ(r.btr1, kUntouched);
        return;
    }
    EXPECT_EQ(r.btr0, row.btr0);
    EXPECT_EQ(r.btr1, row.btr1);
    EXPECT_EQ(r.actualRate, row.actualRate);
    const Fields f = Decode(r.btr0, r.btr1);
    EXPECT_EQ(f.p, row.p);
    EXPECT_EQ(f.q, row.q);
    EXPECT_EQ(f.t1, row.t1);
    EXPECT_EQ(f.t2, row.t2);
    EXPECT_EQ(f.s, row.s);
    EXPECT_EQ(1000u * (1u + f.t1) / f.q, row.samplePermille);
    EXPECT_EQ(8000000u / (f.p * f.q), r.actualRate);
}

// Test names must be unique and hold only letters, digits and underscores, so two rows may not
// share both rate and tolerance.
std::string RowName(const ::testing::TestParamInfo<TableRow>& info)
{
    std::ostringstream name;
    name << "rate" << info.param.bitRate << "_tol" << info.param.tolerance;
    return name.str();
}

INSTANTIATE_TEST_SUITE_P(KnownRates, TimingTable, ::testing::ValuesIn(TableRows()), RowName);

// ---------------------------------------------------------------------------
// Edge cases.

TEST(Timing, RefusesRatesBelow5000AtEveryTolerance)
{
    for (std::uint32_t rate : {0u, 1u, 1000u, 4999u}) {
        for (std::uint16_t tol = 0; tol < 100; ++tol) {
            const TimingResult r = Compute(rate, tol);
            EXPECT_EQ(r.result, CAN_ERR_BITRATE) << rate << " tol " << tol;
            EXPECT_EQ(r.btr0, kUntouched);
            EXPECT_EQ(r.btr1, kUntouched);
            EXPECT_EQ(r.actualRate, kUntouchedRate);
        }
    }
}

TEST(Timing, RefusesToleranceOf100OrMore)
{
    // All four rates can be reached exactly, so the refusal can come only from the tolerance. The
    // two calls at 99 below pin the other side of the limit.
    for (std::uint32_t rate : {5000u, 125000u, 500000u, 1000000u}) {
        for (std::uint16_t tol : {100, 101, 200, 65535}) {
            const TimingResult r = Compute(rate, tol);
            EXPECT_EQ(r.result, CAN_ERR_BITRATE) << rate << " tol " << tol;
            EXPECT_EQ(r.btr0, kUntouched);
            EXPECT_EQ(r.actualRate, kUntouchedRate);
        }
    }
    EXPECT_EQ(Compute(125000, 99).result, CAN_OK);
    EXPECT_EQ(Compute(5000, 99).result, CAN_OK);
}

TEST(Timing, AllowedDeviationIsInclusive)
{
    // The allowed deviation is bitRate * tolerance / 100 rounded down, so 19,801.99 counts as
    // 19,801.
    const TimingResult atLimit = Compute(1980199, 1);  // 19,801 off, 19,801 allowed
    ASSERT_EQ(atLimit.result, CAN_OK);
    EXPECT_EQ(atLimit.actualRate, 2000000u);
    EXPECT_EQ(atLimit.btr0, 0x00);
    EXPECT_EQ(atLimit.btr1, 0x10);
    const TimingResult beyond = Compute(1980198, 1);  // 19,802 off, 19,801 allowed
    EXPECT_EQ(beyond.result, CAN_ERR_BITRATE);
    EXPECT_EQ(beyond.btr0, kUntouched);
}

TEST(Timing, RatesAbove2MbitFailAtTolerances0And1)
{
    // Some of these are exact quotients and still have no layout: 2666666 is 8000000 / 3, but a
    // bit needs at least 4 quanta. Above 16000000 the first division of the search gives 0, which
    // leaves no count to try.
    for (std::uint32_t rate : {2000001u, 2100000u, 2666666u, 3000000u, 4000000u, 5333333u, 5333334u, 7999999u, 8000000u,
                               8000001u, 16000000u, 16000001u, 100000000u, 0xFFFFFFFFu}) {
        for (std::uint16_t tol : {0, 1}) {
            const TimingResult r = Compute(rate, tol);
            EXPECT_EQ(r.result, CAN_ERR_BITRATE) << rate << " tol " << tol;
            EXPECT_EQ(r.btr0, kUntouched);
            EXPECT_EQ(r.btr1, kUntouched);
            EXPECT_EQ(r.actualRate, kUntouchedRate);
        }
    }
}

TEST(Timing, ToleranceZeroAcceptsOnlyTheExactRate)
{
    // Neighbours of exact rates have no count of their own at tolerance 0.
    for (std::uint32_t rate : {125001u, 124999u, 500001u, 249999u, 83334u, 83332u}) {
        EXPECT_EQ(Compute(rate, 0).result, CAN_ERR_BITRATE) << rate;
    }
    // The count tried is 122, which gives 65573 and not 65536.
    EXPECT_EQ(Compute(65536, 0).result, CAN_ERR_BITRATE);
}

TEST(Timing, SjwAboveOneOnlyWhereTheScoreIsNotAMultipleOfQ)
{
    for (std::uint32_t rate : {5000u, 10000u, 20000u, 25000u, 50000u, 100000u, 125000u, 200000u, 250000u, 500000u,
                               800000u, 1000000u, 47619u, 190476u, 333333u, 380952u}) {
        const TimingResult r = Compute(rate, 1);
        ASSERT_EQ(r.result, CAN_OK) << rate;
        const Fields f = Decode(r.btr0, r.btr1);
        // Layouts that differ only in s have equal scores, so a larger s wins only when rounding
        // made the current score per quantum too small. With q = 16 and t2 = 2, 140000 / 16 is
        // exact and s stays 1; with q = 14 and t2 = 2, 120000 / 14 leaves 6 and s climbs to its
        // limit, the smaller of t2 and 4.
        const bool divides = ((f.q - f.t2) * 10000u) % f.q == 0;
        const unsigned expected = divides ? 1u : (f.t2 < 4u ? f.t2 : 4u);
        EXPECT_EQ(f.s, expected) << rate;
    }
}

// ---------------------------------------------------------------------------
// Oracle: lists the layouts of a count for one nominal sample position, in
// the search's order, then picks from the list.

struct Layout {
    std::uint32_t p, q, t1, t2, s;
};

// Returns an empty list when the count has no usable layout at this sample position. The order of
// the list matters, since Pick depends on it: q falls, then s rises, then t2 rises.
std::vector<Layout> LayoutsOf(std::int64_t count, std::int64_t samplePct)
{
    std::vector<Layout> out;
    for (std::int64_t q = 25; q >= 4; --q) {
        if (count % q != 0) {
            continue;
        }
        const std::int64_t p = count / q;
        if (p > 64) {
            continue;
        }
        // Room after the nominal sample position, in thousandths of a quantum.
        const std::int64_t room = 10 * q * (100 - samplePct) - 1000 + 648 / p;
        // Short bits with a large p end up here: q = 4 at 77 percent gives 920 - 1000 + 648 / p,
        // which is below zero from p = 9 on.
        if (room < 0) {
            continue;
        }
        for (std::int64_t s = 1; s <= 4; ++s) {
            // t2 may not be smaller than s or than 2. For q = 16, p = 1 at 77 percent the room is
            // 3680 - 1000 + 648 = 3328, so t2 = 2, 3 and 4 pass and 5 stops the loop, as 4000 >=
            // 3328.
            for (std::int64_t t2 = std::max<std::int64_t>(s, 2); t2 <= 8; ++t2) {
                // t2 fits when the room, rounded up to quanta, reaches it.
                if (1000 * (t2 - 1) >= room) {
                    break;
                }
                const std::int64_t t1 = q - 1 - t2;
                // t1 has four bits and so ends at 16. A larger t2 makes t1 smaller, so the loop
                // goes on instead of stopping.
                if (t1 > 16) {
                    continue;
                }
                out.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q),
                               static_cast<std::uint32_t>(t1), static_cast<std::uint32_t>(t2),
                               static_cast<std::uint32_t>(s)});
            }
        }
    }
    return out;
}

// Within one count: a layout replaces the current one when its score beats q
// times the current score per quantum, rounded down.
Layout Pick(const std::vector<Layout>& layouts)
{
    // The list must not be empty; Oracle skips such counts before calling.
    Layout current = layouts.front();
    for (std::size_t i = 1; i < layouts.size(); ++i) {
        const Layout& next = layouts[i];
        // The rounding here is part of the rule and must stay. For q = 14, t2 = 2 it gives 8571,
        // and 14 * 8571 = 119994 is beaten by an equal layout's 120000, so the later one replaces
        // it.
        const std::uint64_t currentPerQuantum = (current.q - current.t2) * 10000ull / current.q;
        if ((next.q - next.t2) * 10000ull > next.q * currentPerQuantum) {
            current = next;
        }
    }
    return current;
}

struct OracleResult {
    bool ok = false;
    std::uint32_t rate = 0;
    std::uint8_t btr0 = 0;
    std::uint8_t btr1 = 0;
};

OracleResult Oracle(std::uint32_t bitRate, std::uint32_t tolerance)
{
    OracleResult out;
    if (bitRate < 5000 || tolerance >= 100) {
        return out;
    }
    // n is about twice the count, hence the 200 in the two bounds. For 125000 at tolerance 1, n =
    // 128 and the counts run from 12800 / 201 = 63 to 12800 / 199 = 64. The check above keeps
    // bitRate from being 0 and the divisor 200 - tolerance above 100.
    const std::int64_t n = 16000000 / bitRate;
    const std::int64_t low = 100 * n / (200 + tolerance);
    const std::int64_t high = 100 * n / (200 - tolerance);
    std::int64_t allowed = static_cast<std::int64_t>(bitRate) * tolerance / 100;
    for (std::int64_t count = std::max<std::int64_t>(low, 1); count <= high; ++count) {
        const std::int64_t rate = 8000000 / count;
        const std::int64_t deviation = std::llabs(static_cast<std::int64_t>(bitRate) - rate);
        if (deviation > allowed) {
            continue;  // this count cannot supply a layout
        }
        std::vector<Layout> layouts;
        // Earlier sample positions only while nothing has been taken.
        for (std::int64_t pct = 77; pct >= (out.ok ? 77 : 51) && layouts.empty(); --pct) {
            layouts = LayoutsOf(count, pct);
        }
        if (layouts.empty()) {
            continue;
        }
        const Layout pick = Pick(layouts);
        out.ok = true;
        out.rate = static_cast<std::uint32_t>(rate);
        // The inverse of Decode: s = 2, p = 12 gives 64 + 11 = 0x4B, and t2 = 2, t1 = 11 gives 16
        // + 10 = 0x1A.
        out.btr0 = static_cast<std::uint8_t>((pick.s - 1) * 64 + pick.p - 1);
        out.btr1 = static_cast<std::uint8_t>((pick.t2 - 1) * 16 + pick.t1 - 1);
        // Later counts must come at least as close. An equal deviation still passes, so a tie goes
        // to the higher count, which is the lower rate.
        allowed = deviation;
    }
    return out;
}

// The ASSERT macros leave only this helper, so callers must test HasFatalFailure themselves to
// stop. The counters let them prove that the sweep ran and did not consist of refusals alone.
void ExpectMatchesOracle(std::uint32_t rate, std::uint16_t tol, std::size_t& compared, std::size_t& found)
{
    const TimingResult r = Compute(rate, tol);
    const OracleResult o = Oracle(rate, tol);
    ++compared;
    if (!o.ok) {
        ASSERT_EQ(r.result, CAN_ERR_BITRATE) << "rate " << rate << " tol " << tol;
        ASSERT_EQ(r.btr0, kUntouched);
        ASSERT_EQ(r.actualRate, kUntouchedRate);
        return;
    }
    ++found;
    ASSERT_EQ(r.result, CAN_OK) << "rate " << rate << " tol " << tol;
    ASSERT_EQ(r.actualRate, o.rate) << "rate " << rate << " tol " << tol;
    ASSERT_EQ(r.btr0, o.btr0) << "rate " << rate << " tol " << tol;
    ASSERT_EQ(r.btr1, o.btr1) << "rate " << rate << " tol " << tol;
    // Register fields within the controller's ranges and consistent with the rate.
    const Fields f = Decode(r.btr0, r.btr1);
    ASSERT_GE(f.t1, 1u);
    ASSERT_LE(f.t1, 16u);
    ASSERT_GE(f.t2, 2u);
    ASSERT_LE(f.s, f.t2);
    ASSERT_GE(f.q, 4u);
    ASSERT_LE(f.q, 25u);
    ASSERT_EQ(8000000u / (f.p * f.q), r.actualRate);
    if (tol == 0) {
        ASSERT_EQ(r.actualRate, rate);
    }
}

TEST(TimingSweep, MatchesOracleAcrossRatesAndTolerances)
{
    std::size_t compared = 0;
    std::size_t found = 0;
    // Rates from just below the minimum to beyond 2 Mbit/s, in steps that grow
    // with the rate and vary from one to the next; tolerances cycle through 0..99.
    std::uint32_t index = 0;
    // 37 shares no factor with 100, so the second varying tolerance also runs through all of
    // 0..99, but in another order than index % 100.
    for (std::uint32_t rate = 4990; rate <= 2100000; rate += 1 + rate / 1500 + (index * 7919u) % 13u, ++index) {
        for (std::uint16_t tol : {std::uint16_t{0}, std::uint16_t{1}, static_cast<std::uint16_t>(index % 100),
                                  static_cast<std::uint16_t>((index * 37u + 11u) % 100)}) {
            ExpectMatchesOracle(rate, tol, compared, found);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(compared, 10000u);
    EXPECT_GT(found, 1000u);
}

TEST(TimingSweep, MatchesOracleAtEveryTolerance)
{
    std::size_t compared = 0;
    std::size_t found = 0;
    for (std::uint32_t rate : {5000u, 5001u, 6100u, 9999u, 33333u, 47619u, 83000u, 99999u, 125000u, 150000u, 333333u,
                               380952u, 615384u, 999999u, 1333333u, 1990000u, 2000000u, 2000001u}) {
        for (std::uint16_t tol = 0; tol < 100; ++tol) {
            ExpectMatchesOracle(rate, tol, compared, found);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_EQ(compared, 18u * 100u);
}

TEST(TimingSweep, MatchesOracleForEveryExactCountRate)
{
    // Every rate that a count reaches exactly, at tolerance 0 and 1.
    std::size_t compared = 0;
    std::size_t found = 0;
    // Count 1600 is exactly 5000; the ten counts after it fall below the minimum and must be
    // refused. Each rate + 1 checks the step just beside an exact one.
    for (std::uint32_t count = 4; count <= 1610; ++count) {
        const std::uint32_t rate = 8000000u / count;
        for (std::uint16_t tol : {0, 1}) {
            ExpectMatchesOracle(rate, tol, compared, found);
            ExpectMatchesOracle(rate + 1, tol, compared, found);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(found, 1000u);
}

}  // namespace
