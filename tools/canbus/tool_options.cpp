/*
 * Turns the command lines of the send, gen, dump and stats tools into command structs, and writes
 * their help. For each tool, a table function ties the options to the fields of a command the
 * caller owns; Read applies the arguments through that table and collects the positional ones. The
 * parse functions then go in a fixed order: a bad option is refused first, then a request for help
 * is honoured, and only then are the positional arguments counted and taken apart. The help
 * functions build the same tables, so an option added to a table is both parsed and listed.
 */
#include "tool_options.h"

#include <utility>

#include "sim_core/number.h"
#include "sim_core/options.h"
#include "virtual_bus/candump.h"

namespace canbus {

namespace {

using simcore::Applied;
using simcore::Option;
using simcore::Parsed;

constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 62;
// StatsTable's refusal spells these bounds out as 10 to 3600000 ms, so a change here needs one
// there too.
constexpr std::uint64_t kMinIntervalMs = 10;
constexpr std::uint64_t kMaxIntervalMs = std::uint64_t{3600} * 1000;

// The usage lines head the help and also serve as refusals. They are written by hand, unlike the
// option lists, so a new option has to be added here as well.
const char* const kSendUsage =
    "usage: canbus send HOST:PORT FRAME (FRAME as cansend takes it: 123#DEADBEEF, 12345678#, 123#R4, "
    "123#11.22.33)";
const char* const kGenUsage =
    "usage: canbus gen HOST:PORT [-g MS] [-I r|i|ID] [-L r|i|LEN] [-D r|i|DATA] [-n COUNT] [-e] [-R] [-m] [--seed N]";
const char* const kDumpUsage =
    "usage: canbus dump HOST:PORT[,FILTER...] [-L] [-t a|d|z] [-n COUNT] [-e] "
    "(FILTER: ID:MASK, ID~MASK, #ERRORMASK, j)";
const char* const kStatsUsage = "usage: canbus stats HOST:PORT [-i MS] [-n COUNT]";

// A decimal count from 1, refused with `expected`.
simcore::ValueParser<std::uint64_t> Count(std::string expected)
{
    // `expected` is captured by value because the parser is called after Count has returned. "0"
    // is refused with it, just like text that is not a number.
    return [expected](std::string_view text) -> Parsed<std::uint64_t> {
        auto n = simcore::ParseNumber(text, simcore::NumberForm::Decimal, 1, kMaxCount);
        return n ? Parsed<std::uint64_t>::Ok(*n) : Parsed<std::uint64_t>::Fail(expected);
    };
}

// Keeps hold of `help`, so the command it belongs to has to outlive the table.
Option HelpFlag(bool& help)
{
    return simcore::Flag("--help", "this list", help, "-h");
}

// Reads `args` against `table`; the positional arguments in order.
Parsed<std::vector<std::string>> Read(const std::vector<Option>& table, const std::vector<std::string>& args)
{
    std::vector<std::string> positional;
    // Accepts every positional argument without judging it. How many are right is left to the
    // caller, which looks at the help flag first; that is why --help works without a server.
    auto parsed = simcore::ParseOptions(table, args, [&positional](const std::string& arg) {
        positional.push_back(arg);
        return Applied::Ok({});
    });
    if (!parsed) {
        return Parsed<std::vector<std::string>>::Fail(parsed.why());
    }
    return Parsed<std::vector<std::string>>::Ok(std::move(positional));
}

// The refusal of a command line whose positional arguments are not `wanted`.
template <typename Command>
Parsed<Command> WrongPositional(const std::vector<std::string>& positional, std::size_t wanted, const char* usage)
{
    // positional[wanted] is the first one too many: with 2 wanted and 3 given, index 2 names the
    // third. Callers come here only when the count is wrong, so otherwise there are too few, and
    // the usage alone is the answer.
    if (positional.size() > wanted) {
        return Parsed<Command>::Fail("unexpected argument '" + simcore::ShownText(positional[wanted]) + "'; " + usage);
    }
    return Parsed<Command>::Fail(usage);
}

std::vector<Option> SendTable(SendCommand& c)
{
    return {HelpFlag(c.help)};
}

// One entry for each cangen letter the generator takes (vbus::ApplyGenSetting).
Option GenSetting(GenCommand& c, std::string name, std::string key, std::string argument, std::string help)
{
    // The action runs after this function has returned, so it captures a pointer to the caller's
    // command and its own copy of `key`.
    GenCommand* into = &c;
    return simcore::Action(std::move(name), std::move(argument), std::move(help),
                           [into, key](std::string_view value) -> Applied {
                               // Each option works on the settings left by those before it, and
                               // the result replaces them only on success; a refused value leaves
                               // them as they were.
                               auto applied = vbus::ApplyGenSetting(into->settings, key, value);
                               if (!applied) {
                                   return Applied::Fail(applied.why());
                               }
                               into->settings = *applied;
                               return Applied::Ok({});
                           });
}

std::vector<Option> GenTable(GenCommand& c)
{
    // The keys are the names ApplyGenSetting is given, not the options' spelling: --seed goes in
    // as "seed". The defaults named in the texts are not set here, so they have to be kept in step
    // with what a new GenCommand holds.
    return {
        GenSetting(c, "-g", "g", "MS", "gap after each frame in milliseconds (decimals allowed; default 200)"),
        GenSetting(c, "-I", "I", "r|i|ID", "identifier: random, counting up, or fixed hex (above 7FF extended)"),
        GenSetting(c, "-L", "L", "r|i|LEN", "length: random, counting up, or fixed 0 to 8"),
        GenSetting(c, "-D", "D", "r|i|DATA", "data: random, the frame's number, or fixed hex bytes"),
        GenSetting(c, "-n", "n", "COUNT", "number of frames (default: until Ctrl-C)"),
        GenSetting(c, "-e", "e", "", "extended frames"),
        GenSetting(c, "-R", "R", "", "remote frames"),
        GenSetting(c, "-m", "m", "", "each frame standard or extended, data or remote at random"),
        GenSetting(c, "--seed", "seed", "N", "seed of the random values (default 1)"),
        HelpFlag(c.help),
    };
}

// `errors` is a flag apart from the command because the filter is parsed only after the options
// and then replaces c.filter as a whole.
std::vector<Option> DumpTable(DumpCommand& c, bool& errors)
{
    // The match is exact: "A" or "ad" is refused.
    const simcore::ValueParser<DumpStamp> stamp = [](std::string_view text) -> Parsed<DumpStamp> {
        if (text == "a") {
            return Parsed<DumpStamp>::Ok(DumpStamp::Absolute);
        }
        if (text == "d") {
            return Parsed<DumpStamp>::Ok(DumpStamp::Delta);
        }
        if (text == "z") {
            return Parsed<DumpStamp>::Ok(DumpStamp::Zero);
        }
        return Parsed<DumpStamp>::Fail("expected a (absolute), d (delta) or z (from zero)");
    };
    return {
        simcore::Flag("-L", "the candump log format (as python-can and log2asc read it)", c.logFormat),
        simcore::Value("-t", "a|d|z", "time before each line: absolute, since the line before, since the first",
                       c.stamp, stamp),
        simcore::Value("-n", "COUNT", "end after that many frames", c.count,
                       Count("expected a count of frames from 1")),
        simcore::Flag("-e", "error frames too", errors),
        HelpFlag(c.help),
    };
}

std::vector<Option> StatsTable(StatsCommand& c)
{
    // Both bounds are included: 10 and 3600000 are taken, 9 is refused.
    const simcore::ValueParser<std::uint64_t> interval = [](std::string_view text) -> Parsed<std::uint64_t> {
        auto n = simcore::ParseNumber(text, simcore::NumberForm::Decimal, kMinIntervalMs, kMaxIntervalMs);
        return n ? Parsed<std::uint64_t>::Ok(*n)
                 : Parsed<std::uint64_t>::Fail("expected an interval of 10 to 3600000 ms");
    };
    return {
        simcore::Value("-i", "MS", "the interval in milliseconds (default 1000)", c.intervalMs, interval),
        simcore::Value("-n", "COUNT", "end after that many intervals (default: until Ctrl-C)", c.count,
                       Count("expected a count of intervals from 1")),
        HelpFlag(c.help),
    };
}

}  // namespace

Parsed<SendCommand> ParseSendCommand(const std::vector<std::string>& args)
{
    SendCommand c;
    auto positional = Read(SendTable(c), args);
    if (!positional) {
        return Parsed<SendCommand>::Fail(positional.why());
    }
    // With help set, the server and the frame have not been filled in, so a caller has to look at
    // help before using them. A bad option was already refused above, even if --help was given
    // too.
    if (c.help) {
        return Parsed<SendCommand>::Ok(c);
    }
    if (positional->size() != 2) {
        return WrongPositional<SendCommand>(*positional, 2, kSendUsage);
    }
    const std::string& text = (*positional)[1];
    auto frame = vbus::ParseCandumpFrame(text);
    // The refusal quotes the argument and adds the frame parser's own reason, so the user sees
    // which part was wrong.
    if (!frame) {
        return Parsed<SendCommand>::Fail("bad frame '" + simcore::ShownText(text) + "': " + frame.why());
    }
    // The server is passed on as typed; its HOST:PORT form is not checked in this function.
    c.server = (*positional)[0];
    c.frame = *frame;
    return Parsed<SendCommand>::Ok(c);
}

Parsed<GenCommand> ParseGenCommand(const std::vector<std::string>& args)
{
    GenCommand c;
    auto positional = Read(GenTable(c), args);
    if (!positional) {
        return Parsed<GenCommand>::Fail(positional.why());
    }
    if (c.help) {
        return Parsed<GenCommand>::Ok(c);
    }
    // The generator's settings were already checked one by one as the options were read, so only
    // the server is left to take.
    if (positional->size() != 1) {
        return WrongPositional<GenCommand>(*positional, 1, kGenUsage);
    }
    c.server = (*positional)[0];
    return Parsed<GenCommand>::Ok(c);
}

Parsed<DumpCommand> ParseDumpCommand(const std::vector<std::string>& args)
{
    DumpCommand c;
    bool errors = false;
    auto positional = Read(DumpTable(c, errors), args);
    if (!positional) {
        return Parsed<DumpCommand>::Fail(positional.why());
    }
    if (c.help) {
        return Parsed<DumpCommand>::Ok(c);
    }
    if (positional->size() != 1) {
        return WrongPositional<DumpCommand>(*positional, 1, kDumpUsage);
    }
    // HOST:PORT, then candump's filters after commas.
    const std::string& target = (*positional)[0];
    // "host:5000,123:7FF,j" splits at the first comma into the server "host:5000" and the filter
    // text "123:7FF,j". Without a comma, find gives npos, and substr(0, npos) is the whole
    // argument.
    const std::size_t comma = target.find(',');
    c.server = target.substr(0, comma);
    // Without a comma the filter stays as a new DumpCommand has it. A comma at the very end still
    // hands an empty text to Parse.
    if (comma != std::string::npos) {
        auto parsed = FrameFilter::Parse(std::string_view(target).substr(comma + 1));
        if (!parsed) {
            return Parsed<DumpCommand>::Fail("bad filter in '" + simcore::ShownText(target) + "': " + parsed.why());
        }
        c.filter = *parsed;
    }
    // Has to come after the filter is assigned, which would otherwise undo it. This way -e also
    // works together with filters from the command line.
    if (errors) {
        c.filter.PassAllErrors();
    }
    return Parsed<DumpCommand>::Ok(c);
}

// Interval and count have their ranges checked while the options are read, so the values in a
// returned command need no second check.
Parsed<StatsCommand> ParseStatsCommand(const std::vector<std::string>& args)
{
    StatsCommand c;
    auto positional = Read(StatsTable(c), args);
    if (!positional) {
        return Parsed<StatsCommand>::Fail(positional.why());
    }
    if (c.help) {
        return Parsed<StatsCommand>::Ok(c);
    }
    if (positional->size() != 1) {
        return WrongPositional<StatsCommand>(*positional, 1, kStatsUsage);
    }
    c.server = (*positional)[0];
    return Parsed<StatsCommand>::Ok(c);
}

// The command exists only to give the table something to refer to; nothing is parsed into it. It
// has to live until OptionsHelp has returned.
std::string SendHelp()
{
    SendCommand c;
    return std::string(kSendUsage) + "\n" + simcore::OptionsHelp(SendTable(c));
}

std::string GenHelp()
{
    GenCommand c;
    return std::string(kGenUsage) + "\n" + simcore::OptionsHelp(GenTable(c));
}

// `errors` is needed only because DumpTable ties -e to it; its value is not used.
std::string DumpHelp()
{
    DumpCommand c;
    bool errors = false;
    return std::string(kDumpUsage) + "\n" + simcore::OptionsHelp(DumpTable(c, errors));
}

// RunStats passes this as a function rather than as text, so its signature has to fit what
// CommandToRun takes.
std::string StatsHelp()
{
    StatsCommand c;
    return std::string(kStatsUsage) + "\n" + simcore::OptionsHelp(StatsTable(c));
}

}  // namespace canbus
