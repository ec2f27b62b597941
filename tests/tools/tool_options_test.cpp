// The command lines of canbus send, gen, dump and stats through their option
// tables: can-utils' letters and positional arguments as documented, the
// refusals on one line, and the help made from the tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_options.h"

namespace {

using canbus::DumpStamp;

TEST(ToolOptions, SendTakesTheServerAndTheFrame)
{
    // The identifier's eight hex digits make the frame extended, and R3 asks for a remote frame of
    // length 3.
    auto c = canbus::ParseSendCommand({"127.0.0.1:29500", "12345678#R3"});
    ASSERT_TRUE(c) << c.why();
    EXPECT_EQ(c->server, "127.0.0.1:29500");
    EXPECT_EQ(c->frame.id, 0x12345678u);
    EXPECT_TRUE(c->frame.extended);
    EXPECT_TRUE(c->frame.remote);
    EXPECT_EQ(c->frame.dlc, 3);
}

TEST(ToolOptions, GenTakesEveryCangenLetterAndTheLongSeedEitherWay)
{
    // The gap is in milliseconds and may have a fraction: 0.5 becomes 500 us. The identifier is
    // read as hex without a prefix, and a given value for -I or -L selects the Fixed mode, where i
    // selects Increment for -D.
    auto c = canbus::ParseGenCommand(
        {"h:1", "-g", "0.5", "-I", "1234567", "-L", "3", "-D", "i", "-n", "40", "-e", "-R", "-m", "--seed=9"});
    ASSERT_TRUE(c) << c.why();
    const vbus::GenSettings& s = c->settings;
    EXPECT_EQ(c->server, "h:1");
    EXPECT_EQ(s.gap, 500 * simcore::kNanosPerMicro);
    EXPECT_EQ(s.idMode, vbus::GenMode::Fixed);
    EXPECT_EQ(s.id, 0x1234567u);
    EXPECT_EQ(s.lengthMode, vbus::GenMode::Fixed);
    EXPECT_EQ(s.length, 3);
    EXPECT_EQ(s.dataMode, vbus::GenMode::Increment);
    EXPECT_EQ(s.count, std::uint64_t{40});
    EXPECT_TRUE(s.extended && s.remote && s.mixed);
    EXPECT_EQ(s.seed, 9u);
    // Options may stand before the server: -n takes the "2" as its value, which leaves h:1 as the
    // first positional argument.
    auto spaced = canbus::ParseGenCommand({"-n", "2", "h:1", "--seed", "4"});
    ASSERT_TRUE(spaced) << spaced.why();
    EXPECT_EQ(spaced->server, "h:1");
    EXPECT_EQ(spaced->settings.seed, 4u);
    EXPECT_EQ(spaced->settings.count, std::uint64_t{2});
}

TEST(ToolOptions, DumpTakesFiltersAfterTheServerAndItsLetters)
{
    // Filters follow the server after commas, and a frame passes if one of them matches. 0x45A
    // passes through the second, as 0x45A & 0x700 is 0x400; 0x124 fails both, as the first
    // compares all 11 bits and 0x124 & 0x700 is 0x100.
    auto c = canbus::ParseDumpCommand({"h:1,123:7FF,400:700", "-L", "-t", "z", "-n", "3"});
    ASSERT_TRUE(c) << c.why();
    EXPECT_EQ(c->server, "h:1");
    EXPECT_TRUE(c->logFormat);
    EXPECT_EQ(c->stamp, DumpStamp::Zero);
    EXPECT_EQ(c->count, std::uint64_t{3});
    vbus::Frame f;
    f.id = 0x123;
    EXPECT_TRUE(c->filter.Passes(f));
    f.id = 0x124;
    EXPECT_FALSE(c->filter.Passes(f));
    f.id = 0x45A;
    EXPECT_TRUE(c->filter.Passes(f));
    // Identifier filters alone let this error through no more than they let through a frame they
    // don't match; -e, below, opens the way for it.
    EXPECT_FALSE(c->filter.PassesError(0x20));
    auto errors = canbus::ParseDumpCommand({"h:1", "-e"});
    ASSERT_TRUE(errors) << errors.why();
    EXPECT_TRUE(errors->filter.PassesError(0x20));
    EXPECT_FALSE(errors->logFormat);
    EXPECT_EQ(errors->stamp, DumpStamp::None);
    EXPECT_FALSE(errors->count);
}

TEST(ToolOptions, StatsTakesTheIntervalAndTheCount)
{
    auto c = canbus::ParseStatsCommand({"h:1", "-i", "100", "-n", "25"});
    ASSERT_TRUE(c) << c.why();
    EXPECT_EQ(c->server, "h:1");
    EXPECT_EQ(c->intervalMs, 100u);
    EXPECT_EQ(c->count, std::uint64_t{25});
    auto plain = canbus::ParseStatsCommand({"h:1"});
    ASSERT_TRUE(plain) << plain.why();
    // Without -i the interval is 1000 ms, and without -n the count stays empty rather than zero.
    EXPECT_EQ(plain->intervalMs, 1000u);
    EXPECT_FALSE(plain->count);
}

// A template because each parser returns a result type of its own. An accepted command line is
// recorded as a failure here, and the caller's comparison still runs.
template <typename Parse>
std::string Why(Parse parse, const std::vector<std::string>& args)
{
    auto c = parse(args);
    EXPECT_FALSE(c) << "accepted";
    return c.why();
}

TEST(ToolOptions, RefusalsNameTheArgumentAndTheNearestOption)
{
    // Each one-letter option is a single change away from -q, so this also pins which of the
    // equally near ones is suggested.
    EXPECT_EQ(Why(canbus::ParseGenCommand, {"h:1", "-q"}),
              "unknown option -q; did you mean -g? (--help lists the options)");
    EXPECT_EQ(Why(canbus::ParseGenCommand, {"h:1", "--sed", "3"}),
              "unknown option --sed; did you mean --seed? (--help lists the options)");
    EXPECT_EQ(Why(canbus::ParseGenCommand, {"h:1", "-L", "9"}),
              "bad value '9' for -L: expected r, i or a length from 0 to 8");
    EXPECT_EQ(Why(canbus::ParseGenCommand, {"h:1", "-g"}), "option -g needs a value (MS)");
    // The form with '=' belongs to long options such as --seed=9; after a single letter the whole
    // argument counts as an unknown option.
    EXPECT_EQ(Why(canbus::ParseGenCommand, {"h:1", "-e=1"}),
              "unknown option -e=1; did you mean -e? (--help lists the options)");
    EXPECT_EQ(Why(canbus::ParseDumpCommand, {"h:1", "-n", "0"}),
              "bad value '0' for -n: expected a count of frames from 1");
    EXPECT_EQ(Why(canbus::ParseDumpCommand, {"h:1", "-t", "x"}),
              "bad value 'x' for -t: expected a (absolute), d (delta) or z (from zero)");
    // The message quotes both the whole argument and the part that failed, which matters when
    // several filters are joined by commas.
    EXPECT_EQ(Why(canbus::ParseDumpCommand, {"h:1,123"}),
              "bad filter in 'h:1,123': '123': expected ID:MASK, ID~MASK, #ERRORMASK or j");
    EXPECT_EQ(Why(canbus::ParseStatsCommand, {"h:1", "-i", "5"}),
              "bad value '5' for -i: expected an interval of 10 to 3600000 ms");
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text; the wording after it is left free.
    EXPECT_EQ(Why(canbus::ParseSendCommand, {"h:1", "12#11"}).rfind("bad frame '12#11': expected 3", 0), 0u);
    EXPECT_EQ(Why(canbus::ParseSendCommand, {"h:1"}).rfind("usage: canbus send HOST:PORT FRAME", 0), 0u);
    EXPECT_EQ(Why(canbus::ParseStatsCommand, {"h:1", "h:2"}).rfind("unexpected argument 'h:2'; usage: canbus stats", 0),
              0u);
    EXPECT_EQ(Why(canbus::ParseDumpCommand, {}).rfind("usage: canbus dump", 0), 0u);
}

TEST(ToolOptions, HelpNeedsNoServerAndListsEveryOptionOfTheTable)
{
    // Help is accepted although the server is absent, which is otherwise refused with the usage
    // line.
    auto gen = canbus::ParseGenCommand({"--help"});
    ASSERT_TRUE(gen) << gen.why();
    EXPECT_TRUE(gen->help);
    ASSERT_TRUE(canbus::ParseStatsCommand({"-h"}));
    const std::string help = canbus::GenHelp();
    EXPECT_EQ(help.rfind("usage: canbus gen HOST:PORT", 0), 0u);
    // The line break and two blanks tie each name to the start of a line in the option list, and
    // the blank at the end keeps a longer name or value from matching. An option added to the
    // table needs its entry here to be covered.
    for (const char* name : {"\n  -g MS ", "\n  -I r|i|ID ", "\n  -L r|i|LEN ", "\n  -D r|i|DATA ", "\n  -n COUNT ",
                             "\n  -e ", "\n  -R ", "\n  -m ", "\n  --seed N ", "\n  --help "}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
    EXPECT_NE(canbus::DumpHelp().find("\n  -t a|d|z "), std::string::npos);
    EXPECT_NE(canbus::StatsHelp().find("\n  -i MS "), std::string::npos);
    EXPECT_NE(canbus::SendHelp().find("\n  --help "), std::string::npos);
}

}  // namespace
