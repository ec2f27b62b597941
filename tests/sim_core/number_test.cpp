/*
 * Checks ParseNumber, which turns text into an unsigned 64-bit value under a given form and an
 * inclusive range. The tables of accepted and refused texts are parsed with the full 64-bit range,
 * so that the form alone decides; separate cases then try the ends of a range and the wording of
 * the reasons. A result either holds a value, read with *, or tells through why() what was
 * expected.
 */
#include "sim_core/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using simcore::NumberForm;
using simcore::ParseNumber;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Accepted {
    const char* text;
    NumberForm form;
    std::uint64_t value;
};

TEST(Number, AcceptsDigitsOfItsForm)
{
    // A leading zero does not mean octal, and Hex takes bare digits where DecimalOrHex wants 0x
    // before them.
    const Accepted cases[] = {
        {"0", NumberForm::Decimal, 0},
        {"125000", NumberForm::Decimal, 125000},
        {"18446744073709551615", NumberForm::Decimal, kMax},
        {"1f", NumberForm::Hex, 0x1F},
        {"1F", NumberForm::Hex, 0x1F},
        {"FFFFFFFFFFFFFFFF", NumberForm::Hex, kMax},
        {"0x1E848", NumberForm::DecimalOrHex, 0x1E848},
        {"0X1e848", NumberForm::DecimalOrHex, 0x1E848},
        {"007", NumberForm::DecimalOrHex, 7},
    };
    for (const Accepted& c : cases) {
        auto n = ParseNumber(c.text, c.form, 0, kMax);
        ASSERT_TRUE(n.ok()) << c.text << ": " << n.why();
        EXPECT_EQ(*n, c.value) << c.text;
    }
}

struct Refused {
    // A std::string rather than a const char*, so that the case with a NUL after the 5 keeps its
    // length of 2.
    std::string text;
    NumberForm form;
};

TEST(Number, RefusesSignsSpacesAndStrayCharacters)
{
    // The signs after 0x matter because strtoull would take them and wrap: -FFFFFFFFFFFFF000 in
    // base 16 becomes 0x1000, a plausible value.
    const Refused cases[] = {
        {"", NumberForm::Decimal},
        {"-1", NumberForm::Decimal},
        {"+5", NumberForm::Decimal},
        {" 5", NumberForm::Decimal},
        {"\t5", NumberForm::Decimal},
        {"5 ", NumberForm::Decimal},
        {"5\n", NumberForm::Decimal},
        {"1f", NumberForm::Decimal},
        {"0x10", NumberForm::Decimal},
        {"0x10", NumberForm::Hex},
        {"0x", NumberForm::DecimalOrHex},
        {"0x-0", NumberForm::DecimalOrHex},
        {"0x+5", NumberForm::DecimalOrHex},
        {"0x 5", NumberForm::DecimalOrHex},
        {"0x-FFFFFFFFFFFFF000", NumberForm::DecimalOrHex},
        {"0x-FFFFFFFFFFFFFF01", NumberForm::DecimalOrHex},
        {std::string("5\0", 2), NumberForm::Decimal},
    };
    for (const Refused& c : cases) {
        auto n = ParseNumber(c.text, c.form, 0, kMax);
        // The message, and so *n, is evaluated only when the expectation fails, that is when n
        // holds a value.
        EXPECT_FALSE(n.ok()) << "'" << c.text << "' gave " << *n;
        EXPECT_FALSE(n.why().empty());
    }
}

TEST(Number, RangeIsInclusiveAndOverflowIsOutOfRange)
{
    EXPECT_TRUE(ParseNumber("5000", NumberForm::Decimal, 5000, 1000000).ok());
    EXPECT_TRUE(ParseNumber("1000000", NumberForm::Decimal, 5000, 1000000).ok());
    auto low = ParseNumber("4999", NumberForm::Decimal, 5000, 1000000);
    EXPECT_FALSE(low.ok());
    EXPECT_EQ(low.why(), "expected a number from 5000 to 1000000");
    EXPECT_FALSE(ParseNumber("1000001", NumberForm::Decimal, 5000, 1000000).ok());
    // This is 2^64, one above kMax; the next line gives the same value in hexadecimal.
    EXPECT_FALSE(ParseNumber("18446744073709551616", NumberForm::Decimal, 0, kMax).ok());
    EXPECT_FALSE(ParseNumber("10000000000000000", NumberForm::Hex, 0, kMax).ok());
    EXPECT_FALSE(ParseNumber("99999999999999999999999", NumberForm::Decimal, 0, kMax).ok());
}

TEST(Number, ReasonNamesTheExpectedForm)
{
    EXPECT_EQ(ParseNumber("x", NumberForm::Decimal, 0, 9).why(), "expected decimal digits");
    EXPECT_EQ(ParseNumber("g", NumberForm::Hex, 0, 9).why(), "expected hexadecimal digits");
    EXPECT_EQ(ParseNumber("0xg", NumberForm::DecimalOrHex, 0, 9).why(),
              "expected decimal digits, or 0x and hexadecimal digits");
}

}  // namespace
