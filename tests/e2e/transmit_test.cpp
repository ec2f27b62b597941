// send_poll and send_irq: the test frame alternately extended and standard,
// one every 500 ms; alone on the bus they end by themselves.
#include "e2e_support.h"

namespace {

using e2e::kNsPerMs;
using e2e::kNsPerS;
using e2e::RunBoard;

const std::string kExtendedTestFrame = "12345678#1223344556677889";
const std::string kStandardTestFrame = "678#1223344556677889";

struct Sender {
    const char* name;
    const char* path;
};

class TransmitDemo : public ::testing::TestWithParam<Sender> {};

// A key at 2500 ms is seen by the key step at the end of the third pass
// (about 3 s): six frames, extended first, 500 ms apart.
TEST_P(TransmitDemo, SendsExtendedThenStandardEvery500msUntilKey)
{
    e2e::TempFile record("record.log");
    testutil::ProgramResult run =
        RunBoard(GetParam().path, {"--peer", "ack", "--key-at", "2500", "--record", record.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, e2e::kPressKey + e2e::kExit);

    std::vector<e2e::RecordedFrame> frames = e2e::ReadRecord(record.Path());
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frame, i % 2 == 0 ? kExtendedTestFrame : kStandardTestFrame) << "frame " << i;
        if (i > 0) {
            std::uint64_t gap = frames[i].ns - frames[i - 1].ns;
            EXPECT_GE(gap, 500 * kNsPerMs) << "frame " << i;
            EXPECT_LT(gap, 505 * kNsPerMs) << "frame " << i;
        }
    }
    EXPECT_LT(frames.front().ns, 5 * kNsPerMs);
}

INSTANTIATE_TEST_SUITE_P(Senders, TransmitDemo,
                         ::testing::Values(Sender{"send_poll", SEND_POLL_PROGRAM},
                                           Sender{"send_irq", SEND_IRQ_PROGRAM}),
                         [](const ::testing::TestParamInfo<Sender>& param) { return std::string(param.param.name); });

// Alone on the bus the first frame is never acknowledged: the completion wait
// gives up after about one second and the program shuts down.
TEST(SendPollAlone, ReportsIncompleteTransmissionAfterAboutOneSecondAndEnds)
{
    e2e::TempFile trace("trace");
    testutil::ProgramResult run = RunBoard(SEND_POLL_PROGRAM, {"--peer", "none", "--trace-io", trace.Path()});
    ASSERT_EQ(run.exitCode, e2e::kExitTxFailed) << run.err;
    EXPECT_EQ(run.out, e2e::kPressKey + e2e::kIncomplete);

    std::vector<e2e::TraceAccess> accesses = e2e::ReadTrace(trace.Path());
    std::vector<e2e::TraceAccess> requests = e2e::Select(accesses, "W8", e2e::kPortCommand, e2e::kCmdTransmit);
    ASSERT_EQ(requests.size(), 1u) << "one transmission request only";
    // The shut-down's reset pulse is the last port access.
    ASSERT_FALSE(accesses.empty());
    const e2e::TraceAccess& last = accesses.back();
    EXPECT_EQ(last.kind, "W16");
    EXPECT_EQ(last.port, e2e::kPortPioData);
    std::uint64_t waited = last.ns - requests.front().ns;
    EXPECT_GE(waited, 1000 * kNsPerMs);
    EXPECT_LT(waited, 2000 * kNsPerMs);
}

// Alone on the bus: one frame in the controller, 999 in the TX ring, and the
// 1001st write (about 500 s on) finds the ring full and ends the program
// silently. The I/O trace shows a single transmission request.
TEST(SendIrqAlone, FillsTheTxRingAndEndsSilentlyAfterAbout500s)
{
    e2e::TempFile trace("trace");
    testutil::ProgramResult run = RunBoard(SEND_IRQ_PROGRAM, {"--peer", "none", "--trace-io", trace.Path()}, 600000);
    ASSERT_EQ(run.exitCode, e2e::kExitTxFailed) << run.err;
    EXPECT_EQ(run.out, e2e::kPressKey);

    std::vector<e2e::TraceAccess> accesses = e2e::ReadTrace(trace.Path());
    EXPECT_EQ(e2e::Select(accesses, "W8", e2e::kPortCommand, e2e::kCmdTransmit).size(), 1u);
    ASSERT_FALSE(accesses.empty());
    const e2e::TraceAccess& last = accesses.back();
    EXPECT_EQ(last.port, e2e::kPortPioData);
    // 1000 writes 500 ms apart come before the failing one.
    EXPECT_GE(last.ns, 500 * kNsPerS);
    EXPECT_LT(last.ns, 502 * kNsPerS);
}

}  // namespace
