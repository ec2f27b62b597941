// cck_bench: the speed of the virtual board, as ratios measured in one run.
//
//   cck_bench [--runs N] [--baseline BUILD_DIR] [--python PATH] [--cpu N|none]
//
// Every row runs whole board programs (median of N runs of host wall time).
// The frame rows are set beside python-can's virtual bus, measured in the
// same rounds in two ways: its bare send and receive loop, and replaying the
// same log as the saturated rows. With --baseline the same rows run on a
// second build as well, interleaved, and the table shows this build's speed
// over the baseline's (a row whose program the baseline does not have is run
// on this build only). Every ratio is the median of the ratios of single
// rounds, whose runs follow each other, so that a slow spell of the machine
// falls on both sides of a ratio alike. All runs share one processor (the
// last this process may use, or --cpu N; --cpu none leaves them free), so
// that no run is moved between processors as it goes.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_timer.h"
#include "sim_core/number.h"
#include "sim_core/scheduler.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/frame_bits.h"

namespace {

using simcore::kNanosPerMilli;
using simcore::kNanosPerSecond;
using simcore::Nanos;

constexpr std::uint32_t kSaturatedBitRate = 1000000;
constexpr std::uint32_t kSlowBitRate = 125000;
constexpr unsigned kSaturatedFrames = 80000;
constexpr unsigned kPythonLoopFrames = 20000;
constexpr Nanos kIdleBoardTime = 600 * kNanosPerSecond;
constexpr Nanos kRealtimeWait = 3 * kNanosPerSecond;
// send_irq's status when its TX ring is full: how its unacknowledged run ends.
constexpr int kSendFailedStatus = 4;
constexpr Nanos kReplayFirstAt = 100 * kNanosPerMilli;  // where the board's replay puts the first frame

double Seconds(Nanos n)
{
    return static_cast<double>(n) / static_cast<double>(kNanosPerSecond);
}

std::string MsArg(Nanos n)
{
    return std::to_string(n / kNanosPerMilli);
}

// The saturated log: extended 8-byte frames, all with one timestamp, so that
// the replay sends them back to back. Returns the board time by which the
// last one has ended, at each of the bit rates.
std::vector<Nanos> WriteSaturatedLog(const std::string& path, const std::vector<std::uint32_t>& bitRates)
{
    simcore::Scheduler scheduler;
    std::vector<std::unique_ptr<vbus::Bus>> buses;
    for (std::uint32_t rate : bitRates) {
        buses.push_back(std::make_unique<vbus::Bus>(scheduler, rate));
    }
    std::ofstream out(path);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<Nanos> ends(bitRates.size(), kReplayFirstAt);
    for (unsigned i = 0; i < kSaturatedFrames; ++i) {
        vbus::Frame f;
        f.extended = true;
        f.id = static_cast<std::uint32_t>(next() & 0x1FFFFFFF);
        f.dlc = 8;
        std::uint64_t bytes = next();
        for (std::size_t b = 0; b < f.data.size(); ++b) {
            f.data[b] = static_cast<std::uint8_t>(bytes >> (8 * b));
        }
        out << vbus::FormatCandumpLine(1700000000 * kNanosPerSecond, "can0", f) << '\n';
        const std::uint64_t bits = vbus::BuildFrameBits(f).totalBits;
        for (std::size_t b = 0; b < buses.size(); ++b) {
            ends[b] += buses[b]->BitsToNanos(bits);
        }
    }
    return ends;
}

struct Row {
    std::string name;
    std::vector<std::string> args;  // program path relative to the build, then its options
    Nanos boardTime = 0;            // 0: the program ends by itself
    unsigned frames = 0;            // frames it handles, for frames per host second
    bool realtime = false;          // show the CPU share instead of the speed
    std::function<bool(const bench::RunCost&)> check;
};

struct Measured {
    double wall = 0;  // median host seconds
    double cpu = 0;   // median CPU seconds
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median of the rounds' own ratios of what `ratio` takes from round r.
double PairedMedian(std::size_t rounds, const std::function<double(std::size_t)>& ratio)
{
    std::vector<double> v;
    for (std::size_t r = 0; r < rounds; ++r) {
        v.push_back(ratio(r));
    }
    return Median(v);
}

// python-can's virtual bus: the frames per host second of one run, or none
// when python-can is missing or the run lost a frame.
std::optional<double> PythonCanRate(const std::vector<std::string>& command, unsigned frames)
{
    const bench::RunCost c = bench::TimeRun(command);
    const std::string count = "frames=" + std::to_string(frames) + " ";
    const std::string key = "frames_per_second=";
    const auto at = c.output.find(key);
    if (c.exitStatus != 0 || c.output.compare(0, count.size(), count) != 0 || at == std::string::npos) {
        return std::nullopt;
    }
    return std::stod(c.output.substr(at + key.size()));
}

// Keeps this process and the runs it starts on one processor: `cpu`, or the
// last of those it may use. Returns the processor, or none if it cannot.
std::optional<int> PinToProcessor(std::optional<int> cpu)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::nullopt;
    }
    if (!cpu) {
        for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
            if (CPU_ISSET(c, &allowed)) {
                cpu = c;
                break;
            }
        }
    }
    if (!cpu || *cpu < 0 || *cpu >= CPU_SETSIZE) {
        return std::nullopt;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        return std::nullopt;
    }
    return cpu;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t CountLines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned runs = 5;
    std::string baseline;
    std::string python = "/usr/bin/python3";
    bool pin = true;
    std::optional<int> processor;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            auto n = simcore::ParseNumber(argv[++i], simcore::NumberForm::Decimal, 1, 101);
            if (!n) {
                std::cerr << "cck_bench: --runs: " << n.why() << '\n';
                return 2;
            }
            runs = static_cast<unsigned>(*n);
        } else if (a == "--baseline" && i + 1 < argc) {
            baseline = argv[++i];
        } else if (a == "--python" && i + 1 < argc) {
            python = argv[++i];
        } else if (a == "--cpu" && i + 1 < argc) {
            const std::string value = argv[++i];
            if (value == "none") {
                pin = false;
                continue;
            }
            auto n = simcore::ParseNumber(value, simcore::NumberForm::Decimal, 0, CPU_SETSIZE - 1);
            if (!n) {
                std::cerr << "cck_bench: --cpu: " << n.why() << '\n';
                return 2;
            }
            processor = static_cast<int>(*n);
        } else {
            std::cerr << "usage: cck_bench [--runs N] [--baseline BUILD_DIR] [--python PATH] [--cpu N|none]\n";
            return 2;
        }
    }

    const std::string log = "/tmp/cck_bench_saturated.log";
    const std::vector<Nanos> saturatedEnds = WriteSaturatedLog(log, {kSaturatedBitRate, kSlowBitRate});
    const Nanos saturatedKey = (saturatedEnds[0] / kNanosPerMilli + 1) * kNanosPerMilli;
    const Nanos slowKey = (saturatedEnds[1] / kNanosPerMilli + 1) * kNanosPerMilli;
    const std::string frameCount = "frames=" + std::to_string(kSaturatedFrames) + "\n\r";

    std::vector<Row> rows = {
        {"saturated 1 Mbit/s, RX ring, no printing",
         {"bench/bench_rx_ring_count", "--clock", "virtual", "--bitrate", "1000000", "--peer", "none", "--replay", log,
          "--key-at", MsArg(saturatedKey)},
         saturatedKey,
         kSaturatedFrames,
         false,
         [frameCount](const bench::RunCost& c) { return c.exitStatus == 0 && EndsWith(c.output, frameCount); }},
        {"saturated 1 Mbit/s, recv_irq's console line",
         {"bench/bench_recv_irq_1m", "--clock", "virtual", "--bitrate", "1000000", "--peer", "none", "--replay", log,
          "--key-at", MsArg(saturatedKey)},
         saturatedKey,
         kSaturatedFrames,
         false,
         [](const bench::RunCost& c) { return c.exitStatus == 0 && CountLines(c.output) == kSaturatedFrames + 2; }},
        // The same log on the slow bus: board time per host time, no python-can ratio.
        {"saturated 125 kbit/s, RX ring, no printing",
         {"bench/bench_rx_ring_count_125k", "--clock", "virtual", "--bitrate", std::to_string(kSlowBitRate), "--peer",
          "none", "--replay", log, "--key-at", MsArg(slowKey)},
         slowKey,
         0,
         false,
         [frameCount](const bench::RunCost& c) { return c.exitStatus == 0 && EndsWith(c.output, frameCount); }},
        {"recv_irq --peer none, idle",
         {"demos/recv_irq/recv_irq", "--clock", "virtual", "--peer", "none", "--key-at", MsArg(kIdleBoardTime)},
         kIdleBoardTime,
         0,
         false,
         [](const bench::RunCost& c) { return c.exitStatus == 0; }},
        {"send_irq --peer none (about 500 s)",
         {"demos/send_irq/send_irq", "--clock", "virtual", "--peer", "none"},
         0,
         0,
         false,
         [](const bench::RunCost& c) { return c.exitStatus == kSendFailedStatus; }},
    };
    for (const char* program : {"recv_irq", "recv_poll", "leds"}) {
        rows.push_back(
            {std::string("realtime idle ") + program,
             {std::string("demos/") + program + "/" + program, "--peer", "none", "--key-at", MsArg(kRealtimeWait)},
             kRealtimeWait,
             0,
             true,
             [](const bench::RunCost& c) { return c.exitStatus == 0; }});
    }

    std::vector<std::string> builds = {BENCH_BUILD_DIR};
    if (!baseline.empty()) {
        builds.push_back(baseline);
    }
    std::string where = "on any processor";
    if (pin) {
        const std::optional<int> pinned = PinToProcessor(processor);
        if (!pinned) {
            std::cerr << "cck_bench: cannot keep the runs on one processor" << (processor ? " (--cpu)" : "") << '\n';
            return 2;
        }
        where = "on processor " + std::to_string(*pinned);
    }
    std::printf("%u runs per row (median of host wall time), %s%s\n", runs, where.c_str(),
                baseline.empty() ? "" : (", baseline " + baseline).c_str());

    // python-can's two yardsticks: its bare send and receive loop, and the
    // saturated row's own job (the same log read and every frame sent and
    // received).
    struct Yardstick {
        std::vector<std::string> command;
        unsigned frames;
        std::vector<double> rates;
        bool available = true;
    };
    Yardstick pyLoop{{python, BENCH_SOURCE_DIR "/python_can_virtual.py", "loop", std::to_string(kPythonLoopFrames)},
                     kPythonLoopFrames,
                     {}};
    Yardstick pyReplay{{python, BENCH_SOURCE_DIR "/python_can_virtual.py", "replay", log}, kSaturatedFrames, {}};

    // Rounds: each runs every row once on every build, and python-can once in
    // each way, so that a slow spell of the machine falls on all of them alike.
    std::vector<std::vector<std::vector<double>>> wall(rows.size(), std::vector<std::vector<double>>(builds.size()));
    std::vector<std::vector<std::vector<double>>> cpu = wall;
    bool allGood = true;
    for (unsigned r = 0; r < runs; ++r) {
        for (Yardstick* y : {&pyLoop, &pyReplay}) {
            if (!y->available) {
                continue;
            }
            if (const std::optional<double> rate = PythonCanRate(y->command, y->frames)) {
                y->rates.push_back(*rate);
            } else {
                y->available = false;
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            for (std::size_t b = 0; b < builds.size(); ++b) {
                std::vector<std::string> command = row.args;
                command[0] = builds[b] + "/" + command[0];
                if (b > 0 && access(command[0].c_str(), X_OK) != 0) {
                    continue;  // a baseline from before the row's program
                }
                bench::RunCost c = bench::TimeRun(command);
                if (!row.check(c)) {
                    std::fprintf(stderr, "cck_bench: %s: unexpected end (status %d) in %s\n", row.name.c_str(),
                                 c.exitStatus, builds[b].c_str());
                    allGood = false;
                }
                wall[i][b].push_back(Seconds(c.wall));
                cpu[i][b].push_back(Seconds(c.cpu));
            }
        }
    }

    std::optional<double> loopRate;
    std::optional<double> replayRate;
    if (pyLoop.available && pyReplay.available) {
        loopRate = Median(pyLoop.rates);
        replayRate = Median(pyReplay.rates);
        std::printf("python-can virtual bus: %.0f frames per host second (bare loop), %.0f (replaying the log)\n",
                    *loopRate, *replayRate);
    } else {
        std::printf("python-can virtual bus: not available (%s -c 'import can' fails, or a run lost a frame)\n",
                    python.c_str());
    }
    std::printf("\n%-44s %10s %10s %14s %12s %10s %10s%s\n", "run", "board s", "host s", "board-s/host-s", "frames/s",
                "vs loop", "vs replay", baseline.empty() ? "" : "  vs baseline");

    // A frame row of build b against python-can, round by round.
    auto VsPython = [&](std::size_t i, std::size_t b, const std::vector<double>& rates) {
        const std::vector<double>& walls = wall[i][b];
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1fx",
                      PairedMedian(runs, [&](std::size_t r) { return rows[i].frames / walls[r] / rates[r]; }));
        return std::string(buf);
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const double w = Median(wall[i][0]);
        const double cpuShare = Median(cpu[i][0]) / w;
        std::string board = row.boardTime ? std::to_string(Seconds(row.boardTime)).substr(0, 7) : "-";
        std::string speed = "-";
        std::string frames = "-";
        std::string vsLoop = "-";
        std::string vsReplay = "-";
        if (row.realtime) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "CPU %.2f %%", 100.0 * cpuShare);
            speed = buf;
        } else if (row.boardTime) {
            speed = std::to_string(static_cast<long>(Seconds(row.boardTime) / w));
        }
        if (row.frames) {
            frames = std::to_string(static_cast<long>(row.frames / w));
            if (loopRate && replayRate) {
                vsLoop = VsPython(i, 0, pyLoop.rates);
                vsReplay = VsPython(i, 0, pyReplay.rates);
            }
        }
        std::printf("%-44s %10s %10.3f %14s %12s %10s %10s", row.name.c_str(), board.c_str(), w, speed.c_str(),
                    frames.c_str(), vsLoop.c_str(), vsReplay.c_str());
        if (builds.size() > 1 && wall[i][1].empty()) {
            std::printf("  -");
        } else if (builds.size() > 1) {
            if (row.realtime) {
                std::printf("  CPU %.2fx less", PairedMedian(runs, [&](std::size_t r) {
                                return (cpu[i][1][r] / wall[i][1][r]) / (cpu[i][0][r] / wall[i][0][r]);
                            }));
            } else {
                std::printf("  %.1fx faster",
                            PairedMedian(runs, [&](std::size_t r) { return wall[i][1][r] / wall[i][0][r]; }));
            }
        }
        std::printf("\n");
    }
    // The baseline's own frame rows against python-can in the same rounds.
    if (builds.size() > 1 && loopRate && replayRate) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].frames && !wall[i][1].empty()) {
                std::printf("baseline: %-34s %12ld frames/s, %s python-can's loop, %s its replay\n",
                            rows[i].name.c_str(), static_cast<long>(rows[i].frames / Median(wall[i][1])),
                            VsPython(i, 1, pyLoop.rates).c_str(), VsPython(i, 1, pyReplay.rates).c_str());
            }
        }
    }
    return allGood ? 0 : 1;
}
