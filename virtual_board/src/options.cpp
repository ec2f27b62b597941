/*
 * Turns a board program's command line into a BoardCommand. BoardOptions builds a table in which
 * each option is tied to a field of the caller's BoardConfig, so running the parser over the table
 * fills the configuration directly. Options with a syntax of their own go through the local
 * parsers for faults and bus servers. ParseBoardOptions then checks the finished configuration as
 * a whole, and BoardOptionsHelp prints its text from the same table, which keeps the accepted
 * options and the listed ones in step.
 */
#include "virtual_board/options.h"

#include "sim_core/number.h"
#include "virtual_bus/bus_options.h"

namespace vboard {

namespace {

// Ranges of the numbers the options take.
constexpr std::uint64_t kMaxMilliseconds = 1ull << 40;  // about 35 years of board time
constexpr std::uint64_t kMaxByte = 0xFF;
// The largest value of a 32-bit counter.
constexpr std::uint64_t kMaxCounter = 0xFFFFFFFFull;
// Controller ports are given as offsets from 0 to 31, so 0x20 is refused.
constexpr std::uint64_t kLastControllerPort = 0x1F;
constexpr std::uint64_t kMaxTcpPort = 65535;
constexpr std::string_view kReadbackPrefix = "readback:";

// A successful parse sets exactly one of the two members.
struct FaultChoice {
    bool noController = false;
    std::optional<ReadbackFault> readback;
};

// --fault no-controller, or readback:PORT=VALUE.
simcore::Parsed<FaultChoice> ParseFault(std::string_view text)
{
    using Result = simcore::Parsed<FaultChoice>;
    if (text == "no-controller") {
        return Result::Ok({true, std::nullopt});
    }
    // A text shorter than the prefix is no error for substr, which returns what there is; the
    // comparison then fails and the message names both forms.
    if (text.substr(0, kReadbackPrefix.size()) != kReadbackPrefix) {
        return Result::Fail("expected no-controller or readback:PORT=VALUE");
    }
    // For readback:0x10=0xFF, rest is 0x10=0xFF, and the first equals sign splits it into port 16
    // and value 255.
    const std::string_view rest = text.substr(kReadbackPrefix.size());
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) {
        return Result::Fail("expected readback:PORT=VALUE");
    }
    const auto port =
        simcore::ParseNumber(rest.substr(0, eq), simcore::NumberForm::DecimalOrHex, 0, kLastControllerPort);
    if (!port) {
        return Result::Fail("controller port: " + port.why());
    }
    const auto byte = simcore::ParseNumber(rest.substr(eq + 1), simcore::NumberForm::DecimalOrHex, 0, kMaxByte);
    if (!byte) {
        return Result::Fail("value: " + byte.why());
    }
    // The casts to eight bits lose nothing, because the limits above hold the port to 0x1F and the
    // value to 0xFF.
    return Result::Ok({false, ReadbackFault{static_cast<std::uint8_t>(*port), static_cast<std::uint8_t>(*byte)}});
}

// Adds one --fault to those already given. The text is parsed before the configuration is touched,
// so a bad one leaves it unchanged.
simcore::Applied ApplyFault(BoardConfig& config, std::string_view text)
{
    auto fault = ParseFault(text);
    if (!fault) {
        return simcore::Applied::Fail(fault.why());
    }
    // Once set, the flag stays: a later readback fault must not clear an earlier no-controller.
    config.noController = config.noController || fault->noController;
    if (fault->readback) {
        // Faults are kept in command-line order, and a second one for the same port is added
        // beside the first, not in place of it.
        config.readbackFaults.push_back(*fault->readback);
    }
    return simcore::Applied::Ok({});
}

// --bus HOST:PORT: a host and a port number (the host is resolved when the board joins).
simcore::Parsed<std::string> ParseBusServer(std::string_view text)
{
    using Result = simcore::Parsed<std::string>;
    // The last colon separates the port, so a host part may contain colons itself. A colon at
    // position 0 would leave the host empty and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return Result::Fail("expected HOST:PORT");
    }
    // The number is parsed only to check it, with 0 excluded by the lower limit; the result is the
    // text as given, host and port together.
    if (auto port = simcore::ParseNumber(text.substr(colon + 1), simcore::NumberForm::DecimalOrHex, 1, kMaxTcpPort);
        !port) {
        return Result::Fail("port: " + port.why());
    }
    return Result::Ok(std::string(text));
}

}  // namespace

// The table refers to c and help instead of holding copies, as the --fault action shows by
// capturing c by reference. Both must outlive the table and stay where they are while it is in
// use.
std::vector<simcore::Option> BoardOptions(BoardConfig& c, bool& help)
{
    using simcore::NonEmpty;
    std::vector<simcore::Option> table = {
        simcore::Choice("--clock", "board clock: virtual time, or the host's clock (default realtime)", c.clock,
                        {{"virtual", ClockMode::Virtual}, {"realtime", ClockMode::Realtime}}),
        simcore::Choice("--cpu", "processor profile in MHz (default 40; 20 is the 20.2752 MHz module)", c.cpu,
                        {{"40", CpuProfile::Mhz40}, {"80", CpuProfile::Mhz80}, {"20", CpuProfile::Mhz20}}),
        simcore::Number("--id-byte", "N", "module identification byte at F000:0015 (default: the profile's own)",
                        c.idByte, 0, kMaxByte),
        simcore::Number("--tick-start", "N", "start value of the millisecond counter (default 0)", c.tickStart, 0,
                        kMaxCounter),
        simcore::Number("--key-at", "MS", "a key press at this board time in milliseconds (may repeat)", c.keyAtMs, 0,
                        kMaxMilliseconds, "milliseconds"),
        simcore::Number("--time-limit", "MS", "end the program with exit status 124 once board time passes MS",
                        c.timeLimitMs, 0, kMaxMilliseconds, "milliseconds"),
        simcore::Value("--trace-io", "FILE", "write every port access to FILE: time in ns, R8/W8/R16/W16, port, value",
                       c.traceIoPath, NonEmpty("a file name")),
    };
    // The bus options write into c.bus and take their place between the two groups of board
    // options, which is why the table is built in three steps.
    for (simcore::Option& option : vbus::BusOptions(c.bus, "other nodes on the bus")) {
        table.push_back(std::move(option));
    }
    std::vector<simcore::Option> rest = {
        simcore::Value("--replay", "FILE", "send the frames of a candump log, the first at 100 ms of board time",
                       c.replayPath, NonEmpty("a file name")),
        simcore::Value("--replay-channel", "NAME",
                       "replay only the frames of that interface of the log (default: every one)", c.replayChannel,
                       NonEmpty("an interface name")),
        simcore::Choice("--controller",
                        "interrupt output of the CAN controller: standard, or strict (no release between queued "
                        "messages)",
                        c.controller, {{"standard", IrqVariant::Standard}, {"strict", IrqVariant::Strict}}),
        simcore::Action("--fault", "KIND", "no-controller, or readback:PORT=VALUE (may repeat)",
                        [&c](std::string_view text) { return ApplyFault(c, text); }),
        simcore::Flag("--leds", "report every change of the three LEDs on standard error", c.reportLeds),
        simcore::Value("--bus", "HOST:PORT", "join the bus of a bus server instead of the board's own bus", c.busServer,
                       simcore::ValueParser<std::string>(ParseBusServer)),
        simcore::Flag("--help", "list the board options and exit (also -h)", help, "-h"),
    };
    for (simcore::Option& option : rest) {
        table.push_back(std::move(option));
    }
    return table;
}

// Looks at the bus settings only; the limits on single board options are applied while each one is
// parsed.
simcore::Applied CheckBoardConfig(const BoardConfig& config)
{
    return vbus::CheckBusSettings(config.bus);
}

// Fails with the first reason found, and the half-filled command is then dropped. A request for
// help is only recorded in command.help, so the caller has to test that before running the board.
simcore::Parsed<BoardCommand> ParseBoardOptions(const std::vector<std::string>& args)
{
    using Result = simcore::Parsed<BoardCommand>;
    BoardCommand command;
    // The table writes into this local command, which is therefore moved out only after parsing
    // and checking are done.
    const auto table = BoardOptions(command.config, command.help);
    if (auto parsed = simcore::ParseOptions(table, args); !parsed) {
        return Result::Fail(parsed.why());
    }
    // This has to wait until all arguments are read, since it judges the final settings. It also
    // runs when help was asked for.
    if (auto checked = CheckBoardConfig(command.config); !checked) {
        return Result::Fail(checked.why());
    }
    return Result::Ok(std::move(command));
}

std::string BoardOptionsHelp(const std::string& program)
{
    // These two exist only to give the table something to refer to; nothing is parsed into them.
    BoardConfig config;
    bool help = false;
    return "usage: " + program + " [board options]\n" + simcore::OptionsHelp(BoardOptions(config, help));
}

}  // namespace vboard
