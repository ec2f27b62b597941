// A board program as a process: the board's options, its exit statuses and
// its port trace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "test_support/run_program.h"
#include "virtual_board/board.h"

namespace {

using testutil::RunProgram;

// PROBE_PROGRAM is a macro that the build must define as a string holding the path of the probe
// executable.
const std::string kProbe = PROBE_PROGRAM;

// The process id in the name keeps test processes running side by side from overwriting each
// other's files.
std::string TempPath(const std::string& name)
{
    return ::testing::TempDir() + "board_program_" + std::to_string(getpid()) + "_" + name;
}

// The probe prints "waiting", polls for a key and returns 0 from main once one arrives. The key at
// 50 ms is therefore what ends the run, and main's result becomes the exit status.
TEST(BoardProgram, RunsTheProgramsMainAndEndsOnAScriptedKey)
{
    auto r = RunProgram(kProbe, {"--clock", "virtual", "--key-at", "50"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "waiting\nkey\n") << "standard output carries only the console's bytes";
    EXPECT_EQ(r.err, "");
}

TEST(BoardProgram, TimeLimitEndsTheProgramWithStatus124)
{
    // Without a scripted key the probe would poll for ever, so the limit must stop it from outside
    // its loop; "key" is never printed.
    auto r = RunProgram(kProbe, {"--clock", "virtual", "--time-limit", "20"});
    EXPECT_EQ(r.exitCode, 124);
    EXPECT_EQ(r.out, "waiting\n");
    EXPECT_NE(r.err.find("time limit"), std::string::npos) << r.err;
    // The key after the limit never comes; one before it does.
    r = RunProgram(kProbe, {"--clock", "virtual", "--time-limit", "20", "--key-at", "19"});
    EXPECT_EQ(r.exitCode, 0);
}

TEST(BoardProgram, BadOptionsEndWithStatus2BeforeTheProgramRuns)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--cpu", "33"}, std::vector<std::string>{"--nonsense"},
          std::vector<std::string>{"--key-at"}}) {
        auto r = RunProgram(kProbe, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "") << "the program did not run";
        // Exactly one newline means one complete line of error text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
    }
}

TEST(BoardProgram, HelpListsTheOptions)
{
    auto r = RunProgram(kProbe, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("--clock virtual|realtime"), std::string::npos);
    EXPECT_NE(r.out.find("--trace-io FILE"), std::string::npos);
}

TEST(BoardProgram, TraceShowsEveryPortAccessWithItsTime)
{
    std::string trace = TempPath("trace.txt");
    auto r = RunProgram(kProbe, {"--clock", "virtual", "--key-at", "1", "--trace-io", trace});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = testutil::Lines(testutil::ReadFile(trace));
    // The four port accesses are all that is traced; the console output and the key polling leave
    // no lines. The assertion also keeps the index into expected within its four entries.
    ASSERT_EQ(lines.size(), 4u);
    // These are prefixes. "R8 0000 " leaves the byte that was read open, while the word read from
    // FFF0 must return the 0500 written just before.
    const char* expected[] = {"W8 0000 01", "R8 0000 ", "W16 FFF0 0500", "R16 FFF0 0500"};
    unsigned long long previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream line(lines[i]);
        unsigned long long time = 0;
        line >> time;
        EXPECT_GT(time, previous) << "each access costs board time";
        previous = time;
        // The time is cut off at the first space and the rest compared over the length of the
        // expected text: "120 W8 0000 01" is compared as "W8 0000 01".
        EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1, std::string(expected[i]).size()), expected[i]);
    }
    std::remove(trace.c_str());
}

TEST(BoardProgram, MalformedReplayLogIsRefusedWithItsFileAndLine)
{
    std::string log = TempPath("bad.log");
    {
        std::FILE* f = std::fopen(log.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("(0.000000) can0 123#1122\n(0.100000) can0 12G#00\n", f);
        std::fclose(f);
    }
    auto r = RunProgram(kProbe, {"--clock", "virtual", "--replay", log, "--key-at", "1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "") << "the program did not run";
    EXPECT_NE(r.err.find(log + ":2:"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::remove(log.c_str());

    // A log that cannot be opened ends the same way as a malformed one, before the program prints
    // anything.
    r = RunProgram(kProbe, {"--clock", "virtual", "--replay", TempPath("missing.log"), "--key-at", "1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("missing.log"), std::string::npos) << r.err;
}

// A log short enough to be kept from its check and one too long, which the
// replay reads again: either way every frame reaches the bus in the log's
// order, and a warning names the line it is about.
TEST(BoardProgram, ReplayedLogReachesTheBusWholeKeptOrReadAgain)
{
    for (const std::size_t frames : {std::size_t{10}, vboard::kReplayKeptEntries + 2}) {
        SCOPED_TRACE(frames);
        const std::string log = TempPath("long.log");
        const std::string record = TempPath("long_record.log");
        const std::size_t back = frames / 2;  // this line's time goes back
        std::vector<std::string> sent;
        {
            std::FILE* f = std::fopen(log.c_str(), "w");
            ASSERT_NE(f, nullptr);
            for (std::size_t i = 0; i < frames; ++i) {
                char body[32];
                // The identifier wraps at 0x800 to stay within 11 bits and the single data byte
                // wraps at 0x100. Frame 300 becomes "12C#2C".
                std::snprintf(body, sizeof body, "%03zX#%02zX", i % 0x800, i % 0x100);
                const double t = 1.0 + (i == back ? 0.0 : static_cast<double>(i) * 1e-6);
                std::fprintf(f, "(%.6f) can0 %s\n", t, body);
                sent.push_back(body);
            }
            std::fclose(f);
        }
        // Each frame takes about 60 us at 1 Mbit/s: the key comes after the last.
        const std::string keyAt = std::to_string(100 + frames / 10);
        // The key time allows 100 us per frame on top of 100 ms, so 10 frames have 101 ms for
        // about 0.6 ms of traffic. An earlier key would end the program with frames still unsent.
        auto r = RunProgram(kProbe, {"--clock", "virtual", "--bitrate", "1000000", "--peer", "ack", "--replay", log,
                                     "--record", record, "--key-at", keyAt});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("line " + std::to_string(back + 1) + ": the time goes back"), std::string::npos) << r.err;
        const std::vector<std::string> lines = testutil::Lines(testutil::ReadFile(record));
        // Equal counts are asserted before the loop uses the same index for both lists.
        ASSERT_EQ(lines.size(), sent.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The frame is the text after the last space of a recorded line, in the same form as
            // in the log.
            const std::string body = lines[i].substr(lines[i].rfind(' ') + 1);
            // Differences are counted, so a long log gives one failure instead of one for each
            // frame.
            differing += body == sent[i] ? 0 : 1;
        }
        EXPECT_EQ(differing, 0u);
        std::remove(log.c_str());
        std::remove(record.c_str());
    }
}

}  // namespace
