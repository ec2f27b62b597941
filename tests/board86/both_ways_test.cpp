// Every demonstration program both ways: the host build on the virtual board
// and its real-mode image on the emulated processor (board86), with the same
// board options and replayed logs, in each run the end-to-end suite makes on
// the virtual clock. The console bytes, the frames on the bus and the LED
// changes are the same; the times in them (frame timestamps, bus times, LED
// times) differ by at most kTimeBoundUs, or by a row's own measured bound
// where the program answers a peer (see Scenario).
//
// The bound: the host board charges time only for service calls (1.1 us
// each at 40 MHz) and nothing for the code between them; the emulated board
// charges every instruction its 80C186 clocks, those that reach the board
// too (a port access 7 to 10 clocks, about 0.2 us; a console byte, int 0x29
// with the firmware's handler, 152 clocks, 3.8 us), and its tick handler
// 150 clocks every millisecond. So the emulated board falls behind by the
// time of the plain computation: the bit-timing calculation of CAN_Setup
// (about 5 ms at 40 MHz), the work between two frames of send_poll, and for
// autobaud the timing calculation of every rate it tries; its port accesses
// win back part of it. Measured on the virtual clock (exactly repeatable):
// at most 11.36 ms (the console stamps of autobaud at 10000 bit/s; its LED
// times with the key at 3 s 11.32 ms, send_poll 11.10 ms on a busy bus over
// 7 s and 7.10 ms acknowledged over 3 s, leds 5.33 ms, send_irq and
// transceive 5.10 ms, the others below 1 ms), the longer rows that answer no
// peer (send_irq alone for 500 s, transceive alone for 200 s) included;
// kTimeBoundUs is that with a margin of 0.64 ms. Times that the bus or a
// timer sets, not the program, agree exactly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../e2e/e2e_support.h"
#include "test_support/run_program.h"

namespace {

constexpr long long kTimeBoundUs = 12000;
constexpr long long kInterleaveBoundUs = 18216;
// Recordings on the virtual clock count board time from 2000-01-01T00:00:00Z.
constexpr long long kRecordingEpochUs = 946684800LL * 1000000;
// The identifier of the demonstrations' own test frame in a candump line.
constexpr const char* kOwnFrame = " 12345678#";

// One line of a candump log the board replays: seconds after the first frame,
// and the frame.
struct LogLine {
    double seconds;
    const char* frame;
};

struct Scenario {
    Scenario(const char* name, std::vector<std::string> opts, bool reachesPrompt = true,
             std::vector<LogLine> log = {}, unsigned limitMs = 20000, long long interleaveUs = 0,
             long long boundUs = kTimeBoundUs, unsigned fewerOwn = 0, long long cutAtUs = 0)
        : program(name), options(std::move(opts)), prompts(reachesPrompt), replay(std::move(log)),
          timeLimitMs(limitMs), ownFramesInterleave(interleaveUs != 0), interleaveBoundUs(interleaveUs),
          timeBoundUs(boundUs), fewerOwnFrames(fewerOwn), cutUs(cutAtUs)
    {
    }
    const char* program;
    std::vector<std::string> options;
    // The program gets as far as its "Press any key" prompt (not when its
    // configuration fails or the board refuses the options).
    bool prompts;
    // Written as a candump log for both runs and passed as --replay.
    std::vector<LogLine> replay;
    unsigned timeLimitMs;
    // The program answers the traffic peer: each frame it receives is
    // printed, which costs the emulated board its instructions' time (1 to
    // 3 ms a frame: a pass with a frame to print takes 106.1 to 108.0 ms
    // against the host board's 105.1 ms) and the host board next to none
    // (1.1 us a console byte), so the program's own frames (which follow its
    // 100 ms delays) drift later against the peer's fixed schedule, by up to
    // 18.2 ms after 3 s, and one of them then comes after a peer frame it
    // preceded.
    // Compared: the program's frames in order, the peer's frames in order,
    // each with its times within the row's bound, and the same LED states
    // (whose order follows the frames'). The bound is the drift measured on
    // the virtual clock (exactly repeatable): for transceive with the key at
    // 3 s, 18216 us, the largest of its test frames' (kInterleaveBoundUs). autobaud
    // on a busy bus, once it has found the rate, is transceive, with the same
    // drift growing over its longer runs; at low bit rates a test frame that
    // has drifted past a peer frame also waits that frame's length.
    bool ownFramesInterleave;
    long long interleaveBoundUs;
    long long timeBoundUs;
    // The key ends the run at a fixed board time, and the emulated board's
    // passes are the longer ones (above): where the host board's last pass
    // sends its test frame just before the key, the emulated board's comes
    // after it and is never sent. The emulated run then lacks exactly this
    // many of the host run's last own frames, with their LED 2 flashes.
    unsigned fewerOwnFrames;
    // Where the emulated board's pass starts after the key, not before it as
    // on the host board, that run ends a pass (about 100 ms) earlier and
    // misses the frames of that pass, the program's and the peer's. Frames
    // and LED changes from this board time (us) on are left out of both runs
    // (0: none); the console bytes are still compared whole.
    long long cutUs;
};

void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.program;
    for (const auto& o : s.options) {
        *os << ' ' << o;
    }
    if (!s.replay.empty()) {
        *os << " (replay of " << s.replay.size() << " frames)";
    }
}

// Every kind of frame (the receivers' replay): extended and standard, data
// and remote, lengths 0 to 8, a length code of 12, the extreme identifiers,
// and one frame seconds later.
const std::vector<LogLine> kMixedTraffic = {
    {0.000, "12345678#1205"}, {0.010, "123#R4"},      {0.020, "12345675#0A"},
    {0.030, "123#1122334455667788_C"}, {0.040, "7FF#"}, {0.050, "1ABCDEF0#R"},
    {0.060, "000#00"},        {0.070, "1FFFFFFF#FFEE0D0C0B0A0908"}, {0.080, "12345677#R8"},
    {2.500, "456#0102030405"},
};

// recv_filter's replay: frames inside and outside its acceptance filter.
const std::vector<LogLine> kFilterTraffic = {
    {0.000, "12345674#01"},    {0.010, "12345678#1223344556677889"}, {0.020, "12345675#0203"},
    {0.030, "678#1223344556677889"}, {0.040, "12345676#R2"},       {0.050, "12345673#05"},
    {0.060, "12345677#06"},    {0.070, "1234567C#07"},               {0.080, "02345675#08"},
    {0.090, "123#09"},         {0.100, "12345676#0708"},             {0.110, "1A345675#0A"},
};

// transceive's replay: 30 frames 20 ms apart.
std::vector<LogLine> Burst()
{
    static const std::vector<std::string> frames = [] {
        std::vector<std::string> f;
        for (unsigned i = 0; i < 30; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "%03X#%02X", 0x100 + i, i);
            f.push_back(text);
        }
        return f;
    }();
    std::vector<LogLine> log;
    for (unsigned i = 0; i < frames.size(); ++i) {
        log.push_back({0.020 * i, frames[i].c_str()});
    }
    return log;
}

const char* const kAllDemos[] = {"autobaud", "transceive", "send_irq", "send_poll",
                                 "recv_irq", "recv_filter", "recv_poll", "leds"};
// The programs that darken the LEDs and then configure the controller with
// the read-back checks (autobaud searches first, leds is apart).
const char* const kConfiguringDemos[] = {"transceive", "send_irq", "send_poll", "recv_irq", "recv_filter",
                                         "recv_poll"};
// Faults of the configuration's read-back.
const char* const kConfigurationFaults[] = {
    "readback:0=0x00",  "readback:0=0x01",  "readback:31=0x00", "readback:4=0x40",
    "readback:8=0x00",  "readback:15=0x01", "readback:18=0x55", "readback:20=0x55",
    "readback:6=0x55",  "readback:7=0x00",  "no-controller",
};

std::vector<Scenario> Scenarios()
{
    std::vector<Scenario> rows = {
        {"send_poll", {"--peer", "ack", "--key-at", "3000"}},
        {"send_irq", {"--peer", "ack", "--key-at", "3000"}},
        {"send_irq", {"--peer", "none", "--key-at", "2000"}},
        {"recv_poll", {"--key-at", "3000"}},
        {"recv_irq", {"--key-at", "3000"}},
        {"recv_filter", {"--key-at", "3000"}},
        {"transceive", {"--key-at", "3000"}, true, {}, 20000, kInterleaveBoundUs},
        {"leds", {"--key-at", "3000"}},
        {"autobaud", {"--key-at", "3000"}},
        {"recv_irq", {"--fault", "readback:16=0x55"}, false},
        {"send_poll", {"--fault", "no-controller"}, false},
        {"recv_poll", {"--time-limit", "700"}},
        {"send_irq", {"--peer", "none", "--time-limit", "700"}},
    };
    // The end-to-end runs of the demonstrations on the virtual clock. Left
    // out: the realtime board runs and the runs joined to a bus server (the
    // host's pace, not the board's clock, decides them), the runs of the
    // test-only fast receiver and sender (no real-mode image), and the
    // board's option refusals and help without a program run (options_test).
    // autobaud on a silent bus, and finding each rate of a busy bus.
    rows.push_back({"autobaud", {"--peer", "none", "--key-at", "6500"}});
    // Per rate: the key time, the measured drift of the own frames (and the
    // peer's, whose frames wait for the program's), and that of the console
    // stamps. At 5000 bit/s the emulated board starts listening 61 ms later
    // (its timing calculation of each rate it tries before), so the frame it
    // first receives comes later in the peer's pass.
    struct BusyBus {
        const char* rate;
        const char* keyAt;
        long long framesUs;
        long long consoleUs;
        unsigned fewerOwn;
        long long cutUs;
    };
    for (const BusyBus& b : {BusyBus{"1000000", "3000", 14118, kTimeBoundUs, 0, 2950000},
                             BusyBus{"250000", "4000", 13176, kTimeBoundUs, 0, 0},
                             BusyBus{"125000", "5000", 20312, kTimeBoundUs, 0, 0},
                             BusyBus{"50000", "7000", 25118, kTimeBoundUs, 0, 0},
                             BusyBus{"10000", "10000", 35667, kTimeBoundUs, 0, 0},
                             BusyBus{"5000", "14000", 116678, 60815, 1, 0}}) {
        rows.push_back({"autobaud", {"--peer", "traffic", "--bitrate", b.rate, "--key-at", b.keyAt}, true, {}, 60000,
                        b.framesUs, b.consoleUs, b.fewerOwn, b.cutUs});
    }
    // Configuration faults: leds, the configuring programs, autobaud.
    for (const char* fault : {"readback:0=0x00", "readback:31=0x00", "readback:16=0x55", "readback:21=0x00",
                              "readback:6=0x55", "no-controller"}) {
        rows.push_back({"leds", {"--fault", fault, "--key-at", "2000"}, false});
    }
    for (const char* program : kConfiguringDemos) {
        for (const char* fault : kConfigurationFaults) {
            rows.push_back({program, {"--fault", fault, "--peer", "ack", "--key-at", "5000"}, false});
        }
    }
    for (const char* fault : kConfigurationFaults) {
        rows.push_back({"autobaud", {"--fault", fault, "--peer", "traffic", "--key-at", "9000"}, false});
    }
    // Exit statuses.
    for (const char* program : kAllDemos) {
        // autobaud and transceive answer the traffic peer: their own frames
        // drift by up to 27118 us and 35118 us after 7 s.
        const std::string name = program;
        const long long drift = name == "autobaud" ? 27118 : name == "transceive" ? 35118 : 0;
        rows.push_back({program, {"--peer", "traffic", "--key-at", "7000"}, true, {}, 20000, drift});
        rows.push_back({program, {"--fault", "readback:31=0"}, false});
        rows.push_back({program, {"--fault", "readback:6=0x55"}, false});
    }
    rows.push_back({"send_poll", {"--peer", "none"}});
    rows.push_back({"send_poll", {"--peer", "ack", "--fault", "readback:2=0x00"}});
    rows.push_back({"recv_irq", {"--cpu", "33"}, false});
    rows.push_back({"recv_irq", {"--key-at", "0x-FFFFFFFFFFFFF000"}, false});
    rows.push_back({"recv_irq", {"--peer", "none", "--time-limit", "300"}});
    // leds in turn.
    rows.push_back({"leds", {"--key-at", "2800"}});
    // Receivers: replayed traffic, a quiet bus, the filter.
    for (const char* program : {"recv_irq", "recv_poll"}) {
        rows.push_back({program, {"--peer", "none", "--key-at", "3000"}, true, kMixedTraffic});
    }
    for (const char* program : {"recv_irq", "recv_poll", "recv_filter"}) {
        rows.push_back({program, {"--peer", "none", "--key-at", "700"}});
    }
    rows.push_back({"recv_filter", {"--peer", "none", "--key-at", "1000"}, true, kFilterTraffic});
    // transceive: a burst replayed, and alone until its TX ring is full.
    // The replaying node's frames come at fixed times; the test frames drift
    // against them by up to 35386 us after 3.5 s.
    rows.push_back({"transceive", {"--peer", "none", "--key-at", "3500"}, true, Burst(), 20000, 35386});
    rows.push_back({"transceive", {"--peer", "none"}, true, {}, 200000});
    // Senders: acknowledged until a key, and send_irq alone until its TX
    // ring is full (500 s of board time).
    for (const char* program : {"send_poll", "send_irq"}) {
        rows.push_back({program, {"--peer", "ack", "--key-at", "2500"}});
    }
    rows.push_back({"send_irq", {"--peer", "none"}, true, {}, 600000});
    return rows;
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
    run.frames = Lines(testutil::ReadFile(record));
    std::remove(record.c_str());
    std::remove(replay.c_str());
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

void ExpectSameUpToTime(const std::string& what, const Timed& emulated, const Timed& host, long long boundUs)
{
    EXPECT_EQ(emulated.shape, host.shape) << what;
    ASSERT_EQ(emulated.us.size(), host.us.size()) << what;
    for (size_t i = 0; i < host.us.size(); ++i) {
        EXPECT_LE(std::llabs(emulated.us[i] - host.us[i]), boundUs) << what << " time #" << i;
    }
}

// The LED reports of a run, those before `cutUs` of board time if it is set.
std::string LedLines(const std::string& err, long long cutUs)
{
    std::string leds;
    for (const std::string& line : Lines(err)) {
        if (line.rfind("leds ", 0) == 0 && (cutUs == 0 || std::atoll(line.c_str() + 5) / 1000 < cutUs)) {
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
    EXPECT_EQ(host.result.out.find("Press any key") != std::string::npos, s.prompts) << host.result.out;

    const std::regex stamp(R"((\d+)s-(\d+)us)");
    ExpectSameUpToTime("console", Extract(emulated.result.out, stamp, FrameStampUs),
                       Extract(host.result.out, stamp, FrameStampUs), s.timeBoundUs);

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
                EXPECT_LE(std::llabs(eUs[i] - hUs[i]), s.interleaveBoundUs) << (own ? "own" : "peer") << " frame #" << i;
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
        auto emulatedStates = Lines(emulatedLeds.shape);
        auto hostStates = Lines(hostLeds.shape);
        std::sort(emulatedStates.begin(), emulatedStates.end());
        for (unsigned k = 0; k < s.fewerOwnFrames; ++k) {
            // The flash of a sent frame: LED 2 lit, then dark again.
            for (const char* state : {"#: LED1 on, LED2 on, LED3 off", "#: LED1 on, LED2 off, LED3 off"}) {
                const auto it = std::find(hostStates.begin(), hostStates.end(), state);
                ASSERT_NE(it, hostStates.end()) << state;
                hostStates.erase(it);
            }
        }
        std::sort(hostStates.begin(), hostStates.end());
        EXPECT_EQ(emulatedStates, hostStates);
    } else {
        ExpectSameUpToTime("leds", emulatedLeds, hostLeds, s.timeBoundUs);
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
