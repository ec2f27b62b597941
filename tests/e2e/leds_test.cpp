// leds: LED 1, LED 2, LED 3 in turn, 500 ms each, until a key.
#include "e2e_support.h"

namespace {

using e2e::kNsPerMs;
using e2e::RunBoard;

constexpr unsigned kLed1 = 0x0010;
constexpr unsigned kLed2 = 0x4000;
constexpr unsigned kLed3 = 0x0002;

// A key at 2800 ms is noticed after the sixth delay (about 3 s): LEDs 1, 2, 3,
// 1, 2, 3, then all dark.
TEST(Leds, LightsOneLedAfterAnotherEvery500ms)
{
    e2e::TempFile trace("trace");
    testutil::ProgramResult run = RunBoard(LEDS_PROGRAM, {"--key-at", "2800", "--leds", "--trace-io", trace.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, e2e::kPressKey + e2e::kExit);

    // What the board reports: settled states, the passing state inside one
    // step's three switches dropped.
    std::vector<e2e::LedState> states = e2e::Settled(e2e::ReadLedReports(run.err), 100 * e2e::kNsPerUs);
    const std::vector<e2e::LedState> expected = {
        {0, {true, false, false}}, {0, {false, true, false}}, {0, {false, false, true}},  {0, {true, false, false}},
        {0, {false, true, false}}, {0, {false, false, true}}, {0, {false, false, false}},
    };
    ASSERT_EQ(states.size(), expected.size()) << run.err;
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(states[i], expected[i]) << "state " << i;
        if (i > 0) {
            std::uint64_t gap = states[i].ns - states[i - 1].ns;
            EXPECT_GE(gap, 500 * kNsPerMs) << "state " << i;
            EXPECT_LT(gap, 502 * kNsPerMs) << "state " << i;
        }
    }
    EXPECT_LT(states.front().ns, 1 * kNsPerMs);

    // The same from the port side: each step switches LED 1, 2, 3 in that
    // order by writes of the PIO data register.
    std::vector<e2e::TraceAccess> writes = e2e::Select(e2e::ReadTrace(trace.Path()), "W16", e2e::kPortPioData);
    std::vector<unsigned> lit;  // the LED bits driven low after each write
    for (const e2e::TraceAccess& w : writes) {
        lit.push_back(~w.value & (kLed1 | kLed2 | kLed3));
    }
    // Find the first step: LED 1 alone lit after a write.
    std::size_t first = 0;
    while (first < lit.size() && lit[first] != kLed1) {
        ++first;
    }
    ASSERT_LT(first + 18, lit.size());
    // Each step's three switches, in order: which LED and whether it is lit.
    struct Switch {
        unsigned led;
        bool on;
    };
    const Switch steps[3][3] = {
        {{kLed1, true}, {kLed2, false}, {kLed3, false}},
        {{kLed1, false}, {kLed2, true}, {kLed3, false}},
        {{kLed1, false}, {kLed2, false}, {kLed3, true}},
    };
    unsigned state = kLed1;
    for (std::size_t k = 0; k < 18; ++k) {
        const Switch& sw = steps[(k / 3) % 3][k % 3];
        state = sw.on ? (state | sw.led) : (state & ~sw.led);
        if (k > 0) {
            EXPECT_EQ(lit[first + k], state) << "write " << k;
        }
    }
}

}  // namespace
