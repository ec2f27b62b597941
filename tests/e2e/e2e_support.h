// Helpers for running the demonstration programs on the virtual board and
// reading what they leave behind (console bytes, I/O trace, bus recording,
// LED reports).
#pragma once

#include <unistd.h>

#include <fcntl.h>  // open(), used by run_program.h

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/io_trace.h"
#include "test_support/run_program.h"

namespace e2e {

constexpr std::uint64_t kNsPerUs = 1000;
constexpr std::uint64_t kNsPerMs = 1000 * kNsPerUs;
constexpr std::uint64_t kNsPerS = 1000 * kNsPerMs;
// Recordings on the virtual clock count board time from 2000-01-01T00:00:00Z.
constexpr std::uint64_t kVirtualRecordingEpochS = 946684800;

// Exit statuses: the programs' own, and the board's.
constexpr int kExitKey = 0;
constexpr int kExitOptions = 2;
constexpr int kExitConfigFailed = 3;
constexpr int kExitTxFailed = 4;
constexpr int kExitTimeLimit = 124;

// Texts the programs print.
inline const std::string kPressKey = "Press any key to exit the program.\n\r";
inline const std::string kExit = "Exit this program!\n";
inline const std::string kIncomplete = "Transmission is incomplete!\n";
inline const std::string kDetectStart = "Start to detect CAN bus baudrate\r\n";
inline const std::string kDetectTimeout = "Timeout, CAN Baudrate Not Find, use default setting.\r\n";

// Runs a program on the virtual clock with a time-limit guard; the caller's
// options come after the defaults.
inline testutil::ProgramResult RunBoard(const std::string& program, std::vector<std::string> args,
                                        unsigned timeLimitMs = 20000)
{
    std::vector<std::string> all = {"--clock", "virtual", "--time-limit", std::to_string(timeLimitMs)};
    all.insert(all.end(), args.begin(), args.end());
    return testutil::RunProgram(program, all);
}

// A file in the test's temporary directory, removed when the test ends.
class TempFile {
public:
    explicit TempFile(const std::string& name)
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = info ? std::string(info->test_suite_name()) + "_" + info->name() : "e2e";
        for (char& c : test) {
            if (c == '/') {
                c = '_';
            }
        }
        // The process id keeps runs of the same test in other build trees apart.
        path_ = ::testing::TempDir() + "e2e_" + std::to_string(getpid()) + "_" + test + "_" + name;
        std::remove(path_.c_str());
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& Path() const { return path_; }
    void Write(const std::string& text) const
    {
        std::ofstream out(path_, std::ios::binary);
        out << text;
    }
    std::string Read() const { return testutil::ReadFile(path_); }

private:
    std::string path_;
};

// A candump log from (seconds, frame) pairs, e.g. {0.010, "123#R4"}.
struct LogFrame {
    double seconds;
    std::string frame;
};

inline std::string CandumpLog(const std::vector<LogFrame>& frames)
{
    std::string log;
    for (const LogFrame& f : frames) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "(%.6f) can0 ", 1700000000.0 + f.seconds);
        log += stamp + f.frame + "\n";
    }
    return log;
}

// One line of an I/O trace: "<ns> R8 0002 0C".
struct TraceAccess {
    std::uint64_t ns = 0;
    std::string kind;
    unsigned port = 0;
    unsigned value = 0;
};

inline std::vector<TraceAccess> ReadTrace(const std::string& path)
{
    std::vector<TraceAccess> accesses;
    for (const iotrace::TimedAccess& t : iotrace::ReadTimedTrace(path)) {
        accesses.push_back({t.when, t.access.kind, t.access.port, t.access.value});
    }
    return accesses;
}

inline std::vector<TraceAccess> Select(const std::vector<TraceAccess>& trace, const std::string& kind, unsigned port)
{
    std::vector<TraceAccess> out;
    for (const TraceAccess& a : trace) {
        if (a.kind == kind && a.port == port) {
            out.push_back(a);
        }
    }
    return out;
}

inline std::vector<TraceAccess> Select(const std::vector<TraceAccess>& trace, const std::string& kind, unsigned port,
                                       unsigned value)
{
    std::vector<TraceAccess> out;
    for (const TraceAccess& a : Select(trace, kind, port)) {
        if (a.value == value) {
            out.push_back(a);
        }
    }
    return out;
}

// Ports and values the programs' traces are searched for.
constexpr unsigned kPortMode = 0x00;
constexpr unsigned kPortCommand = 0x01;
constexpr unsigned kPortBtr0 = 0x06;
constexpr unsigned kPortBtr1 = 0x07;
constexpr unsigned kPortClockDivider = 0x1F;
constexpr unsigned kPortTimer2Count = 0xFF60;
constexpr unsigned kPortPioData = 0xFF74;
constexpr unsigned kCmdTransmit = 0x01;
constexpr unsigned kModeReset = 0x01;
constexpr unsigned kModeListenOnly = 0x02;
constexpr unsigned kTimer2CountsPerUs = 10;  // 40 MHz board, clock selection 0

// A receive timestamp as the driver forms it from a timer-2 read in the trace:
// the millisecond counter (0 at board time 0, one tick per ms) and the count.
struct Stamp {
    std::uint32_t seconds;
    std::uint32_t microseconds;
};

inline Stamp StampOf(const TraceAccess& timerRead)
{
    std::uint64_t ms = timerRead.ns / kNsPerMs;
    return {static_cast<std::uint32_t>(ms / 1000),
            static_cast<std::uint32_t>((ms % 1000) * 1000 + (timerRead.value / kTimer2CountsPerUs) % 1000)};
}

inline std::uint64_t StampNs(const Stamp& s)
{
    return s.seconds * kNsPerS + s.microseconds * kNsPerUs;
}

// The line a program prints for one received frame.
struct Received {
    unsigned mode;
    std::uint32_t id;
    unsigned rtr;
    unsigned len;
    std::vector<unsigned> data;  // the bytes the line shows
};

inline std::string FrameLine(std::uint32_t counter, const Stamp& stamp, const Received& f)
{
    char head[160];
    std::snprintf(head, sizeof head, "%u(%us-%uus):Mode=%u,ID=%x,RTR=%u,Len=%u", counter, stamp.seconds,
                  stamp.microseconds, f.mode, f.id, f.rtr, f.len);
    std::string line = head;
    if (!f.data.empty()) {
        line += ",Data=";
        for (unsigned b : f.data) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "%x,", b);
            line += byte;
        }
    }
    return line + "\n\r";
}

// One frame of a recorded candump log: bus time and the frame text.
struct RecordedFrame {
    std::uint64_t ns;
    std::string frame;
};

// A --record log of a virtual-clock run, its times as board time.
inline std::vector<RecordedFrame> ReadRecord(const std::string& path)
{
    std::vector<RecordedFrame> frames;
    std::istringstream in(testutil::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        auto open = line.find('(');
        auto dot = line.find('.', open);
        auto close = line.find(')', dot);
        std::uint64_t sec = std::stoull(line.substr(open + 1, dot - open - 1));
        EXPECT_GE(sec, kVirtualRecordingEpochS) << line;
        sec -= kVirtualRecordingEpochS;
        std::uint64_t usec = std::stoull(line.substr(dot + 1, close - dot - 1));
        std::string rest = line.substr(close + 1);
        std::istringstream fields(rest);
        std::string iface;
        std::string frame;
        fields >> iface >> frame;
        frames.push_back({sec * kNsPerS + usec * kNsPerUs, frame});
    }
    return frames;
}

// LED changes as the board reports them with --leds.
struct LedState {
    std::uint64_t ns;
    bool led[3];
    bool operator==(const LedState& o) const { return led[0] == o.led[0] && led[1] == o.led[1] && led[2] == o.led[2]; }
};

// The LED states a port trace shows, one after each 16-bit write of the PIO
// mode, direction or data register (mode and direction 0 at reset, the data
// latch high, so pins made outputs start dark). An LED is lit
// while its pin is an output (mode 1, direction 0) driven low.
inline std::vector<LedState> LedsFromTrace(const std::vector<TraceAccess>& trace)
{
    constexpr unsigned kPortPioMode = 0xFF70;
    constexpr unsigned kPortPioDirection = 0xFF72;
    constexpr unsigned kLedPins[3] = {0x0010, 0x4000, 0x0002};  // pins 4, 14, 1
    unsigned mode = 0;
    unsigned direction = 0;
    unsigned data = 0xFFFF;
    std::vector<LedState> states;
    for (const TraceAccess& a : trace) {
        if (a.kind != "W16") {
            continue;
        }
        if (a.port == kPortPioMode) {
            mode = a.value;
        } else if (a.port == kPortPioDirection) {
            direction = a.value;
        } else if (a.port == kPortPioData) {
            data = a.value;
        } else {
            continue;
        }
        LedState s{a.ns, {}};
        for (int i = 0; i < 3; ++i) {
            const unsigned pin = kLedPins[i];
            s.led[i] = (mode & pin) != 0 && (direction & pin) == 0 && (data & pin) == 0;
        }
        states.push_back(s);
    }
    return states;
}

inline std::vector<LedState> ReadLedReports(const std::string& err)
{
    std::vector<LedState> states;
    for (const std::string& line : testutil::Lines(err)) {
        unsigned long long ns = 0;
        char a[4] = {};
        char b[4] = {};
        char c[4] = {};
        if (std::sscanf(line.c_str(), "leds %llu ns: LED1 %3[onf], LED2 %3[onf], LED3 %3[onf]", &ns, a, b, c) == 4) {
            states.push_back({ns, {std::string(a) == "on", std::string(b) == "on", std::string(c) == "on"}});
        }
    }
    return states;
}

// The states that last at least `minNs` (the passing states between two LED
// switches of one step are dropped); the last state always counts.
inline std::vector<LedState> Settled(const std::vector<LedState>& states, std::uint64_t minNs)
{
    std::vector<LedState> out;
    for (std::size_t i = 0; i < states.size(); ++i) {
        bool last = i + 1 == states.size();
        if (last || states[i + 1].ns - states[i].ns >= minNs) {
            out.push_back(states[i]);
        }
    }
    return out;
}

inline std::string ProgramPath(const char* path)
{
    return path;
}

}  // namespace e2e
