// The order of the ring rules that no interleaving can show: a ring's block
// is released only once its capacity is 0 (the release is watched through
// the linker's wrap of free), and a small TX ring carries a longer stream
// through its wrap, frame by frame, without loss, duplicate or reordering.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

// What the driver's state was at each release of a block.
struct Release {
    const void* block;
    std::uint16_t rxCapacityThen;
    std::uint16_t txCapacityThen;
};

std::vector<Release>* g_releases = nullptr;

}  // namespace

extern "C" {
void __real_free(void* p);

// Every free of the test binary's own objects passes here (-Wl,--wrap=free).
void __wrap_free(void* p)
{
    if (g_releases != nullptr && p != nullptr) {
        g_releases->push_back({p, CanState.rxCapacity, CanState.txCapacity});
    }
    __real_free(p);
}
}

namespace {

using namespace drvtest;

enum class Ring { Rx, Tx };

struct ReleaseCase {
    const char* name;
    Ring ring;
    std::function<void()> release;
};

void PrintTo(const ReleaseCase& c, std::ostream* out)
{
    *out << c.name;
}

const ReleaseCase kReleaseCases[] = {
    {"FreeQueueRx", Ring::Rx, [] { CAN_FreeQueue(kDirRx); }},
    {"FreeQueueTx", Ring::Tx, [] { CAN_FreeQueue(kDirTx); }},
    {"ShutdownRx", Ring::Rx, [] { CAN_Shutdown(); }},
    {"ShutdownTx", Ring::Tx, [] { CAN_Shutdown(); }},
    {"AllocQueueReplacingRx", Ring::Rx, [] { ASSERT_EQ(CAN_AllocQueue(kDirRx, 4), CAN_OK); }},
    {"AllocQueueReplacingTx", Ring::Tx, [] { ASSERT_EQ(CAN_AllocQueue(kDirTx, 4), CAN_OK); }},
};

class RingRelease : public DriverTest, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    void TearDown() override
    {
        g_releases = nullptr;
        DriverTest::TearDown();
    }
};

// The capacity is set to 0 first, then the block is released; the indices
// and count stay as they were.
TEST_P(RingRelease, BlockReleasedOnlyAfterTheCapacityIsZero)
{
    const ReleaseCase& c = GetParam();
    MakeBoard(Config());
    PeerNode& sender = AddPeer();
    SetupQueued(kIerBoth, 6, 6);
    for (unsigned i = 0; i < 2; ++i) {
        sender.Send(Numbered(i));
    }
    ASSERT_TRUE(RunUntil([&] { return CAN_RxPending() == 2; }, 10 * kNanosPerMilli));
    const void* block =
        c.ring == Ring::Rx ? static_cast<const void*>(CanState.rxQueue) : static_cast<const void*>(CanState.txQueue);
    ASSERT_NE(block, nullptr);
    const std::uint16_t headBefore = c.ring == Ring::Rx ? CanState.rxHead : CanState.txHead;

    std::vector<Release> releases;
    g_releases = &releases;
    c.release();
    g_releases = nullptr;

    const Release* found = nullptr;
    for (const Release& r : releases) {
        if (r.block == block) {
            EXPECT_EQ(found, nullptr) << "the block is released twice";
            found = &r;
        }
    }
    ASSERT_NE(found, nullptr) << "the ring's block was not released";
    const std::uint16_t capacityThen = c.ring == Ring::Rx ? found->rxCapacityThen : found->txCapacityThen;
    EXPECT_EQ(capacityThen, 0) << "the block was released while the routine could still use it";
    if (std::string(c.name).rfind("FreeQueue", 0) == 0) {
        EXPECT_EQ(c.ring == Ring::Rx ? CanState.rxHead : CanState.txHead, headBefore)
            << "the indices are left as they are";
        if (c.ring == Ring::Rx) {
            EXPECT_EQ(CanState.rxCount, 2) << "CanState.rxCount is left as it is";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RingRelease, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& p) { return std::string(p.param.name); });

// A 3-slot ring holds two waiting frames; seven frames pass through it as
// the writer retries each refused one while the bus drains the ring, so the
// indices wrap twice.
TEST_F(DriverTest, ThreeSlotTxRingCarriesSevenFramesThroughItsWrap)
{
    MakeBoard(Config());
    PeerNode& collector = AddPeer();
    SetupQueued(kIerTx, 0, 3);
    constexpr unsigned kFrames = 7;
    unsigned refusals = 0;
    std::vector<std::uint16_t> heads;
    for (unsigned i = 0; i < kFrames; ++i) {
        CanResult res = Write(Numbered(i));
        for (unsigned tries = 0; res == CAN_ERR_TX_QUEUE_FULL && tries < 100; ++tries) {
            ++refusals;
            board().RunFor(20 * kNanosPerMicro);
            res = Write(Numbered(i));
        }
        ASSERT_EQ(res, CAN_OK) << "write " << i;
        ASSERT_EQ(RingInvariantBroken(), "") << "after write " << i;
        heads.push_back(static_cast<std::uint16_t>(CanState.txHead));
    }
    ASSERT_TRUE(RunUntil([&] { return CanState.txIdle == 1; }, 20 * kNanosPerMilli));
    board().RunFor(kNanosPerMilli);

    // Frame 0 went straight to the controller; frames 1..6 took slots 0, 1, 2, 0, 1, 2.
    EXPECT_EQ(heads, (std::vector<std::uint16_t>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_GT(refusals, 0u) << "the ring was never full: nothing waited at its wrap";
    std::vector<unsigned> numbers;
    for (const PeerNode::Heard& h : collector.received) {
        numbers.push_back(NumberOf(h.frame));
        EXPECT_EQ(h.frame, Numbered(NumberOf(h.frame))) << Describe(h.frame);
    }
    EXPECT_EQ(numbers, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(CanState.txHead, CanState.txTail);
}

}  // namespace
