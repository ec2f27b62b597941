// The command lines of canbus send, gen, dump and stats, each read by the
// table-driven parser (sim_core/options.h) from a table of its own: the
// can-utils letters (-g, -n, ...) as the option names, the server's address
// (and send's frame) as positional arguments, `--help` listing the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame_filter.h"
#include "sim_core/parsed.h"
#include "virtual_bus/frame.h"
#include "virtual_bus/generator.h"

namespace canbus {

// Asked with --help, a command carries nothing else: the tool prints its help.
struct SendCommand {
    bool help = false;
    std::string server;
    vbus::Frame frame;
};

struct GenCommand {
    bool help = false;
    std::string server;
    vbus::GenSettings settings;
};

enum class DumpStamp { None, Absolute, Delta, Zero };

struct DumpCommand {
    bool help = false;
    std::string server;
    FrameFilter filter;  // with -e, passing every error frame
    bool logFormat = false;
    DumpStamp stamp = DumpStamp::None;
    std::optional<std::uint64_t> count;
};

struct StatsCommand {
    static constexpr std::uint64_t kDefaultIntervalMs = 1000;
    bool help = false;
    std::string server;
    std::uint64_t intervalMs = kDefaultIntervalMs;
    std::optional<std::uint64_t> count;
};

// `args` without the program's and the tool's names; the reason of a refusal
// is one line for the user.
simcore::Parsed<SendCommand> ParseSendCommand(const std::vector<std::string>& args);
simcore::Parsed<GenCommand> ParseGenCommand(const std::vector<std::string>& args);
simcore::Parsed<DumpCommand> ParseDumpCommand(const std::vector<std::string>& args);
simcore::Parsed<StatsCommand> ParseStatsCommand(const std::vector<std::string>& args);

// The usage line and the options' help, made from the same tables.
std::string SendHelp();
std::string GenHelp();
std::string DumpHelp();
std::string StatsHelp();

}  // namespace canbus
