// The board options: what each accepts, and the one-line errors for the rest.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "virtual_board/options.h"

namespace {

using vboard::BoardConfig;
using vboard::ParseBoardOptions;

TEST(Options, DefaultsWithoutArguments)
{
    auto outcome = ParseBoardOptions({});
    // The assertion stops the test here on a refusal, because the lines below read the config that
    // only a successful outcome holds.
    ASSERT_TRUE(outcome.ok());
    const BoardConfig& c = outcome->config;
    EXPECT_EQ(c.clock, vboard::ClockMode::Realtime);
    EXPECT_EQ(c.cpu, vboard::CpuProfile::Mhz40);
    EXPECT_FALSE(c.idByte);
    EXPECT_EQ(c.tickStart, 0u);
    EXPECT_EQ(c.bus.bitRate, 125000u);
    EXPECT_EQ(c.bus.peer, vboard::PeerKind::Traffic);
    EXPECT_FALSE(c.timeLimitMs);
}

TEST(Options, EveryOptionTakesItsValue)
{
    // One command line mixes the forms: --cpu=80 is joined, the others are separate words,
    // --error-frames and --leds take no value, and --key-at and --fault come twice. The tick start
    // 4294967294 is 0xFFFFFFFE, one below the largest 32-bit value.
    auto outcome =
        ParseBoardOptions({"--clock",      "virtual",          "--cpu=80",       "--id-byte",  "0x40",
                           "--tick-start", "4294967294",       "--key-at",       "100",        "--key-at",
                           "2500",         "--time-limit",     "9000",           "--trace-io", "t.txt",
                           "--bitrate",    "250000",           "--peer",         "ack",        "--replay",
                           "in.log",       "--replay-channel", "can1",           "--record",   "out.log",
                           "--pcap",       "out.pcap",         "--error-frames", "--fault",    "readback:0x1F=0xC0",
                           "--fault",      "readback:4=129",   "--leds",         "--bus",      "127.0.0.1:29600"});
    ASSERT_TRUE(outcome.ok()) << outcome.why();
    const BoardConfig& c = outcome->config;
    EXPECT_EQ(c.clock, vboard::ClockMode::Virtual);
    EXPECT_EQ(c.cpu, vboard::CpuProfile::Mhz80);
    EXPECT_EQ(c.idByte, 0x40);
    EXPECT_EQ(c.tickStart, 0xFFFFFFFEu);
    // A repeated --key-at adds to the list in the order given and does not replace the earlier
    // time.
    EXPECT_EQ(c.keyAtMs, (std::vector<std::uint64_t>{100, 2500}));
    EXPECT_EQ(c.timeLimitMs, 9000u);
    EXPECT_EQ(c.traceIoPath, "t.txt");
    EXPECT_EQ(c.bus.bitRate, 250000u);
    EXPECT_EQ(c.bus.peer, vboard::PeerKind::Ack);
    EXPECT_EQ(c.replayPath, "in.log");
    EXPECT_EQ(c.bus.recording.recordPath, "out.log");
    EXPECT_EQ(c.bus.recording.pcapPath, "out.pcap");
    EXPECT_EQ(c.replayChannel, "can1");
    EXPECT_TRUE(c.bus.recording.errorFrames);
    // The count is asserted first because the lines below index both entries.
    ASSERT_EQ(c.readbackFaults.size(), 2u);
    // The text after readback: splits at the equals sign into port and value, and each side may be
    // decimal or hexadecimal: 0x1F=0xC0 gives port 31 and value 192, 4=129 gives port 4 and value
    // 129.
    EXPECT_EQ(c.readbackFaults[0].port, 0x1F);
    EXPECT_EQ(c.readbackFaults[0].value, 0xC0);
    EXPECT_EQ(c.readbackFaults[1].port, 4);
    EXPECT_EQ(c.readbackFaults[1].value, 129);
    EXPECT_TRUE(c.reportLeds);
    EXPECT_EQ(c.busServer, "127.0.0.1:29600");
    EXPECT_FALSE(c.noController);
    // The same --fault option also carries no-controller, which sets a flag of its own. The line
    // above shows that readback faults leave that flag unset.
    EXPECT_TRUE(ParseBoardOptions({"--fault", "no-controller"})->config.noController);
}

// args is the whole command line, so a row can also leave out a value or give a word that is no
// option.
struct BadCase {
    std::vector<std::string> args;
    std::string named;  // the error names this
};

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, AreRefusedWithOneLineNamingTheOption)
{
    auto outcome = ParseBoardOptions(GetParam().args);
    EXPECT_FALSE(outcome.ok());
    // Only the presence of the name is checked here, so the wording may change without breaking
    // this table; HostileNumbers and MistypedOptions fix the exact text.
    EXPECT_NE(outcome.why().find(GetParam().named), std::string::npos) << outcome.why();
    EXPECT_EQ(outcome.why().find('\n'), std::string::npos);
}

// Several rows sit one step outside a limit: 256 for a byte, 4294967296 (2^32) for the tick start,
// port 0x20 where 31 is the last. Others break the form: --time-limit ends the line without its
// value, --leds=1 gives a value to an option that takes none, and readback:4 lacks its equals
// sign.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(BadCase{{"--clock", "fast"}, "--clock"}, BadCase{{"--cpu", "33"}, "--cpu"},
                      BadCase{{"--id-byte", "256"}, "--id-byte"}, BadCase{{"--id-byte", "0xZZ"}, "--id-byte"},
                      BadCase{{"--tick-start", "4294967296"}, "--tick-start"},
                      BadCase{{"--tick-start", "-1"}, "--tick-start"}, BadCase{{"--key-at", "soon"}, "--key-at"},
                      BadCase{{"--time-limit"}, "--time-limit"}, BadCase{{"--bitrate", "0"}, "--bitrate"},
                      BadCase{{"--bitrate", "2000000"}, "--bitrate"}, BadCase{{"--peer", "many"}, "--peer"},
                      BadCase{{"--fault", "readback:0x20=1"}, "--fault"}, BadCase{{"--fault", "readback:4"}, "--fault"},
                      BadCase{{"--fault", "smoke"}, "--fault"}, BadCase{{"--bus", "localhost"}, "--bus"},
                      BadCase{{"--leds=1"}, "--leds"}, BadCase{{"--frobnicate"}, "--frobnicate"},
                      BadCase{{"stray"}, "stray"}));

// Numbers are decimal or 0x and hexadecimal digits, nothing else: no sign, no
// space, no second prefix, and within the option's range. The error stays on
// one line and shows the value with its control characters escaped.
struct HostileNumber {
    // option and value are passed as two separate words. shown differs from value only where
    // control characters are escaped, and why is the complete text after the last fixed part of
    // the message, unit included.
    std::string option;
    std::string value;
    std::string shown;  // how the error shows the value
    std::string why;    // what it says was expected
};

class HostileNumbers : public ::testing::TestWithParam<HostileNumber> {};

TEST_P(HostileNumbers, AreRefusedOnOneLine)
{
    const HostileNumber& c = GetParam();
    auto outcome = ParseBoardOptions({c.option, c.value});
    EXPECT_FALSE(outcome.ok()) << "accepted " << c.option << " " << c.shown;
    // The message is compared whole, so any change to the parser's wording has to be made in this
    // table as well.
    EXPECT_EQ(outcome.why(), "bad value '" + c.shown + "' for " + c.option + ": " + c.why);
    EXPECT_EQ(outcome.why().find_first_of("\n\r\t"), std::string::npos) << outcome.why();
}

// This is the answer to malformed digits; a well-formed number outside the limits gets the range
// text instead. Rows append the unit or put the part's name in front, as in "controller port: ".
const std::string kDigits = "expected decimal digits, or 0x and hexadecimal digits";

// The signed rows matter because C's strtoull takes a minus sign and wraps: minus FFFFFFFFFFFFFF01
// becomes 0xFF, which would pass as an id byte, and minus FFFFFFFFFFFFF000 becomes 0x1000, a valid
// key time. In the same way 18446744073709551616 is 2^64 and must be reported as out of range, not
// wrapped to 0. For --fault and --bus the error shows the entire value but names the part that
// failed.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileNumbers,
    ::testing::Values(
        HostileNumber{"--key-at", "0x-FFFFFFFFFFFFF000", "0x-FFFFFFFFFFFFF000", kDigits + " (milliseconds)"},
        HostileNumber{"--id-byte", "0x-FFFFFFFFFFFFFF01", "0x-FFFFFFFFFFFFFF01", kDigits},
        HostileNumber{"--id-byte", "0x+5", "0x+5", kDigits}, HostileNumber{"--id-byte", "0x 5", "0x 5", kDigits},
        HostileNumber{"--tick-start", "\t5", "\\t5", kDigits}, HostileNumber{"--tick-start", " 5", " 5", kDigits},
        HostileNumber{"--tick-start", "5 ", "5 ", kDigits}, HostileNumber{"--tick-start", "+5", "+5", kDigits},
        HostileNumber{"--tick-start", "-0", "-0", kDigits}, HostileNumber{"--id-byte", "0x-0", "0x-0", kDigits},
        HostileNumber{"--id-byte", "0x", "0x", kDigits}, HostileNumber{"--id-byte", "0x0x5", "0x0x5", kDigits},
        HostileNumber{"--time-limit", "100\nbad value", "100\\nbad value", kDigits + " (milliseconds)"},
        HostileNumber{"--time-limit", "5\r\x1b[2K", "5\\r\\x1b[2K", kDigits + " (milliseconds)"},
        HostileNumber{"--id-byte", "256", "256", "expected a number from 0 to 255"},
        HostileNumber{"--id-byte", "0x100", "0x100", "expected a number from 0 to 255"},
        HostileNumber{"--tick-start", "0x100000000", "0x100000000", "expected a number from 0 to 4294967295"},
        HostileNumber{"--key-at", "18446744073709551616", "18446744073709551616",
                      "expected a number from 0 to 1099511627776 (milliseconds)"},
        HostileNumber{"--bitrate", "4999", "4999", "expected a number from 5000 to 1000000 (bit/s)"},
        HostileNumber{"--bitrate", "", "", kDigits + " (bit/s)"},
        HostileNumber{"--fault", "readback:0x-1=0", "readback:0x-1=0", "controller port: " + kDigits},
        HostileNumber{"--fault", "readback:4=0x+1", "readback:4=0x+1", "value: " + kDigits},
        HostileNumber{"--fault", "readback:32=0", "readback:32=0", "controller port: expected a number from 0 to 31"},
        HostileNumber{"--bus", "127.0.0.1:0x+50", "127.0.0.1:0x+50", "port: " + kDigits},
        HostileNumber{"--bus", "127.0.0.1:65536", "127.0.0.1:65536", "port: expected a number from 1 to 65535"}));

TEST(Options, NumbersTakeDecimalAndHexadecimalAtTheEndsOfTheirRange)
{
    // Both ends of a range are accepted, as are an upper-case 0X and mixed-case digits: 0XfF is
    // 255 and 0xF4240 is 1000000, the highest bit rate. The key times 0 and 1099511627776 are the
    // two limits of --key-at.
    auto outcome = ParseBoardOptions({"--id-byte", "0XfF", "--tick-start", "0xFFFFFFFF", "--key-at", "0", "--key-at",
                                      "1099511627776", "--bitrate", "0xF4240", "--fault", "readback:0x1f=255", "--bus",
                                      "127.0.0.1:65535"});
    ASSERT_TRUE(outcome.ok()) << outcome.why();
    EXPECT_EQ(outcome->config.idByte, 0xFF);
    EXPECT_EQ(outcome->config.tickStart, 0xFFFFFFFFu);
    // 1ull << 40 is 1099511627776, the upper limit itself, so the range check has to include its
    // end.
    EXPECT_EQ(outcome->config.keyAtMs, (std::vector<std::uint64_t>{0, 1ull << 40}));
    EXPECT_EQ(outcome->config.bus.bitRate, 1000000u);
    EXPECT_EQ(outcome->config.readbackFaults.at(0).port, 0x1F);
}

TEST(Options, ShortHelpIsHelp)
{
    EXPECT_TRUE(ParseBoardOptions({"-h"})->help);
    // Help is recognised after other options too, not just as the first word.
    EXPECT_TRUE(ParseBoardOptions({"--clock", "virtual", "-h"})->help);
    // An unknown short option gets the general message with no suggestion.
    EXPECT_EQ(ParseBoardOptions({"-x"}).why(), "unknown option -x (--help lists the options)");
}

// A mistyped option is refused with the nearest one named; one far from
// every option with none.
struct Mistyped {
    std::string given;
    std::string message;
};

class MistypedOptions : public ::testing::TestWithParam<Mistyped> {};

TEST_P(MistypedOptions, NameTheNearestOption)
{
    // The extra "1" gives the mistyped option something that could be its value. The error must
    // still be about the first word, as parsing stops there.
    auto outcome = ParseBoardOptions({GetParam().given, "1"});
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.why(), GetParam().message);
}

// --repl is matched to --replay and not to the longer --replay-channel. The --bitrate=x row is a
// known name with a bad value, so it has to get the value error and no suggestion, and the escape
// character in the last row is shown as \x1b.
INSTANTIATE_TEST_SUITE_P(
    Table, MistypedOptions,
    ::testing::Values(Mistyped{"--recod", "unknown option --recod; did you mean --record? (--help lists the options)"},
                      Mistyped{"--time-limt",
                               "unknown option --time-limt; did you mean --time-limit? (--help lists the options)"},
                      Mistyped{"--keyat", "unknown option --keyat; did you mean --key-at? (--help lists the options)"},
                      Mistyped{"--repl", "unknown option --repl; did you mean --replay? (--help lists the options)"},
                      Mistyped{"--bitrate=x",
                               "bad value 'x' for --bitrate: expected decimal digits, or 0x and hexadecimal digits "
                               "(bit/s)"},
                      Mistyped{"--frobnicate", "unknown option --frobnicate (--help lists the options)"},
                      Mistyped{"--\x1b", "unknown option --\\x1b (--help lists the options)"}));

TEST(Options, EveryOptionTakesItsValueAfterAnEqualsSignAlike)
{
    BoardConfig spaced;
    BoardConfig joined;
    bool help = false;
    // Each table writes into the config it was built with, so two tables keep the results of the
    // two forms apart. ParseOptions itself receives only the table and the words.
    const auto spacedTable = vboard::BoardOptions(spaced, help);
    const auto joinedTable = vboard::BoardOptions(joined, help);
    for (const simcore::Option& option : spacedTable) {
        // An empty argument marks an option that takes no value, and such an option refuses the
        // joined form.
        if (option.argument.empty()) {
            continue;
        }
        // A value every option of the table takes.
        const std::string value = option.name == "--clock"        ? "virtual"
                                  : option.name == "--cpu"        ? "80"
                                  : option.name == "--peer"       ? "ack"
                                  : option.name == "--controller" ? "strict"
                                  : option.name == "--fault"      ? "readback:3=7"
                                  : option.name == "--bus"        ? "h:9"
                                  : option.name == "--bitrate"    ? "250000"
                                                                  : "7";
        // Each option is parsed in a call of its own and the results add up in the config. This
        // lets --record and --pcap both take "7", a pair that ParseBoardOptions refuses on one
        // command line.
        EXPECT_TRUE(simcore::ParseOptions(spacedTable, {option.name, value})) << option.name;
        EXPECT_TRUE(simcore::ParseOptions(joinedTable, {option.name + "=" + value})) << option.name;
    }
    EXPECT_EQ(spaced.clock, vboard::ClockMode::Virtual);
    // Comparing joined with spaced shows that the two forms agree; the fixed values, such as 7u
    // and 250000u, show that the value really arrived.
    EXPECT_EQ(joined.clock, spaced.clock);
    EXPECT_EQ(joined.cpu, spaced.cpu);
    EXPECT_EQ(joined.idByte, spaced.idByte);
    EXPECT_EQ(joined.tickStart, 7u);
    EXPECT_EQ(joined.keyAtMs, spaced.keyAtMs);
    EXPECT_EQ(joined.timeLimitMs, spaced.timeLimitMs);
    EXPECT_EQ(joined.bus.bitRate, 250000u);
    EXPECT_EQ(joined.bus.peer, vboard::PeerKind::Ack);
    EXPECT_EQ(joined.bus.recording.recordPath, "7");
    EXPECT_EQ(joined.controller, vboard::IrqVariant::Strict);
    ASSERT_EQ(joined.readbackFaults.size(), 1u);
    EXPECT_EQ(joined.readbackFaults[0].value, 7);
    EXPECT_EQ(joined.busServer, "h:9");
}

// One file cannot be both recordings, however its name is spelt.
class SameRecordingFile : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The two names are appended to the same temporary directory. The test creates no file, so the
// comparison has to work from the paths and cannot depend on the recordings existing.
TEST_P(SameRecordingFile, IsRefused)
{
    const std::string dir = ::testing::TempDir();
    auto outcome = ParseBoardOptions({"--record", dir + GetParam().first, "--pcap", dir + GetParam().second});
    EXPECT_FALSE(outcome.ok());
    EXPECT_NE(outcome.why().find("--record and --pcap name the same file"), std::string::npos) << outcome.why();
}

INSTANTIATE_TEST_SUITE_P(Spellings, SameRecordingFile,
                         ::testing::Values(std::pair<std::string, std::string>{"bus.rec", "bus.rec"},
                                           std::pair<std::string, std::string>{"bus.rec", "./bus.rec"},
                                           std::pair<std::string, std::string>{"bus.rec", ".//./bus.rec"}));

TEST(Options, SameRecordingFileThroughALinkIsRefusedAndTwoFilesAreNot)
{
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::string dir = ::testing::TempDir() + "options_same_file_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/bus.rec";
    const std::string link = dir + "/alias.rec";
    {
        // The temporary stream creates an empty file and closes it at the end of the statement, so
        // the link made next points to a file that exists.
        std::ofstream(file) << "";
    }
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ParseBoardOptions({"--record", file, "--pcap", link}).ok());
    // The path leaves the directory and enters it again: for /tmp/d it is /tmp/d/../d/bus.rec. The
    // substr call takes the last component, the part after the final slash.
    EXPECT_FALSE(
        ParseBoardOptions({"--record", dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/bus.rec", "--pcap", file})
            .ok());
    // This is the counterpart of the refusals: two names in one directory are accepted, although
    // bus.pcap does not exist yet.
    auto apart = ParseBoardOptions({"--record", file, "--pcap", dir + "/bus.pcap"});
    EXPECT_TRUE(apart.ok()) << apart.why();
    // Removing the link leaves its target in place, so both are removed, and before the directory,
    // because rmdir fails on one that is not empty.
    std::remove(link.c_str());
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

TEST(Options, HelpListsEveryOptionOnItsOwnLine)
{
    auto outcome = ParseBoardOptions({"--help"});
    EXPECT_TRUE(outcome->help);
    std::string help = vboard::BoardOptionsHelp("prog");
    for (const char* option : {"--clock", "--cpu", "--id-byte", "--tick-start", "--key-at", "--time-limit",
                               "--trace-io", "--bitrate", "--peer", "--replay", "--replay-channel", "--record",
                               "--pcap", "--error-frames", "--fault", "--leds", "--bus", "--help"}) {
        // The newline and two spaces tie the match to the start of a help line. The space after
        // the name keeps --replay from being satisfied by the line of --replay-channel.
        EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    }
}

TEST(Options, ControllerSelectsTheInterruptOutputVariant)
{
    // Standard is both the default and a value that can be given, so naming it changes nothing.
    EXPECT_EQ(ParseBoardOptions({})->config.controller, vboard::IrqVariant::Standard);
    EXPECT_EQ(ParseBoardOptions({"--controller", "strict"})->config.controller, vboard::IrqVariant::Strict);
    EXPECT_EQ(ParseBoardOptions({"--controller=standard"})->config.controller, vboard::IrqVariant::Standard);
    const auto bad = ParseBoardOptions({"--controller", "lax"});
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.why().find("--controller"), std::string::npos) << bad.why();
    EXPECT_NE(vboard::BoardOptionsHelp("prog").find("\n  --controller "), std::string::npos);
}

}  // namespace
