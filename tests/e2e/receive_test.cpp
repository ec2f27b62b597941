// recv_irq, recv_poll and recv_filter: one line per received frame, stamped
// when the frame was taken from the controller.
#include "e2e_support.h"

namespace {

using e2e::kNsPerMs;
using e2e::kNsPerUs;
using e2e::LogFrame;
using e2e::Received;
using e2e::RunBoard;

struct Expected {
    LogFrame log;
    Received line;
};

// Every kind of frame: extended and standard, data and remote, lengths 0 to
// 8, a length code of 12, the extreme identifiers, and one frame seconds later.
std::vector<Expected> MixedTraffic()
{
    return {
        {{0.000, "12345678#1205"}, {1, 0x12345678, 0, 2, {0x12, 0x05}}},
        {{0.010, "123#R4"}, {0, 0x123, 1, 4, {}}},
        {{0.020, "12345675#0A"}, {1, 0x12345675, 0, 1, {0x0A}}},
        {{0.030, "123#1122334455667788_C"}, {0, 0x123, 0, 12, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}},
        {{0.040, "7FF#"}, {0, 0x7FF, 0, 0, {}}},
        {{0.050, "1ABCDEF0#R"}, {1, 0x1ABCDEF0, 1, 0, {}}},
        {{0.060, "000#00"}, {0, 0x000, 0, 1, {0x00}}},
        {{0.070, "1FFFFFFF#FFEE0D0C0B0A0908"}, {1, 0x1FFFFFFF, 0, 8, {0xFF, 0xEE, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08}}},
        {{0.080, "12345677#R8"}, {1, 0x12345677, 1, 8, {}}},
        {{2.500, "456#0102030405"}, {0, 0x456, 0, 5, {1, 2, 3, 4, 5}}},
    };
}

std::vector<LogFrame> LogOf(const std::vector<Expected>& frames)
{
    std::vector<LogFrame> log;
    for (const Expected& e : frames) {
        log.push_back(e.log);
    }
    return log;
}

struct Outcome {
    testutil::ProgramResult run;
    std::vector<e2e::TraceAccess> stampReads;  // timer-2 reads of the receive timestamps
    std::vector<e2e::RecordedFrame> bus;
};

Outcome RunWithReplay(const char* program, const std::vector<LogFrame>& log, const char* keyAtMs)
{
    e2e::TempFile replay("replay.log");
    e2e::TempFile trace("trace");
    e2e::TempFile record("record.log");
    replay.Write(e2e::CandumpLog(log));
    Outcome o;
    o.run = RunBoard(program, {"--peer", "none", "--replay", replay.Path(), "--key-at", keyAtMs, "--trace-io",
                               trace.Path(), "--record", record.Path()});
    o.stampReads = e2e::Select(e2e::ReadTrace(trace.Path()), "R16", e2e::kPortTimer2Count);
    o.bus = e2e::ReadRecord(record.Path());
    return o;
}

// The expected console bytes, with each line's timestamp taken from the
// driver's timer-2 read for that frame.
std::string ExpectedOutput(const std::vector<Received>& lines, const std::vector<e2e::TraceAccess>& stampReads)
{
    std::string out = e2e::kPressKey;
    for (std::size_t i = 0; i < lines.size() && i < stampReads.size(); ++i) {
        out += e2e::FrameLine(static_cast<std::uint32_t>(i + 1), e2e::StampOf(stampReads[i]), lines[i]);
    }
    return out + e2e::kExit;
}

struct Receiver {
    const char* name;
    const char* path;
};

class ReceiveDemo : public ::testing::TestWithParam<Receiver> {};

TEST_P(ReceiveDemo, PrintsEveryFrameOnTheBus)
{
    std::vector<Expected> frames = MixedTraffic();
    Outcome o = RunWithReplay(GetParam().path, LogOf(frames), "3000");
    ASSERT_EQ(o.run.exitCode, 0) << o.run.err;
    ASSERT_EQ(o.stampReads.size(), frames.size());
    std::vector<Received> lines;
    for (const Expected& e : frames) {
        lines.push_back(e.line);
    }
    EXPECT_EQ(o.run.out, ExpectedOutput(lines, o.stampReads));
    // The frame 2.5 s after the first shows 2 seconds.
    EXPECT_EQ(e2e::StampOf(o.stampReads.back()).seconds, 2u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ReceiveDemo,
                         ::testing::Values(Receiver{"recv_irq", RECV_IRQ_PROGRAM},
                                           Receiver{"recv_poll", RECV_POLL_PROGRAM}),
                         [](const ::testing::TestParamInfo<Receiver>& param) { return std::string(param.param.name); });

class QuietBus : public ::testing::TestWithParam<Receiver> {};

// Nothing on the bus: the loop tests the key on every pass, so the program
// ends right after the key.
TEST_P(QuietBus, KeyEndsTheProgramAtOnce)
{
    e2e::TempFile trace("trace");
    testutil::ProgramResult run =
        RunBoard(GetParam().path, {"--peer", "none", "--key-at", "700", "--trace-io", trace.Path()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, e2e::kPressKey + e2e::kExit);
    std::vector<e2e::TraceAccess> accesses = e2e::ReadTrace(trace.Path());
    ASSERT_FALSE(accesses.empty());
    EXPECT_GE(accesses.back().ns, 700 * kNsPerMs);
    EXPECT_LT(accesses.back().ns, 702 * kNsPerMs);
}

INSTANTIATE_TEST_SUITE_P(Receivers, QuietBus,
                         ::testing::Values(Receiver{"recv_irq", RECV_IRQ_PROGRAM},
                                           Receiver{"recv_poll", RECV_POLL_PROGRAM},
                                           Receiver{"recv_filter", RECV_FILTER_PROGRAM}),
                         [](const ::testing::TestParamInfo<Receiver>& param) { return std::string(param.param.name); });

TEST(RecvFilter, PrintsOnlyExtendedDataFrames12345674To12345677)
{
    std::vector<LogFrame> log = {
        {0.000, "12345674#01"},   {0.010, "12345678#1223344556677889"},
        {0.020, "12345675#0203"}, {0.030, "678#1223344556677889"},
        {0.040, "12345676#R2"},   {0.050, "12345673#05"},
        {0.060, "12345677#06"},   {0.070, "1234567C#07"},
        {0.080, "02345675#08"},   {0.090, "123#09"},
        {0.100, "12345676#0708"}, {0.110, "1A345675#0A"},
    };
    std::vector<Received> lines = {
        {1, 0x12345674, 0, 1, {0x01}},
        {1, 0x12345675, 0, 2, {0x02, 0x03}},
        {1, 0x12345677, 0, 1, {0x06}},
        {1, 0x12345676, 0, 2, {0x07, 0x08}},
    };
    Outcome o = RunWithReplay(RECV_FILTER_PROGRAM, log, "1000");
    ASSERT_EQ(o.run.exitCode, 0) << o.run.err;
    ASSERT_EQ(o.bus.size(), log.size()) << "every frame was on the bus";
    ASSERT_EQ(o.stampReads.size(), lines.size());
    EXPECT_EQ(o.run.out, ExpectedOutput(lines, o.stampReads));
}

// The timestamp of a received frame against the end of that frame on the bus
// (the recording's time): the interrupt routine takes it as the frame comes
// in, the polling loop when it reads the frame, which on an otherwise idle
// loop is right after the frame's end as well.
void ExpectStampsFollowFrameEnds(const Outcome& o, std::uint64_t withinNs)
{
    ASSERT_EQ(o.stampReads.size(), o.bus.size());
    for (std::size_t i = 0; i < o.bus.size(); ++i) {
        std::uint64_t stamp = e2e::StampNs(e2e::StampOf(o.stampReads[i]));
        EXPECT_GE(stamp + kNsPerUs, o.bus[i].ns) << "frame " << i << " " << o.bus[i].frame;
        EXPECT_LE(stamp, o.bus[i].ns + withinNs) << "frame " << i << " " << o.bus[i].frame;
    }
}

TEST(RecvIrq, StampsEachFrameAtItsArrival)
{
    Outcome o = RunWithReplay(RECV_IRQ_PROGRAM, LogOf(MixedTraffic()), "3000");
    ASSERT_EQ(o.run.exitCode, 0) << o.run.err;
    ExpectStampsFollowFrameEnds(o, 100 * kNsPerUs);
}

// Fails while the board's idle skip in the polling loop jumps past the end of
// an extended frame to the next millisecond tick (frame read up to ~1 ms late).
TEST(RecvPoll, StampsEachFrameWhenReadRightAfterItsEnd)
{
    Outcome o = RunWithReplay(RECV_POLL_PROGRAM, LogOf(MixedTraffic()), "3000");
    ASSERT_EQ(o.run.exitCode, 0) << o.run.err;
    ExpectStampsFollowFrameEnds(o, 100 * kNsPerUs);
}

}  // namespace
