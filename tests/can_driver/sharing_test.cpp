// The state the main program shares with the interrupt routine: for each
// operation that touches it, the CAN interrupt is made to arrive at each
// service-call boundary of the operation in turn, and no frame may be lost,
// duplicated or reordered, and the ring invariants must hold throughout.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using namespace drvtest;
namespace canreg = vboard::canreg;

// TransmitDone does not raise an interrupt by hand: Fire lets the simulated time run until the
// transmission in progress has ended.
enum class Irq { Receive, TransmitDone };

constexpr unsigned kArriving = 100;  // number of the frame the interrupt brings

// Run against each interrupt output of the controller (the standard one when
// a test is not instantiated with one).
class Sharing : public DriverTest, public ::testing::WithParamInterface<vboard::IrqVariant> {
protected:
    // Operation and check are run again for each boundary on a new board, so the variables they
    // capture must be overwritten by each run and not accumulate.
    struct Scenario {
        Irq irq;
        std::function<void()> prepare;
        std::function<void()> operation;
        std::function<void(unsigned k)> check;  // after the operation
    };

    // Null in receive scenarios; Drain dereferences it, so only TransmitDone scenarios may call
    // Drain.
    PeerNode* collector_ = nullptr;

    void FreshBoard(Irq irq)
    {
        // The old hook is removed first, because the shutdown itself passes service-call
        // boundaries and would call it. Driver variables outlive the board and are reset
        // separately.
        if (Board()) {
            board().SetBoundaryHook(nullptr);
            CAN_Shutdown();
        }
        ForgetDriverState();
        vboard::BoardConfig cfg = Config();
        // GetParam may only be called in a parameterized test; in a plain one value_param is null
        // and the default controller stays.
        if (::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr) {
            cfg.controller = GetParam();
        }
        MakeBoard(cfg);
        collector_ = irq == Irq::TransmitDone ? &AddPeer() : nullptr;
    }

    // Makes the interrupt arrive at this boundary: a frame from the bus, or
    // the end of the transmission in progress.
    void Fire(Irq irq)
    {
        vboard::Board& b = board();
        if (irq == Irq::Receive) {
            b.Can().OnRxFrame(b.Now(), Numbered(kArriving));
            return;
        }
        const Nanos limit = b.Now() + 5 * kNanosPerMilli;
        // Advances event by event until the transmit buffer is free again, and gives up when
        // nothing is scheduled within 5 ms. If the transmission has already ended, the loop does
        // not run and no time passes.
        while ((b.Can().Read(canreg::kSr) & canreg::kSrTbs) == 0) {
            const std::optional<Nanos> next = b.Sched().NextTime();
            if (!next || *next > limit) {
                break;
            }
            b.Sched().AdvanceTo(*next);
        }
    }

    void Run(const Scenario& s)
    {
        FreshBoard(s.irq);
        s.prepare();
        // This first pass has no interrupt injected and only counts the boundaries. With 12 of
        // them, 13 runs follow: one for each boundary and one with the interrupt after the
        // operation.
        unsigned boundaries = 0;
        board().SetBoundaryHook([&] { ++boundaries; });
        s.operation();
        board().SetBoundaryHook(nullptr);
        RecordProperty("boundaries", static_cast<int>(boundaries));

        for (unsigned k = 1; k <= boundaries + 1; ++k) {
            SCOPED_TRACE("interrupt at boundary " + std::to_string(k) + " of " + std::to_string(boundaries));
            FreshBoard(s.irq);
            s.prepare();
            unsigned at = 0;
            bool fired = false;
            std::string broken;
            // The invariant is checked before the interrupt fires, so at boundary k it judges the
            // state the operation itself had left half done. Only the first violation is kept.
            board().SetBoundaryHook([&] {
                if (broken.empty()) {
                    broken = RingInvariantBroken();
                }
                if (++at == k) {
                    fired = true;
                    Fire(s.irq);
                }
            });
            s.operation();
            board().SetBoundaryHook(nullptr);
            if (!fired) {
                // After the operation's last boundary: the interrupt comes next.
                fired = true;
                Fire(s.irq);
                board().RunFor(0);
            }
            EXPECT_EQ(broken, "") << "at a boundary of the operation";
            EXPECT_EQ(RingInvariantBroken(), "") << "after the operation";
            s.check(k);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }

    // RX: rings of `slots`, frames 0..held-1 already waiting.
    std::function<void()> PrepareRx(std::uint16_t slots, unsigned held)
    {
        return [this, slots, held] {
            SetupQueued(kIerRx, slots, 0);
            for (unsigned i = 0; i < held; ++i) {
                Deliver(Numbered(i));
                board().RunFor(50 * kNanosPerMicro);
            }
            ASSERT_EQ(CAN_RxPending(), held);
        };
    }

    // TX: frame 0 in flight, frames 1..queued waiting in a ring of `slots`.
    std::function<void()> PrepareTx(std::uint16_t slots, unsigned queued)
    {
        return [this, slots, queued] {
            SetupQueued(kIerTx, 0, slots);
            for (unsigned i = 0; i <= queued; ++i) {
                ASSERT_EQ(Write(Numbered(i)), CAN_OK);
            }
            ASSERT_EQ(CanState.txIdle, 0);
        };
    }

    bool ControllerEmpty() { return (board().Can().Read(canreg::kSr) & canreg::kSrRbs) == 0; }

    // Lets every waiting transmission end and returns what went on the bus.
    std::vector<unsigned> Drain()
    {
        RunUntil([&] { return CanState.txIdle == 1; }, 50 * kNanosPerMilli);
        board().RunFor(kNanosPerMilli);
        EXPECT_EQ(CanState.txIdle, 1);
        EXPECT_EQ(RingInvariantBroken(), "");
        return Numbers(collector_->received);
    }
};

const std::vector<unsigned> k012{0, 1, 2};
const std::vector<unsigned> k012A{0, 1, 2, kArriving};
const std::vector<unsigned> k12A{1, 2, kArriving};

// ---------------------------------------------------------------------------
// Receive side.

TEST_P(Sharing, QueuedReadLosesNothing)
{
    ReadResult taken;
    Run({Irq::Receive, PrepareRx(6, 3), [&] { ASSERT_EQ(Read(taken), CAN_OK); },
         [&](unsigned) {
             EXPECT_EQ(NumberOf(AsFrame(taken)), 0u);
             EXPECT_TRUE(ControllerEmpty());
             EXPECT_EQ(Numbers(ReadAll()), k12A);
             EXPECT_EQ(CanState.rxOverrun, 0);
         }});
}

TEST_P(Sharing, QueuedReadFromAFullRingDropsOnlyTheNewFrame)
{
    ReadResult taken;
    Run({Irq::Receive, PrepareRx(4, 3), [&] { ASSERT_EQ(Read(taken), CAN_OK); },
         [&](unsigned) {
             EXPECT_EQ(NumberOf(AsFrame(taken)), 0u);
             EXPECT_TRUE(ControllerEmpty());
             const std::vector<unsigned> rest = Numbers(ReadAll());
             if (CanState.rxOverrun == 1) {
                 EXPECT_EQ(rest, (std::vector<unsigned>{1, 2}));
             } else {
                 EXPECT_EQ(rest, k12A);
             }
         }});
}

TEST_P(Sharing, RxPendingCountsEveryFrameOnce)
{
    std::uint16_t pending = 0;
    Run({Irq::Receive, PrepareRx(6, 3), [&] { pending = CAN_RxPending(); },
         [&](unsigned) {
             EXPECT_TRUE(pending == 3 || pending == 4) << pending;
             EXPECT_EQ(CAN_RxPending(), 4);
             EXPECT_EQ(Numbers(ReadAll()), k012A);
         }});
}

TEST_P(Sharing, ReadStatusDisturbsNoFrame)
{
    std::uint8_t status = 0;
    std::uint8_t flags = 0xEE;
    Run({Irq::Receive, PrepareRx(6, 3), [&] { CAN_ReadStatus(&status, &flags); },
         [&](unsigned) {
             EXPECT_EQ(flags, 0);
             EXPECT_EQ(Numbers(ReadAll()), k012A);
         }});
}

TEST_P(Sharing, FlushRxLeavesEitherNothingOrOnlyTheLaterFrame)
{
    Run({Irq::Receive, PrepareRx(6, 3), [&] { CAN_FlushRxQueue(); },
         [&](unsigned) {
             EXPECT_TRUE(ControllerEmpty()) << "the frame was served, before or after the flush";
             const std::vector<unsigned> rest = Numbers(ReadAll());
             // Frame 100 survives only if it arrived after the flush; any of frames 0 to 2 would
             // mean the ring was not emptied as a whole.
             EXPECT_TRUE(rest.empty() || rest == std::vector<unsigned>{kArriving}) << rest.size();
         }});
}

TEST_P(Sharing, AllocQueueReplacingTheRxRing)
{
    Run({Irq::Receive, PrepareRx(6, 3), [&] { ASSERT_EQ(CAN_AllocQueue(kDirRx, 5), CAN_OK); },
         [&](unsigned) {
             EXPECT_EQ(CanState.rxCapacity, 5);
             // The frame came into the old ring (gone with it) or into the new one.
             const std::vector<unsigned> rest = Numbers(ReadAll());
             EXPECT_TRUE(rest.empty() || rest == std::vector<unsigned>{kArriving}) << rest.size();
         }});
}

// ---------------------------------------------------------------------------
// Transmit side.

TEST_P(Sharing, QueuedWriteBehindWaitingFramesKeepsTheOrder)
{
    CanResult result = -1;
    // If the interrupt comes during the write, it sends frame 1 and moves the tail while the write
    // moves the head; frame 3 must still go out after 2.
    Run({Irq::TransmitDone, PrepareTx(6, 2), [&] { result = Write(Numbered(3)); },
         [&](unsigned) {
             EXPECT_EQ(result, CAN_OK);
             EXPECT_EQ(Drain(), (std::vector<unsigned>{0, 1, 2, 3}));
         }});
}

// The transmit interrupt that empties the ring races the write that tests CanState.txIdle.
TEST_P(Sharing, QueuedWriteAsTheLastTransmissionEnds)
{
    CanResult result = -1;
    // Nothing waits in the ring here. Were the interrupt to set txIdle after the write had seen it
    // as 0 but before frame 1 was queued, no further interrupt would come to send that frame.
    Run({Irq::TransmitDone, PrepareTx(6, 0), [&] { result = Write(Numbered(1)); },
         [&](unsigned) {
             EXPECT_EQ(result, CAN_OK);
             EXPECT_EQ(Drain(), (std::vector<unsigned>{0, 1}));
         }});
}

TEST_P(Sharing, QueuedWriteToAFullRingIsQueuedOrRefusedWhole)
{
    CanResult result = -1;
    Run({Irq::TransmitDone, PrepareTx(3, 2), [&] { result = Write(Numbered(3)); },
         [&](unsigned) {
             const std::vector<unsigned> sent = Drain();
             if (result == CAN_OK) {
                 EXPECT_EQ(sent, (std::vector<unsigned>{0, 1, 2, 3}));
             } else {
                 EXPECT_EQ(result, CAN_ERR_TX_QUEUE_FULL);
                 EXPECT_EQ(CanState.txQueueFull, 1);
                 EXPECT_EQ(sent, k012);
             }
         }});
}

TEST_P(Sharing, FlushTxSendsAPrefixOnly)
{
    Run({Irq::TransmitDone, PrepareTx(6, 2), [&] { CAN_FlushTxQueue(); },
         [&](unsigned) {
             EXPECT_EQ(CanState.txHead, CanState.txTail);
             const std::vector<unsigned> sent = Drain();
             EXPECT_TRUE(sent == std::vector<unsigned>{0} || sent == (std::vector<unsigned>{0, 1}))
                 << "sent " << sent.size() << " frames";
         }});
}

TEST_P(Sharing, ReadStatusDisturbsNoTransmission)
{
    std::uint8_t status = 0;
    std::uint8_t flags = 0xEE;
    Run({Irq::TransmitDone, PrepareTx(6, 2), [&] { CAN_ReadStatus(&status, &flags); },
         [&](unsigned) {
             EXPECT_EQ(flags, 0);
             EXPECT_EQ(Drain(), k012);
         }});
}

TEST_P(Sharing, AllocQueueReplacingTheTxRing)
{
    Run({Irq::TransmitDone, PrepareTx(6, 2), [&] { ASSERT_EQ(CAN_AllocQueue(kDirTx, 4), CAN_OK); },
         [&](unsigned) {
             EXPECT_EQ(CanState.txCapacity, 4);
             const std::vector<unsigned> sent = Drain();
             EXPECT_TRUE(sent == std::vector<unsigned>{0} || sent == (std::vector<unsigned>{0, 1}))
                 << "sent " << sent.size() << " frames";
         }});
}

// An apply while a frame from the ring is in flight: reset mode withdraws
// it without a transmit interrupt, and transmission must go on.
TEST_P(Sharing, ApplyFilterDuringATransmissionSendsEveryFrame)
{
    // An exact match is demanded: the withdrawn frame has to be sent again, but not if it had
    // already ended before the reset.
    Run({Irq::TransmitDone, PrepareTx(6, 2), [&] { ASSERT_EQ(CAN_ApplyFilter(0, kAcceptAll), CAN_OK); },
         [&](unsigned) { EXPECT_EQ(Drain(), k012); }});
}

TEST_P(Sharing, ApplyBitRateDuringATransmissionSendsEveryFrame)
{
    Run({Irq::TransmitDone, PrepareTx(6, 2), [&] { ASSERT_EQ(CAN_ApplyBitRate(kRate, 0, 0), CAN_OK); },
         [&](unsigned) { EXPECT_EQ(Drain(), k012); }});
}

// A flush while a frame is in flight, then a write: the new frame is sent.
TEST_P(Sharing, WriteAfterAFlushIsSent)
{
    CanResult result = -1;
    Run({Irq::TransmitDone, PrepareTx(6, 2),
         [&] {
             CAN_FlushTxQueue();
             // With a transmission still in flight after the flush, frame 3 has to be queued for
             // the next transmit interrupt; otherwise it goes out directly. Frame 1 appears on the
             // bus only when the interrupt came before the flush.
             result = Write(Numbered(3));
         },
         [&](unsigned) {
             EXPECT_EQ(result, CAN_OK);
             const std::vector<unsigned> sent = Drain();
             EXPECT_TRUE(sent == (std::vector<unsigned>{0, 3}) || sent == (std::vector<unsigned>{0, 1, 3}))
                 << "sent " << sent.size() << " frames";
         }});
}

INSTANTIATE_TEST_SUITE_P(Variants, Sharing, ::testing::Values(vboard::IrqVariant::Standard, vboard::IrqVariant::Strict),
                         [](const auto& p) {
                             return std::string(p.param == vboard::IrqVariant::Strict ? "Strict" : "Standard");
                         });

}  // namespace
