// transceive: one received frame printed and one test frame sent per 100 ms
// pass, LED 1 lit while it runs, LEDs 3 and 2 flashing on each interrupt.
#include "e2e_support.h"

namespace {

using e2e::kNsPerMs;
using e2e::kNsPerS;
using e2e::RunBoard;

// 30 frames arrive 20 ms apart (50 a second); they are printed one per pass,
// over about three seconds, each with its arrival time.
TEST(Transceive, PrintsABurstOneFramePerPassWithArrivalTimes)
{
    e2e::TempFile replay("replay.log");
    e2e::TempFile trace("trace");
    e2e::TempFile record("record.log");
    std::vector<e2e::LogFrame> log;
    std::vector<e2e::Received> lines;
    for (unsigned i = 0; i < 30; ++i) {
        char frame[32];
        std::snprintf(frame, sizeof frame, "%03X#%02X", 0x100 + i, i);
        log.push_back({0.020 * i, frame});
        lines.push_back({0, 0x100 + i, 0, 1, {i}});
    }
    replay.Write(e2e::CandumpLog(log));
    testutil::ProgramResult run =
        RunBoard(TRANSCEIVE_PROGRAM, {"--peer", "none", "--replay", replay.Path(), "--key-at", "3500", "--trace-io",
                                      trace.Path(), "--record", record.Path(), "--leds"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    // The sub-millisecond part of each stamp is the timer-2 read of the
    // interrupt routine. The millisecond counter keeps board time: the LED
    // flash of every interrupt no longer runs with interrupts disabled, so no
    // tick is lost, and each stamp is the board time of its read (early by
    // at most the tick that may wait while the routine runs).
    std::vector<e2e::TraceAccess> stamps = e2e::Select(e2e::ReadTrace(trace.Path()), "R16", e2e::kPortTimer2Count);
    ASSERT_EQ(stamps.size(), lines.size());
    std::vector<std::string> printed = testutil::Lines(run.out);
    ASSERT_EQ(printed.size(), lines.size() + 2) << run.out;  // start text, frame lines, exit text
    std::string expected = e2e::kPressKey;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        unsigned counter = 0;
        e2e::Stamp shown{};
        ASSERT_EQ(std::sscanf(printed[i + 1].c_str(), "\r%u(%us-%uus)", &counter, &shown.seconds, &shown.microseconds),
                  3)
            << printed[i + 1];
        EXPECT_EQ(shown.microseconds % 1000, e2e::StampOf(stamps[i]).microseconds % 1000) << "frame " << i;
        std::uint64_t at = e2e::StampNs(shown);
        EXPECT_LE(at, stamps[i].ns) << "frame " << i;
        EXPECT_LT(stamps[i].ns - at, kNsPerMs) << "frame " << i << ": ticks lost";
        if (i > 0) {
            // Arrival spacing, not the 100 ms of the printing passes.
            EXPECT_GT(at, previous) << "frame " << i;
            EXPECT_LE(at - previous, 21 * kNsPerMs) << "frame " << i;
        }
        previous = at;
        expected += e2e::FrameLine(static_cast<std::uint32_t>(i + 1), shown, lines[i]);
    }
    expected += e2e::kExit;
    EXPECT_EQ(run.out, expected);

    // The bus carries the 30 frames and a test frame every pass (acknowledged
    // by the replaying node).
    unsigned testFrames = 0;
    for (const e2e::RecordedFrame& f : e2e::ReadRecord(record.Path())) {
        if (f.frame == "12345678#1223344556677889") {
            ++testFrames;
        }
    }
    EXPECT_GE(testFrames, 34u);
    EXPECT_LE(testFrames, 36u);

    // LED 1 stays lit from the start to the shut-down; LED 3 lights once per
    // received frame, LED 2 once per sent frame. A flash lasts 3 ms, or ends
    // where the next one begins if that comes sooner: the interrupt routine
    // does not wait it out (the main program darkens the LEDs).
    std::vector<e2e::LedState> leds = e2e::ReadLedReports(run.err);
    ASSERT_FALSE(leds.empty());
    EXPECT_EQ(leds.back(), (e2e::LedState{0, {false, false, false}}));
    struct Flash {
        std::uint64_t on;
        std::uint64_t off;
    };
    std::vector<Flash> flashes;
    unsigned led3Flashes = 0;
    unsigned led2Flashes = 0;
    for (std::size_t i = 0; i < leds.size(); ++i) {
        const e2e::LedState& s = leds[i];
        EXPECT_FALSE(s.led[1] && s.led[2]) << "two flashes at once at " << s.ns;
        if (s.led[1] || s.led[2]) {
            EXPECT_TRUE(s.led[0]) << "LED 1 dark at " << s.ns;
        }
        for (unsigned led : {1u, 2u}) {
            if (!s.led[led] || (i > 0 && leds[i - 1].led[led])) {
                continue;
            }
            (led == 2 ? led3Flashes : led2Flashes) += 1;
            std::size_t j = i + 1;
            while (j < leds.size() && leds[j].led[led]) {
                ++j;
            }
            ASSERT_LT(j, leds.size());
            flashes.push_back({s.ns, leds[j].ns});
        }
    }
    for (std::size_t k = 0; k < flashes.size(); ++k) {
        const Flash& f = flashes[k];
        if (k + 1 < flashes.size() && flashes[k + 1].on < f.on + 3 * kNsPerMs) {
            EXPECT_LE(f.off, flashes[k + 1].on) << "flash at " << f.on;
            EXPECT_GE(f.off + 20 * e2e::kNsPerUs, flashes[k + 1].on) << "cut by the next, at " << f.on;
        } else {
            EXPECT_GE(f.off - f.on, 3 * kNsPerMs) << "at " << f.on;
            EXPECT_LT(f.off - f.on, 4 * kNsPerMs) << "at " << f.on;
        }
    }
    EXPECT_EQ(led3Flashes, lines.size());
    EXPECT_EQ(led2Flashes, testFrames);
}

// A frame every 2 ms (500 a second, a third of the bus at 125 kbit/s): the
// interrupt routine keeps up without holding interrupts off for the LED
// flashes, so the millisecond counter keeps time, the main loop makes its
// 100 ms passes, sends its test frame in each and ends at the key.
TEST(Transceive, KeepsItsPassesAndAnswersTheKeyUnderAFrameEvery2ms)
{
    e2e::TempFile replay("replay.log");
    e2e::TempFile record("record.log");
    std::vector<e2e::LogFrame> log;
    for (unsigned i = 0; i < 2500; ++i) {
        log.push_back({0.002 * i, "701#01"});
    }
    replay.Write(e2e::CandumpLog(log));
    testutil::ProgramResult run =
        RunBoard(TRANSCEIVE_PROGRAM,
                 {"--peer", "none", "--replay", replay.Path(), "--key-at", "3000", "--record", record.Path()}, 8000);
    ASSERT_EQ(run.exitCode, e2e::kExitKey) << run.err;
    const std::vector<std::string> printed = testutil::Lines(run.out);
    ASSERT_GE(printed.size(), 2u);
    EXPECT_EQ(run.out.substr(run.out.size() - e2e::kExit.size()), e2e::kExit);
    // One frame printed per pass of about 101 ms, in arrival order, each
    // stamped with its time on the bus: the counter lost no tick.
    std::vector<std::uint64_t> arrivals;
    unsigned testFrames = 0;
    for (const e2e::RecordedFrame& f : e2e::ReadRecord(record.Path())) {
        testFrames += f.frame == "12345678#1223344556677889" ? 1 : 0;
        if (f.frame == "701#01") {
            arrivals.push_back(f.ns);
        }
    }
    const std::size_t frames = printed.size() - 2;
    EXPECT_GE(frames, 28u);
    EXPECT_LE(frames, 31u);
    ASSERT_GE(arrivals.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
        unsigned counter = 0;
        e2e::Stamp shown{};
        ASSERT_EQ(std::sscanf(printed[i + 1].c_str(), "\r%u(%us-%uus)", &counter, &shown.seconds, &shown.microseconds),
                  3)
            << printed[i + 1];
        const std::uint64_t at = e2e::StampNs(shown);
        EXPECT_GE(at + kNsPerMs, arrivals[i]) << "frame " << i;
        EXPECT_LE(at, arrivals[i] + kNsPerMs) << "frame " << i;
    }
    EXPECT_GE(testFrames, 28u);
    EXPECT_LE(testFrames, 31u);
}

// Alone on the bus: the first test frame is never acknowledged, 999 more fill
// the TX ring, and the write of pass 1001 ends the program silently, after
// 1000 pauses of 100 ms.
TEST(TransceiveAlone, FillsTheTxRingAndEndsSilentlyAfterAbout100s)
{
    e2e::TempFile trace("trace");
    testutil::ProgramResult run =
        RunBoard(TRANSCEIVE_PROGRAM, {"--peer", "none", "--trace-io", trace.Path(), "--leds"}, 200000);
    ASSERT_EQ(run.exitCode, e2e::kExitTxFailed) << run.err;
    EXPECT_EQ(run.out, e2e::kPressKey);

    std::vector<e2e::TraceAccess> accesses = e2e::ReadTrace(trace.Path());
    EXPECT_EQ(e2e::Select(accesses, "W8", e2e::kPortCommand, e2e::kCmdTransmit).size(), 1u);
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses.back().port, e2e::kPortPioData);
    EXPECT_GE(accesses.back().ns, 100 * kNsPerS);
    EXPECT_LT(accesses.back().ns, 102 * kNsPerS);

    // LED 1 lit until the shut-down, then all dark.
    std::vector<e2e::LedState> leds = e2e::ReadLedReports(run.err);
    ASSERT_GE(leds.size(), 2u);
    EXPECT_EQ(leds.back(), (e2e::LedState{0, {false, false, false}}));
    EXPECT_GE(leds.back().ns, 100 * kNsPerS);
    EXPECT_EQ(leds[leds.size() - 2], (e2e::LedState{0, {true, false, false}}));
    EXPECT_LT(leds[leds.size() - 2].ns, 1 * kNsPerS);
}

}  // namespace
