// The formatter against the host's own printf, conversion by conversion:
// every combination of flags, width, precision and length with values at the
// edges of 8, 16 and 32 bits. The controller's int is 16 bits and its long 32,
// so the host is asked for the same conversion on a short (or a char, or a
// 32-bit long), which its printf converts the argument to.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "controller_runtime.h"
#include "test_support/test_board.h"

namespace {

using testboard::VirtualConfig;

// An argument given to '*': none, or its value.
struct Star {
    bool given;
    int value;
};

class FormatTable : public ::testing::Test {
protected:
    // What the controller prints for `format` with the star arguments and a value.
    std::string Controller(const std::string& format, Star width, Star precision, bool isLong, std::int32_t value)
    {
        // The console is emptied first, so what is read back below comes from this one conversion.
        board.ClearConsole();
        std::int16_t produced = 0;
        // A long goes over as the 32-bit value, anything else as an int. The format's own length
        // text has to agree with isLong, since it decides how much of the argument is read.
        if (isLong) {
            produced = Call(format.c_str(), width, precision, value);
        } else {
            produced = Call(format.c_str(), width, precision, static_cast<int>(value));
        }
        const std::string& printed = board.Console();
        // The return value is checked against the characters that really reached the console. This
        // has to be EXPECT, because gtest's ASSERT macros only work in functions returning void.
        EXPECT_EQ(produced, static_cast<std::int16_t>(printed.size())) << format;
        return printed;
    }

    // Passes the star arguments in the order printf takes them: width, then precision, then the
    // value. An argument list is fixed when compiled, so each combination of stars needs a call of
    // its own. A star argument passed without its '*' in the format would be printed as the value.
    template <typename T>
    static std::int16_t Call(const char* format, Star width, Star precision, T value)
    {
        if (width.given && precision.given) {
            return ConPrintf(format, width.value, precision.value, value);
        }
        if (width.given) {
            return ConPrintf(format, width.value, value);
        }
        if (precision.given) {
            return ConPrintf(format, precision.value, value);
        }
        return ConPrintf(format, value);
    }

    template <typename T>
    static std::string Host(const std::string& format, Star width, Star precision, T value)
    {
        // snprintf returns the length the text would have had uncut, and that length is used below
        // to build the string. The buffer must therefore stay longer than the longest result;
        // widths here go to 12, precisions to 11 and the texts to 13 characters.
        char text[512];
        int n = 0;
        // The formats are built from a fixed table of conversions below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (width.given && precision.given) {
            n = std::snprintf(text, sizeof text, format.c_str(), width.value, precision.value, value);
        } else if (width.given) {
            n = std::snprintf(text, sizeof text, format.c_str(), width.value, value);
        } else if (precision.given) {
            n = std::snprintf(text, sizeof text, format.c_str(), precision.value, value);
        } else {
            n = std::snprintf(text, sizeof text, format.c_str(), value);
        }
#pragma GCC diagnostic pop
        return std::string(text, static_cast<std::size_t>(n));
    }

    // gtest builds a new fixture for each test, so each test starts with its own board.
    vboard::Board board{VirtualConfig()};
};

const std::vector<std::string> kFlagChars = {"-", "+", " ", "#", "0"};

// Every subset of the flags, each in the order of kFlagChars.
std::vector<std::string> FlagSets()
{
    std::vector<std::string> sets;
    // Bit i of the mask takes the i-th flag. Mask 9 has bits 0 and 3 set and gives "-#"; mask 0
    // gives the empty set. Five flags make 32 sets.
    for (unsigned mask = 0; mask < (1u << kFlagChars.size()); ++mask) {
        std::string flags;
        for (std::size_t i = 0; i < kFlagChars.size(); ++i) {
            if ((mask >> i) & 1u) {
                flags += kFlagChars[i];
            }
        }
        sets.push_back(flags);
    }
    return sets;
}

// A width or precision as written in the format, with the argument it needs. star.given must be
// true exactly when the text holds a '*', or the arguments shift by one against the format.
struct Part {
    std::string text;
    Star star;
};

// A negative star width means the '-' flag with the positive width, so -9 pads on the right to 9.
// The fixed widths run from none through one too small to matter for most numbers to wider than
// ten digits.
const std::vector<Part> kWidths = {{"", {false, 0}}, {"1", {false, 0}}, {"9", {false, 0}}, {"12", {false, 0}},
                                   {"*", {true, 9}}, {"*", {true, -9}}, {"*", {true, 0}}};
// "." and ".0" both mean precision zero, with which the value 0 prints no digits in decimal and
// hex. A negative star precision counts as none given. ".11" is longer than any 32-bit decimal and
// so forces leading zeros.
const std::vector<Part> kPrecisions = {{"", {false, 0}},   {".", {false, 0}},   {".0", {false, 0}}, {".1", {false, 0}},
                                       {".4", {false, 0}}, {".11", {false, 0}}, {".*", {true, 3}},  {".*", {true, -1}}};
// Many values don't fit the shorter sizes, so the cut is tested as well. In 16 bits 40000 prints
// as -25536 with d but 40000 with u, 65536 becomes 0 and 70000 becomes 4464.
const std::vector<std::int32_t> kValues = {0,          1,         -1,        7,          8,          9,     10,
                                           15,         16,        127,       -128,       255,        256,   32767,
                                           -32768,     40000,     65535,     65536,      70000,      0x7FF, 123456789,
                                           -123456789, INT32_MAX, INT32_MIN, 0x1FFFFFFF, -0x543210FF};

TEST_F(FormatTable, NumbersMatchTheHostsPrintfOnTheControllersSizes)
{
    struct Length {
        const char* controller;
        const char* host;  // the same size on the host
        bool isLong;
    };
    // The controller's plain int has 16 bits, so the host is asked for "h" there. With "l" the
    // host's long may be wider than 32 bits, which the casts below make up for.
    const Length lengths[] = {{"", "h", false}, {"h", "h", false}, {"hh", "hh", false}, {"l", "l", true}};
    const char conversions[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    unsigned compared = 0;
    for (const std::string& flags : FlagSets()) {
        for (const Part& width : kWidths) {
            for (const Part& precision : kPrecisions) {
                for (const Length& length : lengths) {
                    for (char conversion : conversions) {
                        // Flags, width and precision must stand in this order in a printf format.
                        // With "-", "*", ".4" and length "h", conversion d gives "[%-*.4hd]"; the
                        // brackets make padding at either end visible in a failure.
                        const std::string options = flags + width.text + precision.text;
                        const std::string ours = "[%" + options + length.controller + conversion + "]";
                        const std::string host = "[%" + options + length.host + conversion + "]";
                        const bool isSigned = conversion == 'd' || conversion == 'i';
                        for (std::int32_t value : kValues) {
                            const std::string printed =
                                Controller(ours, width.star, precision.star, length.isLong, value);
                            std::string expected;
                            if (!length.isLong) {
                                // The value goes in uncut. The host's h or hh narrows it to short
                                // or char, as the controller must.
                                expected = Host(host, width.star, precision.star, static_cast<int>(value));
                            } else if (isSigned) {
                                // The cast keeps the sign in a host long of 64 bits.
                                expected = Host(host, width.star, precision.star, static_cast<long>(value));
                            } else {
                                // Going through 32 unsigned bits first stops the sign from
                                // spreading into a 64-bit long: -1 must give ffffffff, not sixteen
                                // f's.
                                expected = Host(host, width.star, precision.star,
                                                static_cast<unsigned long>(static_cast<std::uint32_t>(value)));
                            }
                            // Stops at the first difference; the loops make over a million
                            // comparisons, and one fault could otherwise flood the output.
                            ASSERT_EQ(printed, expected) << ours << " of " << value;
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    // Guards against a table emptied by mistake, with which the loops would pass without comparing
    // anything. The present tables give 32 x 7 x 8 x 4 x 6 x 26 = 1118208.
    EXPECT_GT(compared, 100000u);
}

TEST_F(FormatTable, CharactersAndStringsMatchTheHostsPrintf)
{
    const char* texts[] = {"", "a", "abc", "a longer text"};
    // Of the flags only '-' is used, because the C standard leaves '#' and '0' undefined for s and
    // c, and the host would be no measure for them.
    for (const char* flags : {"", "-"}) {
        for (const Part& width : kWidths) {
            for (const Part& precision : kPrecisions) {
                const std::string opening = std::string("<%") + flags + width.text + precision.text;
                // A precision limits how much of a string is taken: ".1" turns "abc" into "a", and
                // ".0" leaves only the padding.
                for (const char* text : texts) {
                    const std::string format = opening + "s>";
                    board.ClearConsole();
                    Call(format.c_str(), width.star, precision.star, text);
                    ASSERT_EQ(board.Console(), Host(format, width.star, precision.star, text)) << format << text;
                }
                // The C standard gives no meaning to a precision with %c, so characters are
                // compared by width alone.
                if (precision.text.empty()) {
                    const std::string format = opening + "c>";
                    board.ClearConsole();
                    Call(format.c_str(), width.star, precision.star, 'q');
                    ASSERT_EQ(board.Console(), Host(format, width.star, precision.star, 'q')) << format;
                }
            }
        }
    }
}

// Text between the conversions, and what is no conversion, as written.
TEST_F(FormatTable, TextAroundConversionsIsKeptAsWritten)
{
    struct Case {
        const char* format;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text", "plain text"}, {"%d%%%d", "1%1"},      {"a%qb", "a%qb"},   {"a%-5qb", "a%-5qb"},
        {"end %", "end %"},           {"end %-3", "end %-3"}, {"%d,%d,", "1,1,"},
    };
    for (const Case& c : cases) {
        board.ClearConsole();
        // Two arguments are passed whatever the format. "%d,%d," takes both, and formats with
        // fewer conversions leave the rest unread.
        EXPECT_EQ(ConPrintf(c.format, 1, 1), static_cast<std::int16_t>(c.expected.size())) << c.format;
        EXPECT_EQ(board.Console(), c.expected) << c.format;
    }
}

// The text is cut at 255 characters wherever its end falls: in plain text,
// in a number's digits or padding, in a string, in what is no conversion.
TEST_F(FormatTable, TextIsCutAt255CharactersWhereverTheEndFalls)
{
    constexpr std::size_t kMaxText = 255;
    struct Case {
        const char* conversion;  // after the plain text
        std::string whole;       // what it gives uncut
    };
    // The two numeric cases with padding get 0xFFFF. As 16 bits that is ffff for x and -1 for d,
    // hence "-0000001" in eight places.
    const Case cases[] = {
        {"%lu", "4294967295"}, {"%s", "0123456789"}, {"%-12x|", "ffff        |"}, {"%%tail", "%tail"},
        {"%c%c", "xx"},        {"%q", "%q"},         {"%08d", "-0000001"},        {"tail", "tail"},
    };
    for (const Case& c : cases) {
        // Runs from 241 to 256 plain characters. The longest conversion text has 13 characters, so
        // at 241 it still fits whole (254); after that the cut moves through it one character at a
        // time, and from 255 on nothing of it is left.
        for (std::size_t plain = kMaxText - 14; plain <= kMaxText + 1; ++plain) {
            const std::string format = std::string(plain, 'a') + c.conversion;
            std::string expected = (std::string(plain, 'a') + c.whole).substr(0, kMaxText);
            board.ClearConsole();
            std::int16_t produced = 0;
            // Each conversion needs arguments of the type it reads. The last branch serves the int
            // conversions and those that read no argument.
            if (std::string(c.conversion) == "%lu") {
                produced = ConPrintf(format.c_str(), static_cast<std::uint32_t>(4294967295u));
            } else if (std::string(c.conversion) == "%s") {
                produced = ConPrintf(format.c_str(), "0123456789");
            } else if (std::string(c.conversion) == "%c%c") {
                produced = ConPrintf(format.c_str(), 'x', 'x');
            } else {
                produced = ConPrintf(format.c_str(), 0xFFFF, 0);
            }
            ASSERT_EQ(board.Console(), expected) << c.conversion << " after " << plain;
            EXPECT_EQ(produced, static_cast<std::int16_t>(expected.size())) << c.conversion << " after " << plain;
        }
    }
}

}  // namespace
