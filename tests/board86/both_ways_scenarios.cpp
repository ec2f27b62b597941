// The runs the both-ways comparison makes: each program with the options,
// replayed logs and bounds of its end-to-end runs on the virtual clock.
#include "both_ways_scenarios.h"

#include <cstdio>

namespace bothways {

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
    {0.000, "12345678#1205"}, {0.010, "123#R4"},         {0.020, "12345675#0A"}, {0.030, "123#1122334455667788_C"},
    {0.040, "7FF#"},          {0.050, "1ABCDEF0#R"},     {0.060, "000#00"},      {0.070, "1FFFFFFF#FFEE0D0C0B0A0908"},
    {0.080, "12345677#R8"},   {2.500, "456#0102030405"},
};

// recv_filter's replay: frames inside and outside its acceptance filter.
const std::vector<LogLine> kFilterTraffic = {
    {0.000, "12345674#01"},   {0.010, "12345678#1223344556677889"},
    {0.020, "12345675#0203"}, {0.030, "678#1223344556677889"},
    {0.040, "12345676#R2"},   {0.050, "12345673#05"},
    {0.060, "12345677#06"},   {0.070, "1234567C#07"},
    {0.080, "02345675#08"},   {0.090, "123#09"},
    {0.100, "12345676#0708"}, {0.110, "1A345675#0A"},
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

const char* const kAllDemos[] = {"autobaud", "transceive",  "send_irq",  "send_poll",
                                 "recv_irq", "recv_filter", "recv_poll", "leds"};
// The programs that darken the LEDs and then configure the controller with
// the read-back checks (autobaud searches first, leds is apart).
const char* const kConfiguringDemos[] = {"transceive", "send_irq", "send_poll", "recv_irq", "recv_filter", "recv_poll"};
// Faults of the configuration's read-back.
const char* const kConfigurationFaults[] = {
    "readback:0=0x00", "readback:0=0x01",  "readback:31=0x00", "readback:4=0x40",
    "readback:8=0x00", "readback:15=0x01", "readback:18=0x55", "readback:20=0x55",
    "readback:6=0x55", "readback:7=0x00",  "no-controller",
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
        {"transceive", {"--key-at", "3000"}, true, {}, 20000, kInterleaveBoundUs, kTimeBoundUs, 0, 2800000},
        {"leds", {"--key-at", "3000"}},
        {"autobaud", {"--key-at", "3000"}, true, {}, 20000, kInterleaveBoundUs, kTimeBoundUs, 0, 2800000},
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
    for (const BusyBus& b : {BusyBus{"1000000", "3000", 26365, kTimeBoundUs, 0, 2800000},
                             BusyBus{"250000", "4000", 24966, kTimeBoundUs, 0, 3800000},
                             BusyBus{"125000", "5050", 32736, kTimeBoundUs, 0, 4850000},
                             BusyBus{"50000", "7000", 33896, kTimeBoundUs, 0, 6800000},
                             BusyBus{"10000", "10050", 58320, kTimeBoundUs, 0, 9850000},
                             BusyBus{"5000", "14050", 105375, 26722, 0, 13850000}}) {
        rows.push_back({"autobaud",
                        {"--peer", "traffic", "--bitrate", b.rate, "--key-at", b.keyAt},
                        true,
                        {},
                        60000,
                        b.framesUs,
                        b.consoleUs,
                        b.fewerOwn,
                        b.cutUs});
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
        // drift by up to 44896 us and 57943 us after 7 s.
        const std::string name = program;
        const long long drift = name == "autobaud" ? 44896 : name == "transceive" ? 57943 : 0;
        rows.push_back({program,
                        {"--peer", "traffic", "--key-at", "7000"},
                        true,
                        {},
                        20000,
                        drift,
                        kTimeBoundUs,
                        0,
                        drift != 0 ? 6800000 : 0});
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
    // against them by up to 70290 us after 3.5 s.
    rows.push_back(
        {"transceive", {"--peer", "none", "--key-at", "3500"}, true, Burst(), 20000, 70290, kTimeBoundUs, 0, 3300000});
    rows.push_back({"transceive", {"--peer", "none"}, true, {}, 200000});
    // Senders: acknowledged until a key, and send_irq alone until its TX
    // ring is full (500 s of board time).
    for (const char* program : {"send_poll", "send_irq"}) {
        rows.push_back({program, {"--peer", "ack", "--key-at", "2500"}});
    }
    rows.push_back({"send_irq", {"--peer", "none"}, true, {}, 600000});
    return rows;
}

}  // namespace bothways
