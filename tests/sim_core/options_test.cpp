// The table-driven command-line parser: values, positional arguments, the
// refusals and the help made from the table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim_core/options.h"

namespace {

// Parses argument lists through tables whose entries write straight into the fields of a struct,
// then compares the fields, the exact refusal or the help text. One table has long names with
// joined or separate values, the other one-dash names whose value is the next argument. The struct
// must outlive the table made over it. A failed parse tests false and gives its reason in why().
enum class Colour { Red, Green, Blue };

// The defaults differ from every value the first test parses, so a value that was not stored shows
// up.
struct Settings {
    std::uint32_t count = 0;
    std::optional<std::uint8_t> level;
    std::vector<std::uint64_t> times;
    std::string file;
    Colour colour = Colour::Red;
    bool verbose = false;
    bool help = false;
    std::vector<std::string> rest;
};

// The order of the entries matters: the help test expects its lines in the same order.
std::vector<simcore::Option> Table(Settings& s)
{
    return {
        simcore::Number("--count", "N", "how many", s.count, 1, 10),
        simcore::Number("--level", "N", "a level\nsecond line", s.level, 0, 255),
        simcore::Number("--at", "MS", "a time (may repeat)", s.times, 0, 1000, "milliseconds"),
        simcore::Value("--file", "FILE", "a file", s.file, simcore::NonEmpty("a file name")),
        simcore::Choice("--colour", "a colour", s.colour,
                        {{"red", Colour::Red}, {"green", Colour::Green}, {"blue", Colour::Blue}}),
        simcore::Flag("--verbose", "say more", s.verbose),
        simcore::Flag("--help", "this list", s.help, "-h"),
    };
}

TEST(OptionTable, TakesEveryKindOfValueAndThePositionalArguments)
{
    Settings s;
    const auto table = Table(s);
    // 0x0A is 10, the top of the range of --count. --at comes twice and appends 5, then 16. The
    // first "-" follows --file and is its value; the second follows a complete option and is
    // positional.
    auto parsed = simcore::ParseOptions(table,
                                        {"in.com", "--count=0x0A", "--level", "7", "--at", "5", "--at=0x10", "--file",
                                         "-", "--colour=blue", "-", "--verbose", "-h"},
                                        [&s](const std::string& arg) {
                                            s.rest.push_back(arg);
                                            return simcore::Applied::Ok({});
                                        });
    ASSERT_TRUE(parsed) << parsed.why();
    EXPECT_EQ(s.count, 10u);
    EXPECT_EQ(s.level, 7);
    EXPECT_EQ(s.times, (std::vector<std::uint64_t>{5, 16}));
    EXPECT_EQ(s.file, "-");
    EXPECT_EQ(s.colour, Colour::Blue);
    EXPECT_TRUE(s.verbose);
    EXPECT_TRUE(s.help);
    EXPECT_EQ(s.rest, (std::vector<std::string>{"in.com", "-"}));
}

// The message is compared whole, so a change of wording in the parser has to be made here too.
struct Refusal {
    std::vector<std::string> args;
    std::string why;
};

class OptionRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(OptionRefusals, NameTheOptionOnOneLine)
{
    Settings s;
    // No handler for positional arguments is passed here, which is why "stray" is refused.
    auto parsed = simcore::ParseOptions(Table(s), GetParam().args);
    EXPECT_FALSE(parsed);
    EXPECT_EQ(parsed.why(), GetParam().why);
}

// 11 is one past the range of --count. "--file=" does carry a value, an empty one, so it fails the
// entry's own check and not for want of a value. A near miss such as --colur gets a suggestion;
// --zzzzzzzz and -v get none.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionRefusals,
    ::testing::Values(
        Refusal{{"--count", "11"}, "bad value '11' for --count: expected a number from 1 to 10"},
        Refusal{{"--at", "x"},
                "bad value 'x' for --at: expected decimal digits, or 0x and hexadecimal digits (milliseconds)"},
        Refusal{{"--file="}, "bad value '' for --file: expected a file name"},
        Refusal{{"--colour", "pink"}, "bad value 'pink' for --colour: expected red, green or blue"},
        Refusal{{"--verbose=yes"}, "option --verbose takes no value"},
        Refusal{{"--count"}, "option --count needs a value (N)"}, Refusal{{"stray"}, "unexpected argument 'stray'"},
        Refusal{{"--colur", "red"}, "unknown option --colur; did you mean --colour? (--help lists the options)"},
        Refusal{{"--verb"}, "unknown option --verb; did you mean --verbose? (--help lists the options)"},
        Refusal{{"--zzzzzzzz"}, "unknown option --zzzzzzzz (--help lists the options)"},
        Refusal{{"-v"}, "unknown option -v (--help lists the options)"}));

TEST(OptionTable, HelpHasALineForEachOptionInTheTablesOrder)
{
    Settings s;
    // The descriptions start at column 28, three spaces after the longest entry, and a line break
    // inside a description is indented to the same column. The alias -h is not listed.
    EXPECT_EQ(simcore::OptionsHelp(Table(s)),
              "  --count N                 how many\n"
              "  --level N                 a level\n"
              "                            second line\n"
              "  --at MS                   a time (may repeat)\n"
              "  --file FILE               a file\n"
              "  --colour red|green|blue   a colour\n"
              "  --verbose                 say more\n"
              "  --help                    this list\n");
}

}  // namespace

namespace {

// Short names as can-utils takes them: one dash, the value the next argument.
struct Short {
    std::uint32_t gap = 0;
    bool extended = false;
    bool refused = false;
};

// The action of -x refuses each time, so that a failure raised by an entry itself can be tested.
std::vector<simcore::Option> ShortTable(Short& s)
{
    return {
        simcore::Number("-g", "MS", "a gap", s.gap, 0, 100),
        simcore::Flag("-e", "extended", s.extended),
        simcore::Action("-x", "", "a flag that refuses",
                        [](std::string_view) { return simcore::Applied::Fail("not here"); }),
    };
}

TEST(OptionTable, ShortNamesTakeTheNextArgumentAsTheirValue)
{
    Short s;
    std::vector<std::string> rest;
    // -g takes "7", so "host:1" is positional, and options after it are still read.
    auto parsed = simcore::ParseOptions(ShortTable(s), {"-g", "7", "host:1", "-e"}, [&rest](const std::string& arg) {
        rest.push_back(arg);
        return simcore::Applied::Ok({});
    });
    ASSERT_TRUE(parsed) << parsed.why();
    EXPECT_EQ(s.gap, 7u);
    EXPECT_TRUE(s.extended);
    EXPECT_EQ(rest, (std::vector<std::string>{"host:1"}));
}

TEST(OptionTable, ShortNamesRefuseJoinedValuesAndSuggestTheNearest)
{
    Short s;
    // The whole of "-g=7" is looked up as a name, since short names take no joined value.
    EXPECT_EQ(simcore::ParseOptions(ShortTable(s), {"-g=7"}).why(),
              "unknown option -g=7; did you mean -g? (--help lists the options)");
    // -q is one letter away from -g, -e and -x alike; the expected suggestion is the one that
    // stands first in the table.
    EXPECT_EQ(simcore::ParseOptions(ShortTable(s), {"-q"}).why(),
              "unknown option -q; did you mean -g? (--help lists the options)");
    EXPECT_EQ(simcore::ParseOptions(ShortTable(s), {"-g", "101"}).why(),
              "bad value '101' for -g: expected a number from 0 to 100");
    EXPECT_EQ(simcore::ParseOptions(ShortTable(s), {"-g"}).why(), "option -g needs a value (MS)");
}

TEST(OptionTable, AFlagThatRefusesNamesTheOptionAlone)
{
    Short s;
    EXPECT_EQ(simcore::ParseOptions(ShortTable(s), {"-x"}).why(), "option -x: not here");
}

}  // namespace
