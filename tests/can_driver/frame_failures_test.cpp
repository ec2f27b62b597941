// The failure paths of polled transmission and reception against the virtual
// board: a wait that spends its whole budget, and an empty read that touches
// nothing of the caller's.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using namespace drvtest;

// ---------------------------------------------------------------------------
// Failure paths of the polled transfer.

struct WaitCount {
    std::uint64_t statusReads = 0;
    std::uint64_t delays = 0;  // TmrDelay10us calls: one write of the delay timer's max count each
    std::uint64_t frameWrites = 0;

    bool operator==(const WaitCount& o) const
    {
        return statusReads == o.statusReads && delays == o.delays && frameWrites == o.frameWrites;
    }
};

std::ostream& operator<<(std::ostream& out, const WaitCount& w)
{
    return out << "status reads " << w.statusReads << ", delays " << w.delays << ", frame writes " << w.frameWrites;
}

// Counts the accesses of a wait through the board's access observer while alive.
class WaitCounter {
public:
    explicit WaitCounter(vboard::Board& board) : board_(board)
    {
        board_.SetAccessObserver([this](const vboard::Access& a) {
            if (a.kind == vboard::AccessKind::Read8 && a.port == CAN_REG_STATUS) {
                ++counts_.statusReads;
            } else if (a.kind == vboard::AccessKind::Write16 &&
                       a.port == vboard::pcb::kTimer0 + vboard::pcb::kTimerMaxA) {
                ++counts_.delays;
            } else if (a.kind == vboard::AccessKind::Write8 && a.port < CAN_REG_CLOCK_DIVIDER + 1u) {
                ++counts_.frameWrites;
            }
        });
    }
    ~WaitCounter() { board_.SetAccessObserver(nullptr); }
    WaitCounter(const WaitCounter&) = delete;
    WaitCounter& operator=(const WaitCounter&) = delete;

    const WaitCount& Counts() const { return counts_; }

private:
    vboard::Board& board_;
    WaitCount counts_;
};

struct PolledWriteFailureCase {
    const char* name;
    vboard::PeerKind peer;
    std::vector<vboard::ReadbackFault> faults;
    CanResult result;
    WaitCount counts;
    bool nextWriteLocked;  // the request stays pending: the next polled write finds the buffer locked
};

void PrintTo(const PolledWriteFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

// A wait delays 100,001 times and fails on its 100,002nd status read.
const PolledWriteFailureCase kPolledWriteFailures[] = {
    // Nobody acknowledges: the first read, then the read before the completion
    // wait and its 100,002 passes; the 5 image bytes and the command written.
    {"NoAcknowledgeGives16AfterTheSecondWait",
     vboard::PeerKind::None,
     {},
     CAN_ERR_TX_INCOMPLETE,
     {1u + 1u + 100002u, 100001u, 5u + 1u},
     true},
    // Status shows TCS only, TBS never set: the first read and the 100,002
    // passes of the first wait; nothing written.
    {"BufferNeverReleasedGives17WithNothingWritten",
     vboard::PeerKind::Ack,
     {{2, 0x08}},
     CAN_ERR_TX_LOCKED,
     {1u + 100002u, 100001u, 0u},
     false},
};

class PolledWriteFailure : public DriverTest, public ::testing::WithParamInterface<PolledWriteFailureCase> {};

TEST_P(PolledWriteFailure, WaitsItsWholeBudgetThenFails)
{
    const PolledWriteFailureCase& c = GetParam();
    vboard::BoardConfig cfg = Config(c.peer);
    cfg.readbackFaults = c.faults;
    MakeBoard(cfg);
    SetupAtBusRate(0);
    const Nanos start = board().Now();
    WaitCount counts;
    {
        WaitCounter counter(board());
        EXPECT_EQ(Write(MakeFrame(0x123, false, {1, 2})), c.result);
        counts = counter.Counts();
    }
    const Nanos took = board().Now() - start;
    EXPECT_EQ(counts, c.counts);
    EXPECT_GE(took, 100001 * 10 * kNanosPerMicro);
    EXPECT_LT(took, 2 * kNanosPerSecond);

    if (c.nextWriteLocked) {
        const Nanos again = board().Now();
        EXPECT_EQ(Write(MakeFrame(0x124, false, {3})), CAN_ERR_TX_LOCKED);
        EXPECT_GE(board().Now() - again, 100001 * 10 * kNanosPerMicro);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PolledWriteFailure, ::testing::ValuesIn(kPolledWriteFailures),
                         [](const ::testing::TestParamInfo<PolledWriteFailureCase>& p) {
                             return std::string(p.param.name);
                         });

// An empty read leaves every output of the caller as it was and touches no
// more of the controller than the path needs.
struct EmptyReadCase {
    const char* name;
    std::uint16_t rxSlots;  // 0: polled
    CanResult result;
    unsigned controllerAccesses;  // polled: the one status read; queued: none
    bool nothingElse;             // no other port access either
};

void PrintTo(const EmptyReadCase& c, std::ostream* out)
{
    *out << c.name;
}

const EmptyReadCase kEmptyReads[] = {
    {"PolledReadOfAnEmptyBufferGives18", 0, CAN_ERR_NO_FRAME, 1, true},
    {"QueuedReadOfAnEmptyRingGives22", 4, CAN_ERR_RX_QUEUE_EMPTY, 0, false},
};

class EmptyRead : public DriverTest, public ::testing::WithParamInterface<EmptyReadCase> {};

TEST_P(EmptyRead, TouchesNothing)
{
    const EmptyReadCase& c = GetParam();
    MakeBoard(Config());
    if (c.rxSlots == 0) {
        SetupAtBusRate(0);
    } else {
        SetupQueued(kIerRx, c.rxSlots, 0);
    }
    std::vector<vboard::Access> controller;
    unsigned ports = 0;
    board().SetAccessObserver([&](const vboard::Access& a) {
        const bool byte = a.kind == vboard::AccessKind::Read8 || a.kind == vboard::AccessKind::Write8;
        const bool word = a.kind == vboard::AccessKind::Read16 || a.kind == vboard::AccessKind::Write16;
        ports += (byte || word) ? 1 : 0;
        if (byte && a.port <= CAN_REG_CLOCK_DIVIDER) {
            controller.push_back(a);
        }
    });
    const Nanos start = board().Now();
    ReadResult r;
    const ReadResult untouched;
    const CanResult res = Read(r);
    board().SetAccessObserver(nullptr);
    EXPECT_EQ(res, c.result);
    EXPECT_LT(board().Now() - start, 10 * kNanosPerMicro);
    ASSERT_EQ(controller.size(), c.controllerAccesses);
    if (c.nothingElse) {
        EXPECT_EQ(ports, c.controllerAccesses);
    }
    if (!controller.empty()) {
        EXPECT_EQ(controller[0].kind, vboard::AccessKind::Read8);
        EXPECT_EQ(controller[0].port, CAN_REG_STATUS);
    }
    EXPECT_EQ(r.mode, untouched.mode);
    EXPECT_EQ(r.id, untouched.id);
    EXPECT_EQ(r.rtr, untouched.rtr);
    EXPECT_EQ(r.len, untouched.len);
    EXPECT_EQ(r.data, untouched.data);
    EXPECT_EQ(r.seconds, untouched.seconds);
    EXPECT_EQ(r.microseconds, untouched.microseconds);
    EXPECT_TRUE(board().InterruptFlag());
}

INSTANTIATE_TEST_SUITE_P(Paths, EmptyRead, ::testing::ValuesIn(kEmptyReads),
                         [](const ::testing::TestParamInfo<EmptyReadCase>& p) { return std::string(p.param.name); });

}  // namespace
