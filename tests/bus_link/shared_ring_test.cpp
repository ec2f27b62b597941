// The bus link's shared ring: one entry for a message many slots get, each
// reader its own messages in order, the wake-ups, the readers dropped when
// they fall a whole ring behind, and the checks of a reader that opens it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus_link/shared_ring.h"

namespace {

namespace link = vbus::link;
using link::SharedRing;

link::Message RxStart(simcore::Nanos time)
{
    link::Message m;
    m.kind = link::Kind::RxStart;
    m.time = time;
    return m;
}

std::vector<std::string> ReadAll(SharedRing& reader, unsigned slot, std::uint64_t* seq)
{
    std::vector<std::string> lines;
    EXPECT_TRUE(reader.Read(slot, seq, SharedRing::kEntries, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    }));
    return lines;
}

std::vector<std::string> Lines(const std::vector<simcore::Nanos>& times)
{
    std::vector<std::string> out;
    for (simcore::Nanos t : times) {
        out.push_back(link::Encode(RxStart(t)));
    }
    return out;
}

TEST(SharedRing, EachReaderGetsItsOwnMessagesInOrderFromOneEntryPerMessage)
{
    SharedRing ring = SharedRing::Create();
    auto reader = SharedRing::Open(ring.Path(), ring.Token());
    ASSERT_TRUE(reader);
    const unsigned a = *ring.TakeSlot();
    const unsigned b = *ring.TakeSlot();
    const unsigned c = *ring.TakeSlot();
    std::uint64_t seqA = ring.NextSeq();
    std::uint64_t seqB = seqA;
    std::uint64_t seqC = seqA;
    // A message for all three at once is one entry; the same message again
    // for a slot that has it already is another; one for b alone is its own.
    ASSERT_TRUE(ring.Append(a, RxStart(10)));
    ASSERT_TRUE(ring.Append(b, RxStart(10)));
    ASSERT_TRUE(ring.Append(c, RxStart(10)));
    ASSERT_TRUE(ring.Append(a, RxStart(10)));
    ASSERT_TRUE(ring.Append(b, RxStart(20)));
    ASSERT_TRUE(ring.Append(a, RxStart(30)));
    ASSERT_TRUE(ring.Append(c, RxStart(30)));
    EXPECT_EQ(ring.NextSeq(), 4u);
    EXPECT_TRUE(ReadAll(*reader, a, &seqA).empty()) << "nothing is read before it is published";
    ring.Publish();
    // A published entry takes no more slots: the same message after publication is a new entry.
    ASSERT_TRUE(ring.Append(b, RxStart(30)));
    ring.Publish();
    EXPECT_EQ(ring.NextSeq(), 5u);
    EXPECT_EQ(ReadAll(*reader, a, &seqA), Lines({10, 10, 30}));
    EXPECT_EQ(ReadAll(*reader, b, &seqB), Lines({10, 20, 30}));
    EXPECT_EQ(ReadAll(*reader, c, &seqC), Lines({10, 30}));
    EXPECT_EQ(seqA, 5u);
    EXPECT_TRUE(ReadAll(*reader, a, &seqA).empty());
}

TEST(SharedRing, AReaderTakenOnStartsAtTheNextEntry)
{
    SharedRing ring = SharedRing::Create();
    const unsigned early = *ring.TakeSlot();
    ASSERT_TRUE(ring.Append(early, RxStart(10)));
    const unsigned late = *ring.TakeSlot();
    std::uint64_t seq = ring.NextSeq();
    // The same message for the new slot must not go into the entry before its start.
    ASSERT_TRUE(ring.Append(late, RxStart(10)));
    ring.Publish();
    EXPECT_EQ(ReadAll(ring, late, &seq), Lines({10}));
}

TEST(SharedRing, ASleepingReaderIsWokenOnceAndOnlyAfterSayingSo)
{
    SharedRing ring = SharedRing::Create();
    const unsigned s = *ring.TakeSlot();
    EXPECT_FALSE(ring.TakeSleeping(s));
    ring.SetWait(s, SharedRing::Wait::Asleep);
    EXPECT_FALSE(ring.HasNew(ring.NextSeq()));
    EXPECT_TRUE(ring.TakeSleeping(s));
    EXPECT_FALSE(ring.TakeSleeping(s)) << "one wake-up per sleep";
    ASSERT_TRUE(ring.Append(s, RxStart(1)));
    EXPECT_FALSE(ring.HasNew(0));
    ring.Publish();
    EXPECT_TRUE(ring.HasNew(0));
}

TEST(SharedRing, AReaderAWholeRingBehindIsDroppedWithWhatItLeftUnread)
{
    SharedRing ring = SharedRing::Create();
    const unsigned idle = *ring.TakeSlot();
    const unsigned busy = *ring.TakeSlot();
    std::uint64_t busySeq = ring.NextSeq();
    std::uint64_t idleSeq = busySeq;
    std::uint64_t appended = 0;
    bool dropped = false;
    for (std::uint64_t i = 0; i < SharedRing::kEntries + 10 && !dropped; ++i) {
        // Two messages per entry pair, so the idle reader's bit is in every entry.
        ASSERT_TRUE(ring.Append(busy, RxStart(i)));
        dropped = !ring.Append(idle, RxStart(i));
        ring.Publish();
        std::uint64_t got = 0;
        ASSERT_TRUE(ring.Read(busy, &busySeq, SharedRing::kEntries, [&](std::string_view) {
            ++got;
            return true;
        }));
        EXPECT_EQ(got, 1u);
        appended += dropped ? 0 : 1;
    }
    ASSERT_TRUE(dropped);
    EXPECT_EQ(appended, SharedRing::kEntries);
    EXPECT_EQ(ring.Lagging(idle), SharedRing::kEntries);
    EXPECT_EQ(ring.Lagging(busy), 0u);
    EXPECT_FALSE(ring.Append(idle, RxStart(0))) << "a dropped reader gets nothing more";
    EXPECT_FALSE(ring.Read(idle, &idleSeq, 1, [](std::string_view) { return true; }))
        << "the reader itself sees it was overrun";
}

TEST(SharedRing, OnlyTheRingOfferedIsOpened)
{
    SharedRing ring = SharedRing::Create();
    EXPECT_TRUE(SharedRing::Open(ring.Path(), ring.Token()));
    EXPECT_FALSE(SharedRing::Open(ring.Path(), ring.Token() ^ 1)) << "another token";
    EXPECT_FALSE(SharedRing::Open("/proc/self/fd/999999", ring.Token())) << "no such file";
    char name[] = "/tmp/shared_ring_test_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a ring", 10), 10);
    close(fd);
    EXPECT_FALSE(SharedRing::Open(name, ring.Token())) << "a file that is no ring";
    unlink(name);
}

}  // namespace
