// autobaud: twelve candidate rates probed in listen-only mode, 500 ms each at
// most; the rate found (or 125000 bit/s) is then used like transceive.
#include <regex>

#include "e2e_support.h"

namespace {

using e2e::kNsPerMs;
using e2e::RunBoard;

// With no peer the bus stays silent, so every probe must run to its timeout. Twelve probes of
// under 503 ms end before about 6036 ms, which is why the key comes at 6500 ms.
TEST(AutobaudSilentBus, TwelveProbesTimeOutAndTheProgramRunsAt125000)
{
    e2e::TempFile trace("trace");
    testutil::ProgramResult run =
        RunBoard(AUTOBAUD_PROGRAM, {"--peer", "none", "--key-at", "6500", "--trace-io", trace.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, e2e::kDetectStart + e2e::kDetectTimeout + e2e::kPressKey + e2e::kExit);

    std::vector<e2e::TraceAccess> accesses = e2e::ReadTrace(trace.Path());
    std::vector<e2e::TraceAccess> probes = e2e::Select(accesses, "W8", e2e::kPortMode, e2e::kModeListenOnly);
    ASSERT_EQ(probes.size(), 12u);
    for (std::size_t i = 1; i < probes.size(); ++i) {
        // Measured from one listen-only write to the next, the gap holds the full 500 ms wait plus
        // the set-up of the next probe, which gets less than 3 ms.
        std::uint64_t gap = probes[i].ns - probes[i - 1].ns;
        EXPECT_GT(gap, 500 * kNsPerMs) << "probe " << i;
        EXPECT_LT(gap, 503 * kNsPerMs) << "probe " << i;
    }
    // The configuration after the search: reset request, then the timing of
    // 125000 bit/s (BTR0 0x03, BTR1 0x1C).
    std::vector<e2e::TraceAccess> setups = e2e::Select(accesses, "W8", e2e::kPortMode, e2e::kModeReset);
    // Select compares the whole value, so exactly one write of 0x01 to the mode port may appear in
    // the entire trace, probes included.
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_GT(setups.front().ns, probes.back().ns + 500 * kNsPerMs);
    std::vector<e2e::TraceAccess> btr0 = e2e::Select(accesses, "W8", e2e::kPortBtr0);
    std::vector<e2e::TraceAccess> btr1 = e2e::Select(accesses, "W8", e2e::kPortBtr1);
    ASSERT_FALSE(btr0.empty());
    ASSERT_FALSE(btr1.empty());
    // Only the last write of each timing register counts, because the search may have written them
    // for its candidates; the time check below ties BTR0 to the final configuration.
    EXPECT_EQ(btr0.back().value, 0x03u);
    EXPECT_EQ(btr1.back().value, 0x1Cu);
    EXPECT_GT(btr0.back().ns, setups.front().ns);
}

struct BusRate {
    unsigned bitRate;
    // Board time in ms; it must leave room for the search and then for the frames counted at the
    // end of the test.
    unsigned keyAtMs;
};

class AutobaudBusyBus : public ::testing::TestWithParam<BusRate> {};

// The traffic's rate is found, the program then receives that traffic and its
// test frames are carried (so acknowledged) at that rate.
TEST_P(AutobaudBusyBus, FindsTheBusRateAndTransceivesAtIt)
{
    const BusRate& p = GetParam();
    e2e::TempFile record("record.log");
    std::string rate = std::to_string(p.bitRate);
    testutil::ProgramResult run = RunBoard(
        AUTOBAUD_PROGRAM,
        {"--peer", "traffic", "--bitrate", rate, "--key-at", std::to_string(p.keyAtMs), "--record", record.Path()},
        60000);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::string head = e2e::kDetectStart + "Find CAN Baudrate: " + rate + "\r\n" + e2e::kPressKey;
    ASSERT_EQ(run.out.substr(0, head.size()), head);
    // Sizes are unsigned: without this check, output shorter than both texts would wrap the
    // subtractions below.
    ASSERT_GE(run.out.size(), head.size() + e2e::kExit.size());
    EXPECT_EQ(run.out.substr(run.out.size() - e2e::kExit.size()), e2e::kExit);

    // Between them, frame lines with consecutive counters.
    std::string body = run.out.substr(head.size(), run.out.size() - head.size() - e2e::kExit.size());
    // A matching line is "1(3s-20us):Mode=1,ID=123,RTR=0,Len=2,Data=a,ff,": each byte has its own
    // trailing comma, and the Data part may be absent.
    const std::regex line(
        R"(([0-9]+)\([0-9]+s-[0-9]+us\):Mode=[01],ID=[0-9a-f]+,RTR=[01],Len=[0-9]+(,Data=([0-9a-f]{1,2},)+)?)");
    std::size_t start = 0;
    unsigned counter = 0;
    while (start < body.size()) {
        std::size_t end = body.find("\n\r", start);
        // Must be fatal: with npos, the step past the two-character terminator would send start
        // back to 1 and the loop would not end.
        ASSERT_NE(end, std::string::npos) << body.substr(start);
        std::string text = body.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        EXPECT_EQ(std::stoul(m[1].str()), ++counter);
        start = end + 2;
    }
    EXPECT_GE(counter, 3u);

    unsigned testFrames = 0;
    for (const e2e::RecordedFrame& f : e2e::ReadRecord(record.Path())) {
        // The recording can also hold the peer's traffic, so only the exact identifier and data
        // are counted.
        testFrames += f.frame == "12345678#1223344556677889" ? 1 : 0;
    }
    EXPECT_GE(testFrames, 10u);
}

// Slower rates get later keys: an extended 8-byte frame has at least 128 bits, which takes 25.6 ms
// at 5000 bit/s.
INSTANTIATE_TEST_SUITE_P(Rates, AutobaudBusyBus,
                         ::testing::Values(BusRate{1000000, 3000}, BusRate{250000, 4000}, BusRate{125000, 5050},
                                           BusRate{50000, 7000}, BusRate{10000, 10050}, BusRate{5000, 14050}),
                         [](const ::testing::TestParamInfo<BusRate>& param) {
                             return std::to_string(param.param.bitRate);
                         });

}  // namespace
