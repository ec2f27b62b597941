/*
 * Checks the text form of a frame filter by parsing it and asking which frames get through. One
 * table runs each filter over a fixed list of frames and compares the outcome as a string of ones
 * and zeros. Error frames are tested apart, since they are passed by class bits and not by
 * identifier. The last table holds texts that must be refused, each with a part of the reason the
 * parser has to give.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_filter.h"

namespace {

using canbus::FrameFilter;
using vbus::Frame;

Frame Make(std::uint32_t id, bool extended, bool remote = false)
{
    Frame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    return f;
}

// The identifiers every filter is tried on.
const Frame kFrames[] = {
    Make(0x123, false),        // 0
    Make(0x123, false, true),  // 1: remote
    Make(0x124, false),        // 2
    Make(0x423, false),        // 3
    Make(0x7FF, false),        // 4
    Make(0x123, true),         // 5: extended 00000123
    Make(0x12345678, true),    // 6
    Make(0x12345679, true),    // 7
    Make(0x1234567F, true),    // 8
    Make(0x000, false),        // 9
};

// The position in `passes` is the index in kFrames, so adding or reordering frames means rewriting
// each string.
struct FilterCase {
    const char* filter;
    const char* passes;  // one '1' or '0' per frame of kFrames
};

TEST(FrameFilter, PassesTheFramesCandumpWould)
{
    // A frame passes ID:MASK when its identifier and the filter's agree in the mask's bits. For
    // "100:700", 0x124 & 0x700 is 0x100 and passes, while 0x423 gives 0x400 and does not. In the
    // mask, bit 31 compares the extended flag and bit 30 the remote flag, as in SocketCAN:
    // C00007FF checks both, 800007FF leaves data or remote open.
    const FilterCase cases[] = {
        {"123:7FF", "1100010000"},            // the low 11 bits: the extended 00000123 too
        {"123:C00007FF", "1000000000"},       // standard data frame 123 only
        {"123:800007FF", "1100000000"},       // standard, data or remote
        {"123~7FF", "0011101111"},            // everything else
        {"100:700", "1110010000"},            // 100 to 1FF (and extended ones with those bits)
        {"12345678:1FFFFFFF", "0000001000"},  // 8 digits: extended
        {"12345678:1FFFFFF0", "0000001110"},
        {"12345678:9FFFFFF0", "0000001110"},
        {"123:7FF,12345678:1FFFFFFF", "1100011000"},  // several: either
        {"100:700,123~7FF,j", "0010000000"},          // joined: both
        {"0:0", "1111111111"},
        {"#FFFFFFFF", "1111111111"},  // an error mask alone keeps every frame
        {"7FF:7FF,0:7FF", "0000100001"},
    };
    for (const FilterCase& c : cases) {
        auto f = FrameFilter::Parse(c.filter);
        // Parse's result holds a filter or a reason; stopping here keeps the loop below from
        // dereferencing one without a filter.
        ASSERT_TRUE(f) << c.filter << ": " << f.why();
        std::string got;
        for (const Frame& frame : kFrames) {
            got.push_back(f->Passes(frame) ? '1' : '0');
        }
        EXPECT_EQ(got, c.passes) << c.filter;
    }
}

TEST(FrameFilter, ErrorFramesOnlyWhenAskedByTheirClass)
{
    // A filter built without any text lets no error through here; the class has to be asked for.
    EXPECT_FALSE(FrameFilter().PassesError(0x20));
    auto f = FrameFilter::Parse("123:7FF,#20");
    ASSERT_TRUE(f);
    // One shared bit is enough: 0xA8 & 0x20 is not zero, while 0x88 & 0x20 in the next check is.
    EXPECT_TRUE(f->PassesError(0x20 | 0x08 | 0x80));  // no acknowledge
    EXPECT_FALSE(f->PassesError(0x08 | 0x80));        // a protocol error
    FrameFilter all;
    all.PassAllErrors();
    EXPECT_TRUE(all.PassesError(0x04));
    EXPECT_TRUE(all.PassesError(0x40));
}

TEST(FrameFilter, RefusesWhatDoesNotParseSayingWhy)
{
    // A comma always starts another item, so a trailing or doubled one leaves an empty item, which
    // is refused. "123456789" has nine digits, one more than an identifier may have.
    const std::pair<const char*, const char*> bad[] = {
        {"", "expected filters"},
        {"123", "'123': expected ID:MASK"},
        {"12x:7FF", "'12x:7FF': expected an identifier"},
        {"123:", "'123:': expected a mask"},
        {"123:7FG", "expected a mask"},
        {"123456789:7FF", "expected an identifier: 1 to 8 hex digits"},
        {"#", "expected an error mask"},
        {"123:7FF,", "'': expected ID:MASK"},
        {"123:7FF,,j", "'': expected ID:MASK"},
        {"~7FF", "expected an identifier"},
    };
    for (const auto& [text, why] : bad) {
        auto f = FrameFilter::Parse(text);
        EXPECT_FALSE(f) << text;
        // `why` is searched for as a part of the message, so some rows leave out the quoted text
        // in front of it.
        EXPECT_NE(f.why().find(why), std::string::npos) << text << ": " << f.why();
    }
}

}  // namespace
