// The image's memory functions against the host library's, on a table of cases.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "crt_memory.h"

namespace {

// The step 37 is odd, so the bytes differ from each other for the first 256 places (11, 48, 85 and
// so on, wrapping to 14 at index 7). A byte copied to the wrong place therefore shows.
std::vector<unsigned char> Pattern(size_t n)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    return bytes;
}

TEST(CrtMemory, CopyAndSetTouchExactlyTheirRange)
{
    for (size_t n : {0u, 1u, 7u, 64u}) {
        // One guard byte on each side of the range: a write before or past it changes the front or
        // the back. With n = 0 the two guards are all there is.
        std::vector<unsigned char> dest(n + 2, 0xEE);
        const auto src = Pattern(n);
        EXPECT_EQ(CrtMemCopy(dest.data() + 1, src.data(), n), dest.data() + 1);
        EXPECT_EQ(dest.front(), 0xEE);
        EXPECT_EQ(dest.back(), 0xEE);
        EXPECT_TRUE(std::equal(src.begin(), src.end(), dest.begin() + 1)) << n;

        EXPECT_EQ(CrtMemSet(dest.data() + 1, 0x1A5, n), dest.data() + 1);  // only the low byte counts
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(dest[i + 1], 0xA5);
        }
        EXPECT_EQ(dest.front(), 0xEE);
        EXPECT_EQ(dest.back(), 0xEE);
    }
}

struct MoveCase {
    size_t from;
    size_t to;
    size_t n;
};

// Each of the first two cases defeats one fixed copying direction. For {0, 4, 10}, going upwards
// overwrites bytes 4 to 9 before they are read; for {4, 0, 10}, going downwards does the same.
TEST(CrtMemory, MoveHandlesOverlapBothWays)
{
    const std::array<MoveCase, 5> cases = {{
        {0, 4, 10},  // destination over the source's tail
        {4, 0, 10},  // destination over the source's head
        {3, 3, 8},   // same place
        {0, 16, 8},  // apart
        {2, 3, 0},   // nothing
    }};
    for (const auto& c : cases) {
        auto ours = Pattern(32);
        auto reference = ours;
        CrtMemMove(ours.data() + c.to, ours.data() + c.from, c.n);
        std::memmove(reference.data() + c.to, reference.data() + c.from, c.n);
        // All 32 bytes are compared, so a write outside the moved range fails as well. The
        // furthest case ends at byte 24.
        EXPECT_EQ(ours, reference) << c.from << "->" << c.to << " n=" << c.n;
    }
}

TEST(CrtMemory, CompareOrdersAsUnsignedBytes)
{
    const unsigned char a[] = {1, 2, 0x80, 4};
    // The third byte decides: 0x80 is above 0x7F as unsigned, but would be below it as a signed
    // char. The last bytes, 4 and 9, point the other way, so a comparison that ran past the first
    // difference would fail too.
    const unsigned char b[] = {1, 2, 0x7F, 9};
    EXPECT_EQ(CrtMemCompare(a, a, sizeof a), 0);
    EXPECT_GT(CrtMemCompare(a, b, sizeof a), 0);
    EXPECT_LT(CrtMemCompare(b, a, sizeof a), 0);
    // The first two bytes agree, so a length of 2 must stop before the difference; a length of 0
    // compares equal whatever the bytes are.
    EXPECT_EQ(CrtMemCompare(a, b, 2), 0);
    EXPECT_EQ(CrtMemCompare(a, b, 0), 0);
}

TEST(CrtMemory, StrLenCountsUpToTheTerminator)
{
    EXPECT_EQ(CrtStrLen(""), 0u);
    EXPECT_EQ(CrtStrLen("a"), 1u);
    EXPECT_EQ(CrtStrLen("Exit this program!"), 18u);
    const char embedded[] = {'a', 'b', '\0', 'c', '\0'};
    EXPECT_EQ(CrtStrLen(embedded), 2u);
}

}  // namespace
