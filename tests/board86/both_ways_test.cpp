// Every demonstration program both ways: the host build on the virtual board
// and its real-mode image on the emulated processor (board86), with the same
// board options. The console bytes, the frames on the bus and the LED changes
// are the same; the times in them (frame timestamps, bus times, LED times)
// differ by at most kTimeBoundUs.
//
// The bound: the host board charges time only for service calls (1.1 us
// each at 40 MHz) and nothing for the code between them; the emulated board
// charges every instruction its 80C186 clocks, a service call the same
// 1.1 us. So the emulated board falls behind by the time of the plain
// computation: the bit-timing calculation of CAN_Setup (about 5 ms at
// 40 MHz), the work between two frames of send_poll (about 0.5 ms), and for
// autobaud the timing calculation of every rate it tries. Over these runs
// of at most 3 s that comes to at most 13.7 ms (autobaud; send_poll 7.1 ms,
// leds and send_irq 5.3 ms, the others below 2 ms); times that the bus or a
// timer sets, not the program, agree exactly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/run_program.h"

namespace {

constexpr long long kTimeBoundUs = 15000;
constexpr long long kInterleaveBoundUs = 20000;
// The identifier of the demonstrations' own test frame in a candump line.
constexpr const char* kOwnFrame = " 12345678#";

struct Scenario {
    const char* program;
    std::vector<std::string> options;
    // The program answers the traffic peer: each frame it receives is
    // printed, which costs the emulated board its instructions' time (2 to
    // 3 ms a frame: a pass with a frame to print takes 107.8 ms against the
    // host board's 105.1 ms) and the host board none, so the program's own frames (which follow its 100 ms
    // delays) drift later against the peer's fixed schedule, by up to 18.6 ms
    // after 3 s, and one of them then comes after a peer frame it preceded.
    // Compared: the program's frames in order, the peer's frames in order,
    // each with its times within kInterleaveBoundUs, and the same LED states
    // (whose order follows the frames').
    bool ownFramesInterleave = false;
};

void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.program;
    for (const auto& o : s.options) {
        *os << ' ' << o;
    }
}

std::vector<Scenario> Scenarios()
{
    return {
        {"send_poll", {"--peer", "ack", "--key-at", "3000"}},
        {"send_irq", {"--peer", "ack", "--key-at", "3000"}},
        {"send_irq", {"--peer", "none", "--key-at", "2000"}},
        {"recv_poll", {"--key-at", "3000"}},
        {"recv_irq", {"--key-at", "3000"}},
        {"recv_filter", {"--key-at", "3000"}},
        {"transceive", {"--key-at", "3000"}, true},
        {"leds", {"--key-at", "3000"}},
        {"autobaud", {"--key-at", "3000"}},
        {"recv_irq", {"--fault", "readback:16=0x55"}},
        {"send_poll", {"--fault", "no-controller"}},
        {"recv_poll", {"--time-limit", "700"}},
        {"send_irq", {"--peer", "none", "--time-limit", "700"}},
    };
}

struct Outcome {
    testutil::ProgramResult result;
    std::vector<std::string> frames;  // candump lines
};

std::string TempPath(const std::string& name)
{
    return ::testing::TempDir() + "both_ways_" + std::to_string(getpid()) + "_" + name;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Outcome RunOne(const std::string& path, std::vector<std::string> leading, const Scenario& s, const std::string& tag)
{
    const std::string record = TempPath(tag + ".log");
    std::remove(record.c_str());
    std::vector<std::string> args = std::move(leading);
    for (const char* o : {"--clock", "virtual", "--time-limit", "20000", "--leds", "--record"}) {
        args.push_back(o);
    }
    args.push_back(record);
    args.insert(args.end(), s.options.begin(), s.options.end());
    Outcome run;
    run.result = testutil::RunProgram(path, args);
    run.frames = Lines(testutil::ReadFile(record));
    std::remove(record.c_str());
    return run;
}

// Splits a text into its fixed parts and the numbers of the matches of `times`
// (converted to microseconds by `toUs`).
struct Timed {
    std::string shape;
    std::vector<long long> us;
};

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
    t.shape += text.substr(last);
    return t;
}

long long FrameStampUs(const std::smatch& m)
{
    return std::atoll(m[1].str().c_str()) * 1000000 + std::atoll(m[2].str().c_str());
}

long long CandumpUs(const std::smatch& m)
{
    return std::atoll(m[1].str().c_str()) * 1000000 + std::atoll(m[2].str().c_str());
}

long long LedNsToUs(const std::smatch& m)
{
    return std::atoll(m[1].str().c_str()) / 1000;
}

void ExpectSameUpToTime(const std::string& what, const Timed& emulated, const Timed& host)
{
    EXPECT_EQ(emulated.shape, host.shape) << what;
    ASSERT_EQ(emulated.us.size(), host.us.size()) << what;
    for (size_t i = 0; i < host.us.size(); ++i) {
        EXPECT_LE(std::llabs(emulated.us[i] - host.us[i]), kTimeBoundUs) << what << " time #" << i;
    }
}

std::string LedLines(const std::string& err)
{
    std::string leds;
    for (const std::string& line : Lines(err)) {
        if (line.rfind("leds ", 0) == 0) {
            leds += line + "\n";
        }
    }
    return leds;
}

class BothWays : public ::testing::TestWithParam<Scenario> {};

TEST_P(BothWays, SameConsoleFramesAndLeds)
{
    const Scenario& s = GetParam();
    const std::string dir = std::string(DEMO_BUILD_DIR) + "/" + s.program + "/";
    const Outcome host = RunOne(dir + s.program, {}, s, "host");
    const Outcome emulated = RunOne(BOARD86_PROGRAM, {dir + s.program + ".com"}, s, "emulated");

    ASSERT_EQ(emulated.result.exitCode, host.result.exitCode) << emulated.result.err;
    const bool configures = s.options[0] != "--fault";
    EXPECT_EQ(host.result.out.find("Press any key") != std::string::npos, configures) << host.result.out;

    const std::regex stamp(R"((\d+)s-(\d+)us)");
    ExpectSameUpToTime("console", Extract(emulated.result.out, stamp, FrameStampUs),
                       Extract(host.result.out, stamp, FrameStampUs));

    const std::regex candumpTime(R"(^\((\d+)\.(\d+)\))");
    std::vector<std::string> emulatedFrames, hostFrames;
    std::vector<long long> emulatedUs, hostUs;
    for (const auto& line : emulated.frames) {
        const Timed t = Extract(line, candumpTime, CandumpUs);
        emulatedFrames.push_back(t.shape);
        emulatedUs.insert(emulatedUs.end(), t.us.begin(), t.us.end());
    }
    for (const auto& line : host.frames) {
        const Timed t = Extract(line, candumpTime, CandumpUs);
        hostFrames.push_back(t.shape);
        hostUs.insert(hostUs.end(), t.us.begin(), t.us.end());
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
                EXPECT_LE(std::llabs(eUs[i] - hUs[i]), kInterleaveBoundUs) << (own ? "own" : "peer") << " frame #" << i;
            }
        }
        std::sort(emulatedFrames.begin(), emulatedFrames.end());
        std::sort(hostFrames.begin(), hostFrames.end());
    } else {
        ASSERT_EQ(emulatedUs.size(), hostUs.size());
        for (size_t i = 0; i < hostUs.size(); ++i) {
            EXPECT_LE(std::llabs(emulatedUs[i] - hostUs[i]), kTimeBoundUs) << "frame #" << i;
        }
    }
    EXPECT_EQ(emulatedFrames, hostFrames);

    const std::regex ledTime(R"(leds (\d+) ns)");
    const Timed emulatedLeds = Extract(LedLines(emulated.result.err), ledTime, LedNsToUs);
    const Timed hostLeds = Extract(LedLines(host.result.err), ledTime, LedNsToUs);
    if (s.ownFramesInterleave) {
        auto emulatedStates = Lines(emulatedLeds.shape);
        auto hostStates = Lines(hostLeds.shape);
        std::sort(emulatedStates.begin(), emulatedStates.end());
        std::sort(hostStates.begin(), hostStates.end());
        EXPECT_EQ(emulatedStates, hostStates);
    } else {
        ExpectSameUpToTime("leds", emulatedLeds, hostLeds);
    }
}

// Virtual time on the emulated board is exactly repeatable: two runs give the
// same console bytes, frames with their times, and LED changes with theirs.
TEST(BothWaysRepeat, EmulatedRunsAreIdentical)
{
    const Scenario s{"transceive", {"--key-at", "3000"}};
    const std::string image = std::string(DEMO_BUILD_DIR) + "/transceive/transceive.com";
    const Outcome first = RunOne(BOARD86_PROGRAM, {image}, s, "repeat1");
    const Outcome second = RunOne(BOARD86_PROGRAM, {image}, s, "repeat2");
    EXPECT_EQ(first.result.exitCode, 0);
    EXPECT_FALSE(first.frames.empty());
    EXPECT_EQ(first.result.out, second.result.out);
    EXPECT_EQ(first.result.err, second.result.err);
    EXPECT_EQ(first.frames, second.frames);
}

std::string Name(const ::testing::TestParamInfo<Scenario>& info)
{
    std::string name = std::string(info.param.program) + "_" + std::to_string(info.index);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Demos, BothWays, ::testing::ValuesIn(Scenarios()), Name);

}  // namespace
