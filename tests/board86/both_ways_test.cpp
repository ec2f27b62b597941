// Every demonstration program both ways (the runs: both_ways_scenarios.h):
// the host build on the virtual board and its real-mode image on the
// emulated processor (board86), with the same board options and replayed
// logs. The console bytes, the frames on the bus and the LED changes are the
// same; the times in them differ by at most each run's bound.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../e2e/e2e_support.h"
#include "both_ways_scenarios.h"
#include "test_support/run_program.h"
#include "test_support/temp_files.h"

namespace {

// Recordings on the virtual clock count board time from 2000-01-01T00:00:00Z.
constexpr long long kRecordingEpochUs = 946684800LL * 1000000;
// The identifier of the demonstrations' own test frame in a candump line.
constexpr const char* kOwnFrame = " 12345678#";

using bothways::LogLine;
using bothways::Scenario;
using bothways::Scenarios;

struct Outcome {
    testutil::ProgramResult result;
    std::vector<std::string> frames;  // candump lines
};

std::string TempPath(const std::string& name)
{
    return testsupport::TempPath("both_ways_" + name);
}

Outcome RunOne(const std::string& path, std::vector<std::string> leading, const Scenario& s, const std::string& tag)
{
    const std::string record = TempPath(tag + ".log");
    const std::string replay = TempPath(tag + ".replay.log");
    std::remove(record.c_str());
    std::vector<std::string> args = std::move(leading);
    for (const char* o : {"--clock", "virtual", "--time-limit"}) {
        args.push_back(o);
    }
    args.push_back(std::to_string(s.timeLimitMs));
    for (const char* o : {"--leds", "--record"}) {
        args.push_back(o);
    }
    args.push_back(record);
    if (!s.replay.empty()) {
        std::vector<e2e::LogFrame> log;
        for (const LogLine& l : s.replay) {
            log.push_back({l.seconds, l.frame});
        }
        std::ofstream(replay, std::ios::binary) << e2e::CandumpLog(log);
        args.push_back("--replay");
        args.push_back(replay);
    }
    args.insert(args.end(), s.options.begin(), s.options.end());
    Outcome run;
    run.result = testutil::RunProgram(path, args);
    run.frames = testutil::Lines(testutil::ReadFile(record));
    std::remove(record.c_str());
    std::remove(replay.c_str());
    return run;
}

// Splits a text into its fixed parts and the numbers of the matches of `times`
// (converted to microseconds by `toUs`).
struct Timed {
    // The text with "#" in place of each match; `us` holds the times in the same order.
    std::string shape;
    std::vector<long long> us;
};

// With the console's stamp pattern, "a 1s-20us b" gives the shape "a # b" and the time 1000020.
// Two texts with equal shapes thus differ at most in their times.
Timed Extract(const std::string& text, const std::regex& times, long long (*toUs)(const std::smatch&))
{
    Timed t;
    auto begin = std::sregex_iterator(text.begin(), text.end(), times);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        t.shape += text.substr(last, size_t(it->position()) - last) + "#";
        t.us.push_back(toUs(*it));
        last = size_t(it->position() + it->length());
    }
    // The rest after the last match; a text without a match becomes its own shape and has no
    // times.
    t.shape += text.substr(last);
    return t;
}

long long FrameStampUs(const std::smatch& m)
{
    return std::atoll(m[1].str().c_str()) * 1000000 + std::atoll(m[2].str().c_str());
}

long long CandumpUs(const std::smatch& m)
{
    // The fraction is read as a whole number of microseconds, which holds for six digits:
    // "5.010000" gives 5000000 + 10000.
    return std::atoll(m[1].str().c_str()) * 1000000 + std::atoll(m[2].str().c_str());
}

long long LedNsToUs(const std::smatch& m)
{
    return std::atoll(m[1].str().c_str()) / 1000;
}

void ExpectSameUpToTime(const std::string& what, const Timed& emulated, const Timed& host, long long boundUs)
{
    EXPECT_EQ(emulated.shape, host.shape) << what;
    // Stops here on a mismatch, because the loop indexes both lists by the host's count.
    ASSERT_EQ(emulated.us.size(), host.us.size()) << what;
    for (size_t i = 0; i < host.us.size(); ++i) {
        EXPECT_LE(std::llabs(emulated.us[i] - host.us[i]), boundUs) << what << " time #" << i;
    }
}

// The console text through the last frame line stamped before `cutUs` of
// board time if it is set (what follows it, the lines after the cut and the
// exit text, is left out); the whole text when none is.
std::string ConsoleBefore(const std::string& out, long long cutUs)
{
    if (cutUs == 0) {
        return out;
    }
    const std::regex stamp(R"((\d+)s-(\d+)us)");
    size_t keep = std::string::npos;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), stamp); it != std::sregex_iterator(); ++it) {
        if (FrameStampUs(*it) >= cutUs) {
            if (keep == std::string::npos) {
                const size_t lineEnd = out.find_last_of("\r\n", size_t(it->position()));
                return out.substr(0, lineEnd == std::string::npos ? 0 : lineEnd + 1);
            }
            break;
        }
        keep = out.find('\n', size_t(it->position()));
    }
    return keep == std::string::npos ? out : out.substr(0, keep + 1);
}

// The LED reports of a run, those before `cutUs` of board time if it is set.
std::string LedLines(const std::string& err, long long cutUs)
{
    std::string leds;
    for (const std::string& line : testutil::Lines(err)) {
        if (line.rfind("leds ", 0) == 0 && (cutUs == 0 || std::atoll(line.c_str() + 5) / 1000 < cutUs)) {
            leds += line + "\n";
        }
    }
    return leds;
}

// The host build and the image NAME + imageSuffix of the scenario's program.
void CompareBothWays(const Scenario& s, const std::string& imageSuffix)
{
    const std::string dir = std::string(DEMO_BUILD_DIR) + "/" + s.program + "/";
    const Outcome host = RunOne(dir + s.program, {}, s, "host");
    const Outcome emulated = RunOne(BOARD86_PROGRAM, {dir + s.program + imageSuffix}, s, "emulated");

    ASSERT_EQ(emulated.result.exitCode, host.result.exitCode) << emulated.result.err;
    EXPECT_EQ(host.result.out.find("Press any key") != std::string::npos, s.prompts) << host.result.out;

    const std::regex stamp(R"((\d+)s-(\d+)us)");
    ExpectSameUpToTime("console", Extract(ConsoleBefore(emulated.result.out, s.cutUs), stamp, FrameStampUs),
                       Extract(ConsoleBefore(host.result.out, s.cutUs), stamp, FrameStampUs), s.timeBoundUs);

    const std::regex candumpTime(R"(^\((\d+)\.(\d+)\))");
    std::vector<std::string> emulatedFrames, hostFrames;
    std::vector<long long> emulatedUs, hostUs;
    const auto beforeCut = [&s](const Timed& t) {
        return s.cutUs == 0 || t.us.empty() || t.us.front() - kRecordingEpochUs < s.cutUs;
    };
    for (const auto& line : emulated.frames) {
        const Timed t = Extract(line, candumpTime, CandumpUs);
        if (!beforeCut(t)) {
            continue;
        }
        emulatedFrames.push_back(t.shape);
        emulatedUs.insert(emulatedUs.end(), t.us.begin(), t.us.end());
    }
    for (const auto& line : host.frames) {
        const Timed t = Extract(line, candumpTime, CandumpUs);
        if (!beforeCut(t)) {
            continue;
        }
        hostFrames.push_back(t.shape);
        hostUs.insert(hostUs.end(), t.us.begin(), t.us.end());
    }
    for (unsigned k = 0; k < s.fewerOwnFrames; ++k) {
        size_t last = hostFrames.size();
        while (last > 0 && hostFrames[last - 1].find(kOwnFrame) == std::string::npos) {
            --last;
        }
        ASSERT_GT(last, 0u) << "the host run sent fewer than " << s.fewerOwnFrames << " frames";
        hostFrames.erase(hostFrames.begin() + long(last - 1));
        hostUs.erase(hostUs.begin() + long(last - 1));
    }
    // With a cut, the drift may carry the last own frame before it past it in
    // one of the runs: that frame (at most one) is left out of the other.
    unsigned hostSurplus = 0, emulatedSurplus = 0;
    if (s.ownFramesInterleave && s.cutUs != 0) {
        const auto ownCount = [](const std::vector<std::string>& frames) {
            return size_t(std::count_if(frames.begin(), frames.end(),
                                        [](const std::string& f) { return f.find(kOwnFrame) != std::string::npos; }));
        };
        const size_t hostOwn = ownCount(hostFrames), emulatedOwn = ownCount(emulatedFrames);
        ASSERT_LE(std::max(hostOwn, emulatedOwn) - std::min(hostOwn, emulatedOwn), 1u) << "own frames before the cut";
        auto& frames = hostOwn > emulatedOwn ? hostFrames : emulatedFrames;
        auto& us = hostOwn > emulatedOwn ? hostUs : emulatedUs;
        if (hostOwn != emulatedOwn) {
            (hostOwn > emulatedOwn ? hostSurplus : emulatedSurplus) = 1;
            size_t last = frames.size();
            while (frames[last - 1].find(kOwnFrame) == std::string::npos) {
                --last;
            }
            frames.erase(frames.begin() + long(last - 1));
            us.erase(us.begin() + long(last - 1));
        }
    }
    if (s.ownFramesInterleave) {
        for (const bool own : {true, false}) {
            std::vector<std::string> e, h;
            std::vector<long long> eUs, hUs;
            for (size_t i = 0; i < emulatedFrames.size(); ++i) {
                if ((emulatedFrames[i].find(kOwnFrame) != std::string::npos) == own) {
                    e.push_back(emulatedFrames[i]);
                    eUs.push_back(emulatedUs[i]);
                }
            }
            for (size_t i = 0; i < hostFrames.size(); ++i) {
                if ((hostFrames[i].find(kOwnFrame) != std::string::npos) == own) {
                    h.push_back(hostFrames[i]);
                    hUs.push_back(hostUs[i]);
                }
            }
            EXPECT_EQ(e, h) << (own ? "the program's frames" : "the peer's frames");
            ASSERT_EQ(eUs.size(), hUs.size());
            EXPECT_FALSE(h.empty());
            for (size_t i = 0; i < hUs.size(); ++i) {
                EXPECT_LE(std::llabs(eUs[i] - hUs[i]), s.interleaveBoundUs)
                    << (own ? "own" : "peer") << " frame #" << i;
            }
        }
        std::sort(emulatedFrames.begin(), emulatedFrames.end());
        std::sort(hostFrames.begin(), hostFrames.end());
    } else {
        ASSERT_EQ(emulatedUs.size(), hostUs.size());
        for (size_t i = 0; i < hostUs.size(); ++i) {
            EXPECT_LE(std::llabs(emulatedUs[i] - hostUs[i]), s.timeBoundUs) << "frame #" << i;
        }
    }
    EXPECT_EQ(emulatedFrames, hostFrames);

    const std::regex ledTime(R"(leds (\d+) ns)");
    const Timed emulatedLeds = Extract(LedLines(emulated.result.err, s.cutUs), ledTime, LedNsToUs);
    const Timed hostLeds = Extract(LedLines(host.result.err, s.cutUs), ledTime, LedNsToUs);
    if (s.ownFramesInterleave) {
        auto emulatedStates = testutil::Lines(emulatedLeds.shape);
        auto hostStates = testutil::Lines(hostLeds.shape);
        // The flash of a sent frame left out: LED 2 lit, then dark again.
        const auto dropFlashes = [](std::vector<std::string>& states, unsigned count) {
            for (unsigned k = 0; k < count; ++k) {
                for (const char* state : {"#: LED1 on, LED2 on, LED3 off", "#: LED1 on, LED2 off, LED3 off"}) {
                    const auto it = std::find(states.begin(), states.end(), state);
                    ASSERT_NE(it, states.end()) << state;
                    states.erase(it);
                }
            }
        };
        dropFlashes(hostStates, s.fewerOwnFrames + hostSurplus);
        dropFlashes(emulatedStates, emulatedSurplus);
        std::sort(emulatedStates.begin(), emulatedStates.end());
        std::sort(hostStates.begin(), hostStates.end());
        EXPECT_EQ(emulatedStates, hostStates);
    } else {
        ExpectSameUpToTime("leds", emulatedLeds, hostLeds, s.timeBoundUs);
    }
}

class BothWays : public ::testing::TestWithParam<Scenario> {};

TEST_P(BothWays, SameConsoleFramesAndLeds)
{
    CompareBothWays(GetParam(), ".com");
}

// Virtual time on the emulated board is exactly repeatable: two runs give the
// same console bytes, frames with their times, and LED changes with theirs.
TEST(BothWaysRepeat, EmulatedRunsAreIdentical)
{
    const Scenario s{"transceive", {"--key-at", "3000"}};
    const std::string image = std::string(DEMO_BUILD_DIR) + "/transceive/transceive.com";
    const Outcome first = RunOne(BOARD86_PROGRAM, {image}, s, "repeat1");
    const Outcome second = RunOne(BOARD86_PROGRAM, {image}, s, "repeat2");
    // Two runs that failed alike would also be identical, so the first must succeed and record
    // frames.
    EXPECT_EQ(first.result.exitCode, 0);
    EXPECT_FALSE(first.frames.empty());
    // Raw texts are compared here, times included, with no tolerance.
    EXPECT_EQ(first.result.out, second.result.out);
    EXPECT_EQ(first.result.err, second.result.err);
    EXPECT_EQ(first.frames, second.frames);
}

std::string Name(const ::testing::TestParamInfo<Scenario>& info)
{
    // Programs recur among the rows, and the index keeps the test names unique, as in send_irq_1
    // and send_irq_2.
    std::string name = std::string(info.param.program) + "_" + std::to_string(info.index);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Demos, BothWays, ::testing::ValuesIn(Scenarios()), Name);

}  // namespace
