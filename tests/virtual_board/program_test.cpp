// A board program as a process: the board's options, its exit statuses and
// its port trace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "test_support/run_program.h"

namespace {

using testutil::RunProgram;

// The path of the probe program, given as a string by a macro that the build must define.
const std::string kProbe = PROBE_PROGRAM;

// The process id keeps test processes that run at the same time from using each other's files.
// Within one process the same name gives the same path.
std::string TempPath(const std::string& name)
{
    return ::testing::TempDir() + "board_program_" + std::to_string(getpid()) + "_" + name;
}

TEST(BoardProgram, RunsTheProgramsMainAndEndsOnAScriptedKey)
{
    // The probe prints its first line, then loops until a key is there, so without the scripted
    // key this run would have no end of its own.
    auto r = RunProgram(kProbe, {"--clock", "virtual", "--key-at", "50"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "waiting\nkey\n") << "standard output carries only the console's bytes";
    EXPECT_EQ(r.err, "");
}

TEST(BoardProgram, TimeLimitEndsTheProgramWithStatus124)
{
    auto r = RunProgram(kProbe, {"--clock", "virtual", "--time-limit", "20"});
    EXPECT_EQ(r.exitCode, 124);
    // The second line is printed only after a key, so its absence shows that the program was still
    // waiting when the limit struck.
    EXPECT_EQ(r.out, "waiting\n");
    EXPECT_NE(r.err.find("time limit"), std::string::npos) << r.err;
    // The key after the limit never comes; one before it does.
    r = RunProgram(kProbe, {"--clock", "virtual", "--time-limit", "20", "--key-at", "19"});
    // Status 0 instead of 124 shows that a key just inside the limit lets main return first.
    EXPECT_EQ(r.exitCode, 0);
}

TEST(BoardProgram, BadOptionsEndWithStatus2BeforeTheProgramRuns)
{
    // A value the option does not take, an unknown option, and an option without its value. The
    // vectors are spelled out because a range-for cannot deduce an element type from bare nested
    // braces.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--cpu", "33"},
                                                 std::vector<std::string>{"--nonsense"},
                                                 std::vector<std::string>{"--key-at"}}) {
        auto r = RunProgram(kProbe, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "") << "the program did not run";
        // Exactly one newline: the message is a single line, with no usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
    }
}

TEST(BoardProgram, HelpListsTheOptions)
{
    auto r = RunProgram(kProbe, {"--help"});
    // Asking for help is no error: the text goes to standard output and the status is 0, unlike
    // the bad options.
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
    // The probe makes four port accesses. The count must hold before the loop, which uses each
    // line's index in `expected`.
    ASSERT_EQ(lines.size(), 4u);
    const char* expected[] = {"W8 0000 01", "R8 0000 ", "W16 FFF0 0500", "R16 FFF0 0500"};
    unsigned long long previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream line(lines[i]);
        unsigned long long time = 0;
        line >> time;
        EXPECT_GT(time, previous) << "each access costs board time";
        previous = time;
        // Only the text after the time is compared, and only as far as the expected text goes. The
        // R8 entry stops before its value, so that value is left open, while the R16 one must read
        // back the 0500 just written.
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
        // Closing the file writes out its buffer before the program opens it.
        std::fclose(f);
    }
    auto r = RunProgram(kProbe, {"--clock", "virtual", "--replay", log, "--key-at", "1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "") << "the program did not run";
    EXPECT_NE(r.err.find(log + ":2:"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::remove(log.c_str());

    // Nothing creates this file, so the log fails at opening rather than at a line, with the same
    // status and still before the program runs.
    r = RunProgram(kProbe, {"--clock", "virtual", "--replay", TempPath("missing.log"), "--key-at", "1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("missing.log"), std::string::npos) << r.err;
}

}  // namespace
