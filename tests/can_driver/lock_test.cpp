// Where the main program touches the state it shares with the interrupt
// routine. Each operation runs once, with its service calls observed: the
// access observer gives the interrupt flag and the INT0 mask after every
// call, the boundary hook gives the dispatch points. Between two calls the
// state is compared with a copy (indices, counts, flags, ring memory), and
// hardware watchpoints count the loads and stores of the indices and counts.
// Every span in which the operation touched the shared state must run with
// interrupts disabled or INT0 masked, and no dispatch point where INT0 could
// be taken may lie between the first and the last of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "memory_watch.h"

namespace {

using namespace drvtest;

// Copy of everything the main program shares with CanIsr.
struct SharedState {
    std::vector<std::uint16_t> scalars;
    std::vector<std::uint8_t> rxRing;
    std::vector<std::uint8_t> txRing;

    static SharedState Capture()
    {
        SharedState s;
        s.scalars = {CanState.rxHead,     CanState.rxTail,    CanState.rxCount,   CanState.txHead,
                     CanState.txTail,     CanState.txIdle,    CanState.rxOverrun, CanState.txQueueFull,
                     CanState.rxCapacity, CanState.txCapacity};
        if (CanState.rxCapacity != 0 && CanState.rxQueue != nullptr) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(CanState.rxQueue);
            s.rxRing.assign(p, p + CanState.rxCapacity * sizeof(CanQueueSlot));
        }
        if (CanState.txCapacity != 0 && CanState.txQueue != nullptr) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(CanState.txQueue);
            s.txRing.assign(p, p + CanState.txCapacity * sizeof(CanQueueSlot));
        }
        return s;
    }
    bool operator==(const SharedState& o) const
    {
        return scalars == o.scalars && rxRing == o.rxRing && txRing == o.txRing;
    }
    bool operator!=(const SharedState& o) const { return !(*this == o); }
};

enum class Watched { RxHead, RxTail, RxCount, TxHead, TxTail, TxIdle };

MemoryWatch::Target TargetOf(Watched w)
{
    switch (w) {
    case Watched::RxHead:
        return {"CanState.rxHead", &CanState.rxHead, sizeof CanState.rxHead};
    case Watched::RxTail:
        return {"CanState.rxTail", &CanState.rxTail, sizeof CanState.rxTail};
    case Watched::RxCount:
        return {"CanState.rxCount", &CanState.rxCount, sizeof CanState.rxCount};
    case Watched::TxHead:
        return {"CanState.txHead", &CanState.txHead, sizeof CanState.txHead};
    case Watched::TxTail:
        return {"CanState.txTail", &CanState.txTail, sizeof CanState.txTail};
    case Watched::TxIdle:
        return {"CanState.txIdle", &CanState.txIdle, sizeof CanState.txIdle};
    }
    return {"?", nullptr, 0};
}

// The spans of one operation between its service calls.
class SpanRecorder {
public:
    SpanRecorder(vboard::Board& board, MemoryWatch* watch) : board_(board), watch_(watch)
    {
        interruptFlag_ = board.InterruptFlag();
        int0Masked_ = (board.Peripherals().Int0Control() & PCB_INT_MSK) != 0;
        last_ = SharedState::Capture();
        board.SetAccessObserver([this](const vboard::Access& a) { OnAccess(a); });
        board.SetBoundaryHook([this] { OnDispatchPoint(); });
        Resume();
    }
    ~SpanRecorder()
    {
        board_.SetAccessObserver(nullptr);
        board_.SetBoundaryHook(nullptr);
    }

    // Closes the span after the operation's last call.
    void Finish()
    {
        CloseSpan("the return");
        board_.SetAccessObserver(nullptr);
        board_.SetBoundaryHook(nullptr);
    }

    // "" when every touching span was protected and one section held them all.
    std::string Broken() const
    {
        std::ostringstream out;
        for (const Span& s : spans_) {
            if (s.touched && !s.protectedSpan) {
                out << "shared state touched with INT0 open, in the span ending at " << s.end << "; ";
            }
        }
        int first = -1;
        int last = -1;
        for (int i = 0; i < static_cast<int>(spans_.size()); ++i) {
            if (spans_[i].touched) {
                first = first < 0 ? i : first;
                last = i;
            }
        }
        for (int i = first; i >= 0 && i < last; ++i) {
            if (spans_[i].openDispatchAfter) {
                out << "an open dispatch point at " << spans_[i].end << " between two touches; ";
            }
        }
        return out.str();
    }

    int TouchedSpans() const
    {
        int n = 0;
        for (const Span& s : spans_) {
            n += s.touched ? 1 : 0;
        }
        return n;
    }
    bool SawStateChange() const { return sawChange_; }
    bool SawWatchedAccess() const { return sawWatched_; }

private:
    struct Span {
        std::string end;
        bool protectedSpan = false;
        bool touched = false;
        bool openDispatchAfter = false;
    };

    void Pause()
    {
        if (watch_) {
            watch_->Pause();
        }
    }
    void Resume()
    {
        if (watch_) {
            watch_->Resume();
        }
    }

    void CloseSpan(const std::string& end)
    {
        Pause();
        const std::uint64_t count = watch_ ? watch_->Count() : 0;
        SharedState now = SharedState::Capture();
        Span s;
        s.end = end;
        s.protectedSpan = !interruptFlag_ || int0Masked_;
        const bool changed = now != last_;
        const bool accessed = count != lastCount_;
        s.touched = changed || accessed;
        sawChange_ = sawChange_ || changed;
        sawWatched_ = sawWatched_ || accessed;
        spans_.push_back(s);
        last_ = std::move(now);
        lastCount_ = count;
    }

    void OnAccess(const vboard::Access& a)
    {
        CloseSpan(Describe(a));
        switch (a.kind) {
        case vboard::AccessKind::IrqDisable:
        case vboard::AccessKind::IrqEnable:
        case vboard::AccessKind::IrqSave:
        case vboard::AccessKind::IrqRestore:
            interruptFlag_ = (a.value & HW_FLAGS_IF) != 0;
            break;
        case vboard::AccessKind::Write16:
            if (a.port == PCB_INT0_CONTROL) {
                int0Masked_ = (a.value & PCB_INT_MSK) != 0;
            }
            break;
        default:
            break;
        }
        Resume();
    }

    // Called only while the flag is set; INT0 can be taken here unless masked.
    void OnDispatchPoint()
    {
        CloseSpan("a dispatch point");
        spans_.back().openDispatchAfter = !int0Masked_;
        Resume();
    }

    static std::string Describe(const vboard::Access& a)
    {
        std::ostringstream out;
        out << "access kind " << static_cast<int>(a.kind) << " port " << std::hex << a.port << " value " << a.value;
        return out.str();
    }

    vboard::Board& board_;
    MemoryWatch* watch_;
    bool interruptFlag_ = true;
    bool int0Masked_ = false;
    SharedState last_;
    std::uint64_t lastCount_ = 0;
    std::vector<Span> spans_;
    bool sawChange_ = false;
    bool sawWatched_ = false;
};

class LockFixture : public DriverTest {
public:
    void PrepareRx(unsigned held)
    {
        MakeBoard(Config());
        SetupQueued(kIerRx, 6, 0);
        for (unsigned i = 0; i < held; ++i) {
            Deliver(Numbered(i));
            board().RunFor(50 * kNanosPerMicro);
        }
        ASSERT_EQ(CAN_RxPending(), held);
    }

    // Frame 0 waits for an acknowledge that never comes (no other node), so
    // no transmit interrupt arrives while the operation runs; frames
    // 1..queued wait in the ring. Without `inFlight` the ring is idle.
    void PrepareTx(std::uint16_t slots, unsigned queued, bool inFlight = true)
    {
        MakeBoard(Config());
        SetupQueued(kIerTx, 0, slots);
        if (!inFlight) {
            return;
        }
        for (unsigned i = 0; i <= queued; ++i) {
            ASSERT_EQ(Write(Numbered(i)), CAN_OK);
        }
        ASSERT_EQ(CanState.txIdle, 0);
    }
};

struct LockCase {
    const char* name;
    std::function<void(LockFixture&)> prepare;
    std::function<int()> operation;  // its result, checked after the observation ends
    int expected;
    std::vector<Watched> watched;
    bool changesState;  // false: the operation only reads, seen by the watchpoints alone
};

const std::vector<Watched> kRxWatch{Watched::RxHead, Watched::RxTail, Watched::RxCount};
const std::vector<Watched> kTxWatch{Watched::TxHead, Watched::TxTail, Watched::TxIdle};

int ReadOne()
{
    ReadResult r;
    const CanResult res = Read(r);
    return res == CAN_OK ? static_cast<int>(NumberOf(AsFrame(r))) : res;
}

const LockCase kLockCases[] = {
    {"QueuedReadTakesAFrame", [](LockFixture& t) { t.PrepareRx(3); }, ReadOne, 0, kRxWatch, true},
    {"QueuedReadOfAnEmptyRing", [](LockFixture& t) { t.PrepareRx(0); }, ReadOne, CAN_ERR_RX_QUEUE_EMPTY, kRxWatch,
     false},
    {"RxPending", [](LockFixture& t) { t.PrepareRx(2); }, [] { return static_cast<int>(CAN_RxPending()); }, 2, kRxWatch,
     false},
    {"QueuedWriteStraightToTheController", [](LockFixture& t) { t.PrepareTx(6, 0, false); },
     [] { return static_cast<int>(Write(Numbered(0))); }, CAN_OK, kTxWatch, true},
    {"QueuedWriteIntoTheRing", [](LockFixture& t) { t.PrepareTx(6, 1); },
     [] { return static_cast<int>(Write(Numbered(2))); }, CAN_OK, kTxWatch, true},
    {"QueuedWriteToAFullRing", [](LockFixture& t) { t.PrepareTx(3, 2); },
     [] { return static_cast<int>(Write(Numbered(3))); }, CAN_ERR_TX_QUEUE_FULL, kTxWatch, true},
    {"FlushRx", [](LockFixture& t) { t.PrepareRx(3); },
     [] {
         CAN_FlushRxQueue();
         return 0;
     },
     0, kRxWatch, true},
    {"FlushTx", [](LockFixture& t) { t.PrepareTx(6, 2); },
     [] {
         CAN_FlushTxQueue();
         return 0;
     },
     0, kTxWatch, true},
};

void PrintTo(const LockCase& c, std::ostream* out)
{
    *out << c.name;
}

class SharedStateLock : public LockFixture, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SharedStateLock, TouchesTheStateInOneProtectedSection)
{
    const LockCase& c = GetParam();
    c.prepare(*this);
    ASSERT_FALSE(HasFatalFailure());
    board().RunFor(kNanosPerMilli);  // whatever was due is served before the operation starts

    std::vector<MemoryWatch::Target> targets;
    for (Watched w : c.watched) {
        targets.push_back(TargetOf(w));
    }
    MemoryWatch watch(targets);
    if (!watch.Failure().empty() && !c.changesState) {
        GTEST_SKIP() << "this operation only reads the state: " << watch.Failure();
    }
    unsigned interrupts = 0;
    userirq::SetProbe([&](std::uint8_t) { ++interrupts; });
    SpanRecorder spans(board(), watch.Failure().empty() ? &watch : nullptr);
    const int result = c.operation();
    spans.Finish();
    userirq::SetProbe(nullptr);

    EXPECT_EQ(result, c.expected);

    ASSERT_EQ(interrupts, 0u) << "the scenario must leave the routine nothing to do";
    EXPECT_EQ(spans.SawStateChange(), c.changesState);
    if (watch.Failure().empty()) {
        EXPECT_TRUE(spans.SawWatchedAccess()) << "the watchpoints saw no access of the indices";
    } else {
        RecordProperty("reads", watch.Failure());
    }
    EXPECT_GE(spans.TouchedSpans(), 1);
    EXPECT_EQ(spans.Broken(), "");
}

INSTANTIATE_TEST_SUITE_P(Operations, SharedStateLock, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<LockCase>& p) { return std::string(p.param.name); });

}  // namespace
