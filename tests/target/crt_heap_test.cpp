// The image's first-fit heap over a fixed region.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crt_heap.h"

namespace {

// The size of the bookkeeping word the tests expect in front of a block, so a region of n bytes
// can hand out at most n - kHeader.
constexpr size_t kHeader = sizeof(size_t);

class CrtHeapTest : public ::testing::Test {
protected:
    // Must run before any allocation. The vector is made longer by `misalign` and the heap starts
    // that many bytes in, so it still gets exactly `bytes` bytes but from an address that need not
    // be aligned.
    void Init(size_t bytes, size_t misalign = 0)
    {
        region_.assign(bytes + misalign, 0);
        base_ = region_.data() + misalign;
        bytes_ = bytes;
        CrtHeapInit(&heap_, base_, bytes);
    }
    // The end is exclusive: a block may finish exactly at the region's last byte.
    bool Inside(const void* p, size_t n) const
    {
        auto* b = static_cast<const unsigned char*>(p);
        return b >= base_ && b + n <= base_ + bytes_;
    }

    std::vector<unsigned char> region_;
    unsigned char* base_ = nullptr;
    size_t bytes_ = 0;
    CrtHeap heap_{};
};

TEST_F(CrtHeapTest, BlocksAreAlignedDisjointAndInsideTheRegion)
{
    // With the base one byte off, the heap has to align its blocks itself.
    Init(1024, 1);
    std::vector<unsigned char*> blocks;
    for (size_t n : {1u, 3u, 8u, 13u, 100u}) {
        auto* p = static_cast<unsigned char*>(CrtHeapAlloc(&heap_, n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % CRT_HEAP_ALIGN, 0u);
        EXPECT_TRUE(Inside(p, n));
        std::memset(p, static_cast<int>(n), n);
        blocks.push_back(p);
    }
    // Each block still holds its own fill: none overlaps another or a header.
    const size_t sizes[] = {1, 3, 8, 13, 100};
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t j = 0; j < sizes[i]; ++j) {
            EXPECT_EQ(blocks[i][j], sizes[i]);
        }
    }
}

TEST_F(CrtHeapTest, ZeroAndOversizedRequestsFail)
{
    Init(256);
    EXPECT_EQ(CrtHeapAlloc(&heap_, 0), nullptr);
    EXPECT_EQ(CrtHeapAlloc(&heap_, 256), nullptr);  // the header needs room too
    EXPECT_NE(CrtHeapAlloc(&heap_, 256 - kHeader), nullptr);
    EXPECT_EQ(CrtHeapAlloc(&heap_, 1), nullptr);  // exhausted
}

TEST_F(CrtHeapTest, TooSmallRegionGivesAnEmptyHeap)
{
    // Room for a header but not for a single byte behind it.
    Init(kHeader);
    EXPECT_EQ(CrtHeapAlloc(&heap_, 1), nullptr);
    EXPECT_EQ(CrtHeapLargestFree(&heap_), 0u);
}

TEST_F(CrtHeapTest, FreedNeighboursMergeIntoOneBlock)
{
    Init(512);
    const size_t whole = CrtHeapLargestFree(&heap_);
    EXPECT_EQ(whole, 512 - kHeader);
    void* a = CrtHeapAlloc(&heap_, 100);
    void* b = CrtHeapAlloc(&heap_, 100);
    void* c = CrtHeapAlloc(&heap_, 100);
    ASSERT_TRUE(a && b && c);
    // c stays allocated, so the tail cannot serve the 200 bytes: with 8-byte headers it holds at
    // most 512 - 3 * 108 - 8 = 180.
    CrtHeapFree(&heap_, a);
    CrtHeapFree(&heap_, b);
    // a and b together, headers included, serve a request neither could alone.
    void* joined = CrtHeapAlloc(&heap_, 200);
    EXPECT_EQ(joined, a);
    CrtHeapFree(&heap_, joined);
    CrtHeapFree(&heap_, c);
    CrtHeapFree(&heap_, nullptr);
    // Getting `whole` back proves that all blocks merged down to one header, and that freeing null
    // changed nothing.
    EXPECT_EQ(CrtHeapLargestFree(&heap_), whole);
    EXPECT_EQ(CrtHeapAlloc(&heap_, whole), a);
}

TEST_F(CrtHeapTest, ReallocatingTheSameSizesReusesTheSameBlocks)
{
    // The driver frees and allocates its rings again on every setup.
    Init(2048);
    void* rx = CrtHeapAlloc(&heap_, 13 * 32);
    void* tx = CrtHeapAlloc(&heap_, 13 * 16);
    // Fifty rounds ask for 50 * 624 = 31200 bytes out of 2048, so the space has to be reused, and
    // any leftover fragment would move a pointer.
    for (int round = 0; round < 50; ++round) {
        CrtHeapFree(&heap_, rx);
        CrtHeapFree(&heap_, tx);
        void* rx2 = CrtHeapAlloc(&heap_, 13 * 32);
        void* tx2 = CrtHeapAlloc(&heap_, 13 * 16);
        ASSERT_EQ(rx2, rx);
        ASSERT_EQ(tx2, tx);
    }
}

}  // namespace
