/*
 * Turns the board's command-line arguments into a configuration, or into one error message, and
 * prints the help from the same table that the parser looks names up in. Each argument is matched
 * against the table, which decides whether a value must follow; a chain of comparisons then checks
 * the value and stores it in a local configuration. That configuration reaches the caller only
 * once the whole line has passed, so a failed parse hands back an untouched one. User text goes
 * into messages through an escaping step, and the two capture files are compared by identity, not
 * by spelling.
 */
#include "virtual_board/options.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "sim_core/number.h"

namespace vboard {

namespace {

// One row feeds both the lookup and the help text. A new option needs a row here and a branch in
// ParseBoardOptions: with the row alone it is accepted and does nothing, with the branch alone it
// is refused as unknown.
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
    {"--controller", "standard|strict", "interrupt output of the CAN controller: standard, or strict (no release between queued messages)"},
    {"--error-frames", nullptr, "write the bus's errors into --record and --pcap as SocketCAN error frames"},
    {"--fault", "KIND", "no-controller, or readback:PORT=VALUE (may repeat)"},
    {"--leds", nullptr, "report every change of the three LEDs on standard error"},
    {"--bus", "HOST:PORT", "join the bus of a bus server instead of the board's own bus"},
    {"--help", nullptr, "list the board options and exit (also -h)"},
};

// Ranges of the numbers the options take.
constexpr std::uint64_t kMaxMilliseconds = 1ull << 40;  // about 35 years of board time
constexpr std::uint64_t kMinBitRate = 5000;
constexpr std::uint64_t kMaxBitRate = 1000000;
// Controller ports are numbered from 0, so this bound admits 32 of them.
constexpr std::uint64_t kLastControllerPort = 0x1F;
constexpr std::uint64_t kMaxTcpPort = 65535;

// Matches whole names only, with no abbreviations. The pointer leads into the constant table and
// stays valid for the program's life; nullptr means no such option.
const OptionInfo* FindOption(const std::string& name)
{
    const std::string longName = name == "-h" ? "--help" : name;
    for (const OptionInfo& info : kOptions) {
        if (longName == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// A value as it may be shown inside a one-line message: control characters,
// quotes and backslashes escaped, everything else as given.
std::string Shown(const std::string& text)
{
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string shown;
    for (char c : text) {
        // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, pass the
        // test for less than 0x20 and be escaped. As an unsigned value it is shown as given.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        case '\t':
            shown += "\\t";
            break;
        case '\\':
        case '\'':
            shown += '\\';
            shown += c;
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                // Two hex digits, high half first: an escape character, 0x1B, becomes \x1b and
                // cannot steer the terminal that shows the message.
                shown += "\\x";
                shown += kHexDigits[byte >> 4];
                shown += kHexDigits[byte & 0xF];
            } else {
                shown += c;
            }
        }
    }
    return shown;
}

// An option's number: decimal or 0x hexadecimal digits, within its range.
simcore::Parsed<std::uint64_t> OptionNumber(const std::string& text, std::uint64_t low, std::uint64_t high)
{
    return simcore::ParseNumber(text, simcore::NumberForm::DecimalOrHex, low, high);
}

// Where a file name leads: the file itself when it exists, else its directory
// resolved and its own name, so that two spellings of one path compare equal.
std::string FileKey(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // An inode number is unique only within its file system, so the device goes with it. stat
        // follows symbolic links, so a link and its target get the same key, as do two hard links.
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const auto slash = path.rfind('/');
    // Three cases: "a.log" lies in ".", "/a.log" in "/", and "logs/a.log" in "logs". Without the
    // middle one the directory of "/a.log" would be an empty string, which realpath refuses.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Given a null buffer, realpath allocates the result, which is released with free below. It
    // fails when the directory does not exist; the key is then the path as typed.
    char* resolved = realpath(dir.c_str(), nullptr);
    if (!resolved) {
        return "path " + path;
    }
    // With /tmp as the working directory, "a.log" and "./a.log" both give "path /tmp/a.log" before
    // the file exists.
    std::string key = "path " + std::string(resolved) + "/" + base;
    std::free(resolved);
    return key;
}

// Equal spellings settle it without touching the file system.
bool SameFile(const std::string& a, const std::string& b)
{
    return a == b || FileKey(a) == FileKey(b);
}

}  // namespace

std::string BoardOptionsHelp(const std::string& program)
{
    std::string text = "usage: " + program + " [board options]\n";
    for (const OptionInfo& info : kOptions) {
        std::string left = std::string("  ") + info.name + (info.argument ? std::string(" ") + info.argument : "");
        // Pads the left column to 28 characters. "  --controller standard|strict" has 30, so it
        // gets a single space instead and its help text starts further right.
        if (left.size() < 28) {
            left.resize(28, ' ');
        } else {
            left += ' ';
        }
        text += left + info.help + "\n";
    }
    return text;
}

// Stops at the first error. When an option is repeated the last value wins, except for --key-at
// and readback faults, which add to a list. --help does not end the loop, so a bad argument after
// it is still reported.
OptionsOutcome ParseBoardOptions(const std::vector<std::string>& args)
{
    OptionsOutcome outcome;
    BoardConfig config;
    // Sets the error in the outcome and returns a copy of it, so that a caller can write "return
    // fail(...)" in one step.
    auto fail = [&outcome](const std::string& message) {
        outcome.error = message;
        return outcome;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Splits at the first equals sign only: "--fault=readback:3=0x10" keeps "readback:3=0x10"
        // as its value. Arguments without two leading dashes are not split, so "-h=1" is looked up
        // whole and found unknown.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionInfo* info = FindOption(name);
        if (!info) {
            return fail(name.rfind("-", 0) == 0 ? "unknown option " + Shown(name)
                                                 : "unexpected argument '" + Shown(name) + "'");
        }
        if (!info->argument) {
            // Tests whether a value was given, not whether it has text: "--leds=" is refused too.
            if (value) {
                return fail("option " + Shown(name) + " takes no value");
            }
        } else if (!value) {
            if (i + 1 >= args.size()) {
                return fail("option " + name + " needs a value (" + info->argument + ")");
            }
            // The next argument is taken whatever it looks like, so "--record --leds" records to a
            // file named "--leds". Moving the index on keeps it from being read as an option as
            // well.
            value = args[++i];
        }
        // For a flag this is an empty string. Binding the temporary to a const reference keeps it
        // alive to the end of the pass, so the lambda below may capture it by reference.
        const std::string& v = value ? *value : std::string();
        auto bad = [&](const std::string& why) {
            return fail("bad value '" + Shown(v) + "' for " + name + ": " + why);
        };

        // FindOption translates "-h" only in its own copy of the name, so both spellings still
        // arrive here.
        if (name == "-h" || name == "--help") {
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
            auto n = OptionNumber(v, 0, 0xFF);
            if (!n) {
                return bad(n.why());
            }
            config.idByte = static_cast<std::uint8_t>(*n);
        } else if (name == "--tick-start") {
            auto n = OptionNumber(v, 0, 0xFFFFFFFFull);
            if (!n) {
                return bad(n.why());
            }
            config.tickStart = static_cast<std::uint32_t>(*n);
        } else if (name == "--key-at") {
            auto n = OptionNumber(v, 0, kMaxMilliseconds);
            if (!n) {
                return bad(n.why() + " (milliseconds)");
            }
            config.keyAtMs.push_back(*n);
        } else if (name == "--time-limit") {
            // The upper bound also keeps the pacer's arithmetic in range: 2^40 milliseconds times
            // a million is about 1.1e18 nanoseconds, which fits in 64 bits.
            auto n = OptionNumber(v, 0, kMaxMilliseconds);
            if (!n) {
                return bad(n.why() + " (milliseconds)");
            }
            config.timeLimitMs = *n;
        } else if (name == "--trace-io") {
            if (v.empty()) {
                return bad("expected a file name");
            }
            config.traceIoPath = v;
        } else if (name == "--bitrate") {
            auto n = OptionNumber(v, kMinBitRate, kMaxBitRate);
            if (!n) {
                return bad(n.why() + " (bit/s)");
            }
            config.bitRate = static_cast<std::uint32_t>(*n);
        } else if (name == "--peer") {
            auto peer = vbus::ParsePeerKind(v);
            if (!peer) {
                return bad(peer.why());
            }
            config.peer = *peer;
        } else if (name == "--replay" || name == "--record" || name == "--pcap") {
            // The conditional below picks one of three strings to assign to; a further option
            // added to this test without its own arm there would overwrite the pcap path.
            if (v.empty()) {
                return bad("expected a file name");
            }
            (name == "--replay" ? config.replayPath : name == "--record" ? config.recordPath : config.pcapPath) = v;
        } else if (name == "--controller") {
            if (v == "standard") {
                config.controller = IrqVariant::Standard;
            } else if (v == "strict") {
                config.controller = IrqVariant::Strict;
            } else {
                return bad("expected standard or strict");
            }
        } else if (name == "--replay-channel") {
            if (v.empty()) {
                return bad("expected an interface name");
            }
            config.replayChannel = v;
        } else if (name == "--fault") {
            if (v == "no-controller") {
                config.noController = true;
            } else if (v.rfind("readback:", 0) == 0) {
                // Nine is the length of "readback:". From "readback:2=0x40" the rest is "2=0x40",
                // which gives port 2 and value 0x40.
                std::string rest = v.substr(9);
                auto eq = rest.find('=');
                if (eq == std::string::npos) {
                    return bad("expected readback:PORT=VALUE");
                }
                auto port = OptionNumber(rest.substr(0, eq), 0, kLastControllerPort);
                if (!port) {
                    return bad("controller port: " + port.why());
                }
                auto byte = OptionNumber(rest.substr(eq + 1), 0, 0xFF);
                if (!byte) {
                    return bad("value: " + byte.why());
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
            // The last colon separates the port, so a host that itself contains colons keeps them:
            // "[::1]:5000" splits before 5000. A colon in first place means an empty host.
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                return bad("expected HOST:PORT");
            }
            if (auto port = OptionNumber(v.substr(colon + 1), 1, kMaxTcpPort); !port) {
                return bad("port: " + port.why());
            }
            // The port was parsed only to check it; the text is stored whole, host and port
            // together.
            config.busServer = v;
        }
    }
    // Checked after the loop because the two options may come in either order. One is a candump
    // log and the other a pcap capture, so a shared file would be neither.
    if (!config.recordPath.empty() && !config.pcapPath.empty() && SameFile(config.recordPath, config.pcapPath)) {
        return fail("--record and --pcap name the same file '" + Shown(config.pcapPath) + "'");
    }
    outcome.config = config;
    return outcome;
}

}  // namespace vboard
