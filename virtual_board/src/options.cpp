#include "virtual_board/options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace vboard {

namespace {

struct OptionInfo {
    const char* name;
    const char* argument;  // nullptr: a flag
    const char* help;
};

constexpr OptionInfo kOptions[] = {
    {"--clock", "virtual|realtime", "board clock: virtual time, or the host's clock (default realtime)"},
    {"--cpu", "40|80|20", "processor profile in MHz (default 40; 20 is the 20.2752 MHz module)"},
    {"--id-byte", "N", "module identification byte at F000:0015 (default: the profile's own)"},
    {"--tick-start", "N", "start value of the millisecond counter (default 0)"},
    {"--key-at", "MS", "a key press at this board time in milliseconds (may repeat)"},
    {"--time-limit", "MS", "end the program with exit status 124 once board time passes MS"},
    {"--trace-io", "FILE", "write every port access to FILE: time in ns, R8/W8/R16/W16, port, value"},
    {"--bitrate", "BPS", "bit rate of the bus (default 125000)"},
    {"--peer", "none|ack|traffic", "other nodes on the bus (default traffic)"},
    {"--replay", "FILE", "send the frames of a candump log, the first at 100 ms of board time"},
    {"--replay-channel", "NAME", "replay only the frames of that interface of the log (default: every one)"},
    {"--record", "FILE", "write every frame on the bus to FILE as a candump log"},
    {"--pcap", "FILE", "write every frame on the bus to FILE as a pcap capture"},
    {"--error-frames", nullptr, "write the bus's errors into --record and --pcap as SocketCAN error frames"},
    {"--fault", "KIND", "no-controller, or readback:PORT=VALUE (may repeat)"},
    {"--leds", nullptr, "report every change of the three LEDs on standard error"},
    {"--bus", "HOST:PORT", "join the bus of a bus server instead of the board's own bus"},
    {"--help", nullptr, "list the board options and exit"},
};

const OptionInfo* FindOption(const std::string& name)
{
    for (const OptionInfo& info : kOptions) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// An unsigned number in decimal or, with 0x, hexadecimal.
std::optional<unsigned long long> ParseNumber(const std::string& text)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return std::nullopt;
    }
    int base = 10;
    std::string digits = text;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(digits.c_str(), &end, base);
    if (errno != 0 || end == digits.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned long long> ParseRanged(const std::string& text, unsigned long long low,
                                              unsigned long long high)
{
    auto value = ParseNumber(text);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string BoardOptionsHelp(const std::string& program)
{
    std::string text = "usage: " + program + " [board options]\n";
    for (const OptionInfo& info : kOptions) {
        std::string left = std::string("  ") + info.name + (info.argument ? std::string(" ") + info.argument : "");
        if (left.size() < 28) {
            left.resize(28, ' ');
        } else {
            left += ' ';
        }
        text += left + info.help + "\n";
    }
    return text;
}

OptionsOutcome ParseBoardOptions(const std::vector<std::string>& args)
{
    OptionsOutcome outcome;
    BoardConfig config;
    auto fail = [&outcome](const std::string& message) {
        outcome.error = message;
        return outcome;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionInfo* info = FindOption(name);
        if (!info) {
            return fail(name.rfind("--", 0) == 0 ? "unknown option " + name : "unexpected argument '" + name + "'");
        }
        if (!info->argument) {
            if (value) {
                return fail("option " + name + " takes no value");
            }
        } else if (!value) {
            if (i + 1 >= args.size()) {
                return fail("option " + name + " needs a value (" + info->argument + ")");
            }
            value = args[++i];
        }
        const std::string& v = value ? *value : std::string();
        auto bad = [&](const std::string& why) { return fail("bad value '" + v + "' for " + name + ": " + why); };

        if (name == "--help") {
            outcome.help = true;
        } else if (name == "--clock") {
            if (v == "virtual") {
                config.clock = ClockMode::Virtual;
            } else if (v == "realtime") {
                config.clock = ClockMode::Realtime;
            } else {
                return bad("expected virtual or realtime");
            }
        } else if (name == "--cpu") {
            if (v == "40") {
                config.cpu = CpuProfile::Mhz40;
            } else if (v == "80") {
                config.cpu = CpuProfile::Mhz80;
            } else if (v == "20") {
                config.cpu = CpuProfile::Mhz20;
            } else {
                return bad("expected 40, 80 or 20");
            }
        } else if (name == "--id-byte") {
            auto n = ParseRanged(v, 0, 0xFF);
            if (!n) {
                return bad("expected a byte, 0 to 255");
            }
            config.idByte = static_cast<std::uint8_t>(*n);
        } else if (name == "--tick-start") {
            auto n = ParseRanged(v, 0, 0xFFFFFFFFull);
            if (!n) {
                return bad("expected a 32-bit unsigned number");
            }
            config.tickStart = static_cast<std::uint32_t>(*n);
        } else if (name == "--key-at") {
            auto n = ParseRanged(v, 0, 1ull << 40);
            if (!n) {
                return bad("expected milliseconds");
            }
            config.keyAtMs.push_back(*n);
        } else if (name == "--time-limit") {
            auto n = ParseRanged(v, 0, 1ull << 40);
            if (!n) {
                return bad("expected milliseconds");
            }
            config.timeLimitMs = *n;
        } else if (name == "--trace-io") {
            if (v.empty()) {
                return bad("expected a file name");
            }
            config.traceIoPath = v;
        } else if (name == "--bitrate") {
            auto n = ParseRanged(v, 5000, 1000000);
            if (!n) {
                return bad("expected a bit rate from 5000 to 1000000");
            }
            config.bitRate = static_cast<std::uint32_t>(*n);
        } else if (name == "--peer") {
            if (v == "none") {
                config.peer = PeerKind::None;
            } else if (v == "ack") {
                config.peer = PeerKind::Ack;
            } else if (v == "traffic") {
                config.peer = PeerKind::Traffic;
            } else {
                return bad("expected none, ack or traffic");
            }
        } else if (name == "--replay" || name == "--record" || name == "--pcap") {
            if (v.empty()) {
                return bad("expected a file name");
            }
            (name == "--replay" ? config.replayPath : name == "--record" ? config.recordPath : config.pcapPath) = v;
        } else if (name == "--replay-channel") {
            if (v.empty()) {
                return bad("expected an interface name");
            }
            config.replayChannel = v;
        } else if (name == "--fault") {
            if (v == "no-controller") {
                config.noController = true;
            } else if (v.rfind("readback:", 0) == 0) {
                std::string rest = v.substr(9);
                auto eq = rest.find('=');
                if (eq == std::string::npos) {
                    return bad("expected readback:PORT=VALUE");
                }
                auto port = ParseRanged(rest.substr(0, eq), 0, 0x1F);
                auto byte = ParseRanged(rest.substr(eq + 1), 0, 0xFF);
                if (!port || !byte) {
                    return bad("expected readback:PORT=VALUE with a controller port 0 to 0x1F and a byte");
                }
                config.readbackFaults.push_back(
                    ReadbackFault{static_cast<std::uint8_t>(*port), static_cast<std::uint8_t>(*byte)});
            } else {
                return bad("expected no-controller or readback:PORT=VALUE");
            }
        } else if (name == "--error-frames") {
            config.errorFrames = true;
        } else if (name == "--leds") {
            config.reportLeds = true;
        } else if (name == "--bus") {
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || !ParseRanged(v.substr(colon + 1), 1, 65535)) {
                return bad("expected HOST:PORT");
            }
            config.busServer = v;
        }
    }
    outcome.config = config;
    return outcome;
}

}  // namespace vboard
