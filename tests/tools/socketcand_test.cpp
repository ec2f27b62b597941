// The socketcand side of the bus server: reading, parsing and formatting.
#include <gtest/gtest.h>

#include "socketcand.h"

namespace {

using canbus::socketcand::Input;
using canbus::socketcand::Reader;

// Takes inputs until Next() has none ready, so a message that is still open stays in the reader
// for a later Feed(). The cap of 100 rounds makes a reader that never runs dry fail the size
// checks instead of hanging the test.
std::vector<Input> ReadAll(Reader& r)
{
    std::vector<Input> out;
    for (int i = 0; i < 100; ++i) {
        auto in = r.Next();
        if (!in) {
            break;
        }
        out.push_back(*in);
    }
    return out;
}

TEST(SocketcandReader, SplitsMessagesAndReportsGarbage)
{
    Reader r;
    // The blanks before "junk" give no input of their own, while "junk" gives one error without
    // words. "< echo" has no closing bracket yet, hence three inputs and not four.
    r.Feed("< open can0 ><rawmode>\n  junk< echo");
    auto got = ReadAll(r);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].words, (std::vector<std::string>{"open", "can0"}));
    EXPECT_EQ(got[1].words, (std::vector<std::string>{"rawmode"}));
    EXPECT_TRUE(got[2].words.empty());
    EXPECT_FALSE(got[2].error.empty());
    r.Feed(" >");
    got = ReadAll(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].words, (std::vector<std::string>{"echo"}));
}

TEST(SocketcandReader, BoundsMessageLength)
{
    Reader r;
    // No '>' is fed here: the error has to come as soon as the bound is passed, not when the
    // message closes.
    r.Feed("<" + std::string(canbus::socketcand::kMaxMessageLength + 10, 'x'));
    auto got = ReadAll(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].error.empty());
    r.Feed(std::string(1000, 'y') + "> < echo >");  // the rest of the long one is dropped
    got = ReadAll(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].words, (std::vector<std::string>{"echo"}));

    Reader unclosed;
    // A '<' inside an open message ends that message with an error and starts the next, so the
    // echo survives.
    unclosed.Feed("< send 123 < echo >");
    got = ReadAll(unclosed);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].error.empty());
    EXPECT_EQ(got[1].words, (std::vector<std::string>{"echo"}));
}

// The words are what follows "send": identifier, length, then data bytes. The fields after ok are
// compared only when ok is true.
struct SendCase {
    std::vector<std::string> words;
    bool ok;
    std::uint32_t id;
    bool extended;
    std::uint8_t dlc;
};

TEST(SocketcandSend, ParsesIdentifiersAsTheClientsWriteThem)
{
    // The refused rows are, in order: one above the 29-bit maximum, nine digits, a digit that is
    // not hex, a length above 8, fewer bytes than the length says, a byte of 0x100, and no length
    // at all.
    const SendCase cases[] = {
        {{"12345675", "4", "1", "2", "3", "a4"}, true, 0x12345675, true, 4},
        {{"678", "8", "12", "23", "34", "45", "56", "67", "78", "89"}, true, 0x678, false, 8},
        {{"7FF", "0"}, true, 0x7FF, false, 0},
        {{"5", "1", "ff"}, true, 0x5, false, 1},
        {{"800", "0"}, true, 0x800, true, 0},       // unpadded, above 0x7FF: extended
        {{"00000123", "0"}, true, 0x123, true, 0},  // 8 characters: extended
        {{"1FFFFFFF", "0"}, true, 0x1FFFFFFF, true, 0},
        {{"20000000", "0"}, false, 0, false, 0},
        {{"123456789", "0"}, false, 0, false, 0},
        {{"12G", "0"}, false, 0, false, 0},
        {{"123", "9", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, false, 0, false, 0},
        {{"123", "2", "1"}, false, 0, false, 0},
        {{"123", "1", "100"}, false, 0, false, 0},
        {{"123"}, false, 0, false, 0},
    };
    for (const SendCase& c : cases) {
        auto f = canbus::socketcand::ParseSend(c.words);
        SCOPED_TRACE(c.words[0]);
        ASSERT_EQ(f.ok(), c.ok) << f.why();
        if (c.ok) {
            EXPECT_EQ(f->id, c.id);
            EXPECT_EQ(f->extended, c.extended);
            EXPECT_EQ(f->dlc, c.dlc);
            EXPECT_FALSE(f->remote);
        } else {
            EXPECT_FALSE(f.why().empty());
        }
    }
    auto f = canbus::socketcand::ParseSend({"12345675", "4", "1", "2", "3", "a4"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data[0], 1);
    EXPECT_EQ(f->data[3], 0xA4);
}

TEST(SocketcandFrame, FormatsPaddedIdentifiersAndData)
{
    vbus::Frame ext;
    ext.id = 0x1234;
    ext.extended = true;
    ext.dlc = 2;
    ext.data = {0x0A, 0xFF};
    // The time is cut to microseconds, not rounded: the last 789 ns vanish and .123456 stays.
    EXPECT_EQ(canbus::socketcand::FormatFrame(ext, 1700000000123456789ull),
              "< frame 00001234 1700000000.123456 0AFF >");
    vbus::Frame std;
    std.id = 0x7;
    std.dlc = 0;
    EXPECT_EQ(canbus::socketcand::FormatFrame(std, 2 * simcore::kNanosPerSecond + 5000), "< frame 007 2.000005  >");
    // A remote frame goes out like one without data; its length of 4 does not appear in the text.
    std.remote = true;
    std.dlc = 4;
    EXPECT_EQ(canbus::socketcand::FormatFrame(std, 0), "< frame 007 0.000000  >");
}

TEST(SocketcandFormat, AnErrorCarriesNoBracketThatWouldEndItEarly)
{
    EXPECT_EQ(canbus::socketcand::FormatError("a <b> c"), "< error a (b) c >");
    // Every error the reader gives goes out as one message.
    Reader r;
    r.Feed("< open <x> junk <" + std::string(200, 'A') + "> <>");
    for (auto in = r.Next(); in; in = r.Next()) {
        if (!in->error.empty()) {
            const std::string sent = canbus::socketcand::FormatError(in->error);
            // The first '>' is the last character and the last '<' is the first, so the text holds
            // exactly one of each.
            EXPECT_EQ(sent.find('>'), sent.size() - 1) << sent;
            EXPECT_EQ(sent.rfind('<'), 0u) << sent;
        }
    }
}

}  // namespace
