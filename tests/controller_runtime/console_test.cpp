// Console output and the key test, against the virtual board's console and
// keyboard.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controller_runtime.h"
#include "test_support/test_board.h"

namespace {

using testboard::VirtualConfig;

// Drives the console functions of the runtime and compares the bytes that reach the virtual board,
// or the key word reported back, with fixed expectations. The functions take no board argument, so
// each test has a board built before its first call: the fixture's member, or a local one in the
// key tests. Console output accumulates until ClearConsole, which is why tests with several calls
// clear it in between. conExpandLf is a global that outlives the board, and TearDown sets it back
// to 0 so that no test inherits line feed expansion.
class Console : public ::testing::Test {
protected:
    void TearDown() override { conExpandLf = 0; }

    vboard::Board board{VirtualConfig()};
};

TEST_F(Console, PrintfSendsTheFormattedBytesAndReturnsTheirCount)
{
    // Ten characters of text plus the two line end bytes make 12. Expansion is off here, so the
    // line feed goes out without an added carriage return.
    EXPECT_EQ(ConPrintf("Default=%d\n\r", 26), 12);
    EXPECT_EQ(board.Console(), std::string("Default=26\x0A\x0D"));
}

// The call is stored as a function because a variable argument list cannot be kept as table data.
struct FormatCase {
    const char* name;
    std::function<int16_t()> call;
    std::string expected;
};

// int is 16 bits and long 32 bits on the controller.
std::vector<FormatCase> FormatCases()
{
    // The host passes a wider int, so conversions without l must keep only the low 16 bits: 40000
    // becomes 40000 - 65536 = -25536, and 70000 with %hd becomes 4464. Arguments for l are cast to
    // 32-bit types, because the host's own long may be wider than the controller's.
    return {
        {"negative_d", [] { return ConPrintf("%d", -1); }, "-1"},
        {"d_is_16_bits", [] { return ConPrintf("%d", 40000); }, "-25536"},
        {"d_min", [] { return ConPrintf("%d", -32768); }, "-32768"},
        {"i", [] { return ConPrintf("%i", 123); }, "123"},
        {"u_is_16_bits", [] { return ConPrintf("%u", -1); }, "65535"},
        {"u_wraps", [] { return ConPrintf("%u", 65537); }, "1"},
        {"x_lower", [] { return ConPrintf("%x", 0xBEEF); }, "beef"},
        {"x_is_16_bits", [] { return ConPrintf("%x", 0x12345); }, "2345"},
        {"X_upper", [] { return ConPrintf("%X", 0xBEEF); }, "BEEF"},
        {"o", [] { return ConPrintf("%o", 8); }, "10"},
        {"lx", [] { return ConPrintf("%lx", static_cast<uint32_t>(0x12345678u)); }, "12345678"},
        {"lX", [] { return ConPrintf("%lX", static_cast<uint32_t>(0xABCDEF01u)); }, "ABCDEF01"},
        {"lu_max", [] { return ConPrintf("%lu", static_cast<uint32_t>(0xFFFFFFFFu)); }, "4294967295"},
        {"ld_min", [] { return ConPrintf("%ld", static_cast<int32_t>(INT32_MIN)); }, "-2147483648"},
        {"ld_positive", [] { return ConPrintf("%ld", static_cast<int32_t>(70000)); }, "70000"},
        {"hd", [] { return ConPrintf("%hd", 70000); }, "4464"},
        {"hu", [] { return ConPrintf("%hu", -2); }, "65534"},
        {"width", [] { return ConPrintf("[%5d]", 42); }, "[   42]"},
        {"left", [] { return ConPrintf("[%-5d]", 42); }, "[42   ]"},
        {"zero_pad_sign", [] { return ConPrintf("[%05d]", -42); }, "[-0042]"},
        {"zero_pad_ignored_with_precision", [] { return ConPrintf("[%05.3d]", 7); }, "[  007]"},
        {"precision", [] { return ConPrintf("[%.3d]", 7); }, "[007]"},
        {"precision_zero_value_zero", [] { return ConPrintf("[%.0d]", 0); }, "[]"},
        {"plus", [] { return ConPrintf("%+d", 5); }, "+5"},
        {"space", [] { return ConPrintf("% d", 5); }, " 5"},
        {"alt_hex", [] { return ConPrintf("%#x", 255); }, "0xff"},
        {"alt_hex_zero", [] { return ConPrintf("%#x", 0); }, "0"},
        {"alt_octal", [] { return ConPrintf("%#o", 8); }, "010"},
        {"lx_width_zero", [] { return ConPrintf("%08lx", static_cast<uint32_t>(0xABCu)); }, "00000abc"},
        {"star_width", [] { return ConPrintf("[%*d]", 4, 9); }, "[   9]"},
        {"star_negative_width", [] { return ConPrintf("[%*d]", -4, 9); }, "[9   ]"},
        {"char", [] { return ConPrintf("%c%c", 'A', 'b'); }, "Ab"},
        {"string", [] { return ConPrintf("<%s>", "abc"); }, "<abc>"},
        {"string_precision", [] { return ConPrintf("<%.2s>", "abc"); }, "<ab>"},
        {"string_width", [] { return ConPrintf("<%5s|%-4s>", "ab", "c"); }, "<   ab|c   >"},
        {"percent", [] { return ConPrintf("100%%"); }, "100%"},
        {"mixed",
         [] {
             return ConPrintf("%d %lu %lx %x", 26, static_cast<uint32_t>(125000u), static_cast<uint32_t>(0x1FFFFFFFu),
                              0x7FF);
         },
         "26 125000 1fffffff 7ff"},
    };
}

TEST_F(Console, PrintfConversionsFollowTheControllersLibrary)
{
    for (const FormatCase& c : FormatCases()) {
        board.ClearConsole();
        const int16_t produced = c.call();
        EXPECT_EQ(board.Console(), c.expected) << c.name;
        // The return value must equal the number of bytes sent, so a wrong count fails even when
        // the text is right.
        EXPECT_EQ(produced, static_cast<int16_t>(c.expected.size())) << c.name;
    }
}

TEST_F(Console, PrintfCutsItsTextAt255Characters)
{
    // The full text would be 297 spaces and then "end". The cut at 255 falls within the padding,
    // so only spaces go out and the return value is the cut length, not 300.
    const int16_t produced = ConPrintf("%300s", "end");
    EXPECT_EQ(produced, 255);
    ASSERT_EQ(board.Console().size(), 255u);
    EXPECT_EQ(board.Console(), std::string(255, ' '));
    board.ClearConsole();
    // The buffer is whole again for the next call.
    EXPECT_EQ(ConPrintf("%s", "short"), 5);
    EXPECT_EQ(board.Console(), "short");
}

TEST_F(Console, PutStringSendsLineEndsAsTheTextHoldsThem)
{
    struct Case {
        const char* text;
        uint16_t expandLf;
        std::string expected;
    };
    // With expansion on, a carriage return goes before each line feed whatever stands next to it,
    // so "\n\r" becomes 0D 0A 0D. The expected text for "a\nb\n" is split into two literals
    // because a hex escape would otherwise take the following b as another digit.
    const Case cases[] = {
        {"", 0, ""},
        {"", 1, ""},
        {"\n", 0, "\x0A"},
        {"\n\r", 0, "\x0A\x0D"},
        {"\r\n", 0, "\x0D\x0A"},
        {"\n\r", 1, "\x0D\x0A\x0D"},
        {"a\nb\n", 1,
         "a\x0D\x0A"
         "b\x0D\x0A"},
        // Only 0x0A is a line feed: 0x8A widens to 0xFF8A.
        {"\x8A", 1, "\x8A"},
    };
    for (const Case& c : cases) {
        board.ClearConsole();
        conExpandLf = c.expandLf;
        EXPECT_EQ(ConPutString(c.text), 0);
        EXPECT_EQ(board.Console(), c.expected) << "expand " << c.expandLf;
    }
}

TEST_F(Console, PutCharComparesTheWholeArgumentWithLineFeed)
{
    conExpandLf = 1;
    ConPutChar(0x010A);  // not a line feed, low byte 0x0A goes out alone
    EXPECT_EQ(board.Console(), "\x0A");
    board.ClearConsole();
    ConPutChar(10);
    EXPECT_EQ(board.Console(), "\x0D\x0A");
    board.ClearConsole();
    conExpandLf = 0;
    // Only the low byte is sent: 0x0141 goes out as 0x41, the letter A.
    ConPutChar(0x0141);
    EXPECT_EQ(board.Console(), "A");
}

TEST_F(Console, KeyReadyIsZeroWithoutAKey)
{
    EXPECT_EQ(ConKeyReady(), 0);
    board.RunFor(5 * simcore::kNanosPerMilli);
    EXPECT_EQ(ConKeyReady(), 0);
}

// A key word whose low byte is 0 is reported as the word minus one: 0x3B00 gives 0x3AFF, and
// 0x0000 wraps to 0xFFFF, which stays distinct from the 0 that means no key. Other words come back
// unchanged, so 0x0100 and 0x00FF both read as 0x00FF.
struct KeyCase {
    uint16_t keyWord;
    uint16_t expected;
};

class KeyReady : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyReady, ReportsTheWaitingKeyWithoutTakingIt)
{
    vboard::Board board(VirtualConfig());
    board.PressKey(GetParam().keyWord);
    // Repeated reads must agree; a test that removed the key would report 0 on the second pass.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ConKeyReady(), GetParam().expected) << "read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyReady,
                         ::testing::Values(KeyCase{0x1C0D, 0x1C0D}, KeyCase{0x1E61, 0x1E61}, KeyCase{0x3B00, 0x3AFF},
                                           KeyCase{0x0000, 0xFFFF}, KeyCase{0x0100, 0x00FF}, KeyCase{0x00FF, 0x00FF}));

TEST(KeyReadyOrder, FirstWaitingKeyIsReported)
{
    vboard::Board board(VirtualConfig());
    // The two keys give different reports, so the result shows which one was looked at: the older,
    // 0x3B00, read as 0x3AFF.
    board.PressKey(0x3B00);
    board.PressKey(0x1C0D);
    EXPECT_EQ(ConKeyReady(), 0x3AFF);
}

}  // namespace
