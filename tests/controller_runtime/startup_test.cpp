// Start-up and processor detection: each combination of processor profile and
// module identification byte in a fresh board program, since the detection
// runs once per program run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>  // open(), used by run_program.h

#include "test_support/io_trace.h"
#include "test_support/run_program.h"

namespace {

const std::string kProbe = STARTUP_PROBE;

// Expected settings, filled by position in the tables below and printed in the same order as by
// the probe, so the order of the fields matters.
struct ClockSet {
    unsigned countMs, count100us, count10us, pollMs, poll100us, poll10us;
    unsigned long div16;
    unsigned mhz;
};

// div16 is the clock divided by 16 and countMs a quarter of the clock per millisecond: 2500000 x
// 16 = 40 MHz, and 40000000 / 4 / 1000 = 10000.
const ClockSet kLoad40 = {10000, 1000, 100, 1000, 100, 10, 2500000, 40};
const ClockSet k80 = {20000, 2000, 200, 1600, 160, 16, 5000000, 80};
// Not an exact 20 MHz: 1267200 x 16 = 20275200 Hz, a quarter of which makes 5068.8 counts per
// millisecond, rounded to 5069.
const ClockSet k20 = {5069, 507, 50, 500, 50, 5, 1267200, 20};

// The name becomes part of the test's name and of the trace file's, so it must be unique and made
// of letters, digits and underscores.
struct Combo {
    const char* name;
    std::vector<std::string> options;
    ClockSet clock;
    unsigned statusPort;
};

// Must match the probe's format strings character for character. The register is printed in hex:
// 500 is bits 8 and 10, set by the start-up, cleared one after the other to 0, and set again by
// the second start-up.
std::string Expected(const Combo& c)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "tmrCountMs=%u tmrCount100us=%u tmrCount10us=%u\n"
                  "tmrPollMs=%u tmrPoll100us=%u tmrPoll10us=%u\n"
                  "cpuClockDiv16=%lu cpuClockMHz=%u conStatusPort=%x\n"
                  "sysConfig=500\ncleared=0\nagain=500\n",
                  c.clock.countMs, c.clock.count100us, c.clock.count10us, c.clock.pollMs, c.clock.poll100us,
                  c.clock.poll10us, c.clock.div16, c.clock.mhz, c.statusPort);
    return text;
}

class Startup : public ::testing::TestWithParam<Combo> {};

TEST_P(Startup, DetectionFixesTheClockSettings)
{
    const Combo& c = GetParam();
    // Process number and combination name keep tests that run at the same time from writing to the
    // same trace.
    const std::string trace =
        ::testing::TempDir() + "startup_probe_" + std::to_string(getpid()) + "_" + c.name + ".txt";
    std::vector<std::string> args = {"--clock", "virtual", "--trace-io", trace};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const testutil::ProgramResult r = testutil::RunProgram(kProbe, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Expected(c));

    // The release register is read by the one detection only.
    const std::vector<iotrace::Access> accesses = iotrace::ReadTrace(trace);
    // Counts 16-bit reads of port 0xFFF4. The probe starts up twice, so a single read shows that
    // the second start-up kept the first detection's result.
    const auto releaseReads = std::count_if(
        accesses.begin(), accesses.end(), [](const iotrace::Access& a) { return a.kind == "R16" && a.port == 0xFFF4; });
    EXPECT_EQ(releaseReads, 1);
    std::remove(trace.c_str());
}

// The identification byte can outweigh the processor profile: 0x40 on the 80 profile expects the
// 20 MHz set, 0x22 on the 20 profile the 40 MHz set. It also decides the status port, as 0x11 and
// 0x12 show: on the 80 profile both keep the same clock set but expect 0xFF12 and 0xFF82.
INSTANTIATE_TEST_SUITE_P(Combos, Startup,
                         ::testing::Values(Combo{"cpu40_default", {"--cpu", "40"}, kLoad40, 0xFF12},
                                           Combo{"cpu80_default", {"--cpu", "80"}, k80, 0xFF12},
                                           Combo{"cpu20_default", {"--cpu", "20"}, k20, 0xFF82},
                                           Combo{"cpu80_id40", {"--cpu", "80", "--id-byte", "0x40"}, k20, 0xFF82},
                                           Combo{"cpu80_id10", {"--cpu", "80", "--id-byte", "0x10"}, k20, 0xFF82},
                                           Combo{"cpu40_id40", {"--cpu", "40", "--id-byte", "0x40"}, k20, 0xFF82},
                                           Combo{"cpu80_id21", {"--cpu", "80", "--id-byte", "0x21"}, k80, 0xFF12},
                                           Combo{"cpu80_id26", {"--cpu", "80", "--id-byte", "0x26"}, k80, 0xFF12},
                                           Combo{"cpu80_id12", {"--cpu", "80", "--id-byte", "0x12"}, k80, 0xFF82},
                                           Combo{"cpu40_id60", {"--cpu", "40", "--id-byte", "0x60"}, kLoad40, 0xFF82},
                                           Combo{"cpu40_id33", {"--cpu", "40", "--id-byte", "0x33"}, kLoad40, 0xFF82},
                                           Combo{"cpu40_id11", {"--cpu", "40", "--id-byte", "0x11"}, kLoad40, 0xFF12},
                                           Combo{"cpu80_id11", {"--cpu", "80", "--id-byte", "0x11"}, k80, 0xFF12},
                                           Combo{"cpu20_id22", {"--cpu", "20", "--id-byte", "0x22"}, kLoad40, 0xFF12},
                                           Combo{"cpu20_id50", {"--cpu", "20", "--id-byte", "0x50"}, kLoad40, 0xFF82},
                                           Combo{"cpu20_id00", {"--cpu", "20", "--id-byte", "0"}, kLoad40, 0xFF12}),
                         [](const ::testing::TestParamInfo<Combo>& p) { return std::string(p.param.name); });

}  // namespace
