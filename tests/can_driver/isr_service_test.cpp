// The interrupt routine's service against the controller's interrupt output
// as the chip has it (active while any interrupt bit is set, whatever is
// written to the enables): a cause that arises at any service call of the
// routine's loop, its pass bound included, is served; a transmission that
// ends at any service call of a flush and the writes after it neither marks
// the transmitter idle under another frame nor loses a frame; the hook runs
// once per entry with the entry's causes; and one entry keeps interrupts off
// for a bounded time on a saturated bus, so the firmware loses no tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "controller_runtime.h"
#include "driver_fixture.h"

namespace {

using namespace drvtest;
namespace canreg = vboard::canreg;
namespace pcb = vboard::pcb;
using vboard::IrqVariant;

std::string VariantName(IrqVariant v)
{
    return v == IrqVariant::Strict ? "Strict" : "Standard";
}

std::vector<unsigned> Sequence(unsigned from, unsigned to)
{
    std::vector<unsigned> out;
    for (unsigned i = from; i < to; ++i) {
        out.push_back(i);
    }
    return out;
}

bool IsInt0Mask(const vboard::Access& a)
{
    return a.kind == vboard::AccessKind::Write16 && a.port == pcb::kInt0Control && (a.value & pcb::kIntMsk) != 0;
}

bool IsInt0Unmask(const vboard::Access& a)
{
    return a.kind == vboard::AccessKind::Write16 && a.port == pcb::kInt0Control && (a.value & pcb::kIntMsk) == 0;
}

class IsrService : public DriverTest, public ::testing::WithParamInterface<IrqVariant> {
protected:
    PeerNode* peer_ = nullptr;

    void Fresh(std::uint32_t rate = kRate)
    {
        if (Board()) {
            board().SetAccessObserver(nullptr);
            CAN_Shutdown();
        }
        ForgetDriverState();
        userirq::SetProbe(nullptr);
        vboard::BoardConfig cfg = Config(vboard::PeerKind::None, rate);
        cfg.controller = GetParam();
        MakeBoard(cfg);
        peer_ = &AddPeer();
    }

    // Runs `operation` with `event` made to happen at its k-th service call
    // (any call: port access or interrupt flag, with interrupts on or off;
    // 0: never). Returns the number of service calls the operation made.
    unsigned AtServiceCall(unsigned k, const std::function<void()>& event, const std::function<void()>& operation)
    {
        unsigned calls = 0;
        bool inEvent = false;
        board().SetAccessObserver([&, k](const vboard::Access&) {
            if (inEvent) {
                return;  // the event's own accesses
            }
            if (++calls == k) {
                inEvent = true;
                event();
                inEvent = false;
            }
        });
        operation();
        board().SetAccessObserver(nullptr);
        return calls;
    }
};

// ---------------------------------------------------------------------------
// Flush, then write: the flushed frame ends at every service call of the
// flush and of the writes after it.

TEST_P(IsrService, FlushThenWriteSendsEveryFrameWhereverTheFlushedOneEnds)
{
    std::vector<CanResult> results;
    const auto prepare = [&] {
        Fresh();
        SetupQueued(kIerTx, 0, 8);
        ASSERT_EQ(Write(Numbered(0)), CAN_OK);  // straight to the controller
        board().RunFor(30 * kNanosPerMicro);    // on the bus
        ASSERT_EQ(board().Can().Read(canreg::kSr) & canreg::kSrTbs, 0);
    };
    const auto operation = [&] {
        results.clear();
        CAN_FlushTxQueue();
        for (unsigned i = 1; i <= 3; ++i) {
            results.push_back(Write(Numbered(i)));
        }
    };
    prepare();
    ASSERT_FALSE(HasFatalFailure());
    const unsigned calls = AtServiceCall(
        0, [] {}, operation);
    ASSERT_GT(calls, 8u);
    for (unsigned k = 1; k <= calls + 1; ++k) {
        SCOPED_TRACE("the flushed frame ends at service call " + std::to_string(k) + " of " + std::to_string(calls));
        prepare();
        ASSERT_FALSE(HasFatalFailure());
        AtServiceCall(
            k, [&] { EndTransmission(); }, operation);
        EXPECT_EQ(results, (std::vector<CanResult>{CAN_OK, CAN_OK, CAN_OK}));
        EXPECT_TRUE(RunUntil([&] { return peer_->received.size() >= 4 && CanState.txIdle == 1; }, 10 * kNanosPerMilli))
            << "sent " << peer_->received.size() << ", CanState.txIdle " << unsigned{CanState.txIdle};
        board().RunFor(kNanosPerMilli);
        EXPECT_EQ(Numbers(peer_->received), (std::vector<unsigned>{0, 1, 2, 3}));
        EXPECT_EQ(CanState.txIdle, 1);
        EXPECT_EQ(RingInvariantBroken(), "");
        EXPECT_FALSE(board().Can().IrqActive());
        if (HasFailure()) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The loop at its pass bound: a stream of received frames keeps every pass
// busy, so entries end at the bound; the transmission in flight ends at every
// service call of the first two entries. At 50 kbit/s it does not end there
// by itself.

constexpr unsigned kStream = 3 * CAN_ISR_MAX_PASSES;
constexpr std::uint32_t kSlowRate = 50000;

TEST_P(IsrService, ATransmissionEndingAnywhereInTheLoopIsServedAtThePassBoundToo)
{
    unsigned delivered = 0;
    unsigned calls = 0;
    unsigned entries = 0;
    const auto run = [&](unsigned k) {
        Fresh(kSlowRate);
        SetupQueued(kIerBoth, 64, 8);
        ASSERT_EQ(Write(Numbered(1000)), CAN_OK);
        ASSERT_EQ(Write(Numbered(1001)), CAN_OK);
        board().RunFor(30 * kNanosPerMicro);
        delivered = 0;
        calls = 0;
        entries = 0;
        bool inEvent = false;
        // Each release of a received frame brings the next one, so RI stands
        // at every pass; the k-th service call ends the transmission.
        board().SetAccessObserver([&, k](const vboard::Access& a) {
            if (inEvent) {
                return;
            }
            inEvent = true;
            if (IsInt0Mask(a)) {
                ++entries;
            }
            if (a.kind == vboard::AccessKind::Write8 && a.port == CAN_REG_COMMAND && a.value == CAN_CMD_RRB &&
                delivered < kStream) {
                board().Can().OnRxFrame(board().Now(), Numbered(delivered++));
            }
            if (++calls == k) {
                EndTransmission();
            }
            inEvent = false;
        });
        HwIrqDisable();
        board().Can().OnRxFrame(board().Now(), Numbered(delivered++));
        HwIrqEnable();  // the routine runs here
        ASSERT_TRUE(
            RunUntil([&] { return peer_->received.size() >= 2 && CanState.txIdle == 1 && delivered == kStream; },
                     20 * kNanosPerMilli))
            << "sent " << peer_->received.size() << ", delivered " << delivered << ", CanState.txIdle "
            << unsigned{CanState.txIdle};
        board().RunFor(kNanosPerMilli);
        board().SetAccessObserver(nullptr);
    };
    run(0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(entries, 3u) << "the stream outlasts the pass bound";
    // The service calls of the first two entries, counted with the frame
    // ending early (it then does not end again inside them).
    run(1);
    const unsigned span = std::min(calls, 2 * CAN_ISR_MAX_PASSES * 40u);
    for (unsigned k = 1; k <= span; ++k) {
        SCOPED_TRACE("the transmission ends at service call " + std::to_string(k));
        run(k);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(Numbers(ReadAll()), Sequence(0, kStream));
        EXPECT_EQ(Numbers(peer_->received), (std::vector<unsigned>{1000, 1001}));
        EXPECT_FALSE(board().Can().IrqActive()) << "the output is released";
        EXPECT_EQ(board().Can().Read(canreg::kIer), kIerBoth) << "the enables as configured";
        EXPECT_EQ(RingInvariantBroken(), "");
        if (HasFailure()) {
            return;
        }
    }
}

// Dense traffic at 1 Mbit/s, a hook that takes its time and a long run of
// queued writes: every write is accepted and reaches the bus, every frame
// from the bus is taken. The hook's cost moves the timing of every entry.
TEST_P(IsrService, DenseTrafficAndQueuedWritesWithAHookThatTakesItsTime)
{
    constexpr unsigned kWrites = 300;
    constexpr unsigned kTraffic = 400;
    for (unsigned hookCalls : {0u, 34u, 45u, 57u}) {
        SCOPED_TRACE("hook of " + std::to_string(hookCalls) + " service calls");
        Fresh();
        SetupQueued(kIerBoth, kRingSlots, kRingSlots);
        userirq::SetProbe([hookCalls](std::uint8_t) {
            for (unsigned i = 0; i < hookCalls; ++i) {
                (void)HwInWord(pcb::kSysConfig);
            }
        });
        for (unsigned i = 0; i < kTraffic; ++i) {
            peer_->Send(Numbered(5000 + i));
        }
        std::vector<ReadResult> read;
        for (unsigned i = 0; i < kWrites; ++i) {
            ASSERT_EQ(Write(Numbered(i)), CAN_OK) << "write " << i;
            ReadResult r;
            if (Read(r) == CAN_OK) {
                read.push_back(r);
            }
        }
        ASSERT_TRUE(RunUntil(
            [&] {
                ReadResult r;
                while (Read(r) == CAN_OK) {
                    read.push_back(r);
                }
                return peer_->received.size() >= kWrites && peer_->Idle() && CanState.txIdle == 1;
            },
            200 * kNanosPerMilli))
            << "sent " << peer_->received.size() << " of " << kWrites << ", CanState.txIdle "
            << unsigned{CanState.txIdle};
        EXPECT_EQ(Numbers(peer_->received), Sequence(0, kWrites));
        EXPECT_EQ(Numbers(read), Sequence(5000, 5000 + kTraffic));
        EXPECT_EQ(CanState.rxOverrun, 0);
        EXPECT_FALSE(board().Can().IrqActive());
        if (HasFailure()) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The hook and the time interrupts stay off.

// One entry serves causes that come while it runs; the hook is called once,
// with all of them.
TEST_P(IsrService, TheHookRunsOncePerEntryWithEveryCauseOfIt)
{
    Fresh();
    SetupQueued(kIerBoth, 16, 8);
    ASSERT_EQ(Write(Numbered(1000)), CAN_OK);
    board().RunFor(30 * kNanosPerMicro);
    std::vector<std::uint8_t> hooks;
    userirq::SetProbe([&](std::uint8_t flags) { hooks.push_back(flags); });
    unsigned entries = 0;
    unsigned releases = 0;
    board().SetAccessObserver([&](const vboard::Access& a) {
        entries += IsInt0Mask(a) ? 1 : 0;
        if (a.kind == vboard::AccessKind::Write8 && a.port == CAN_REG_COMMAND && a.value == CAN_CMD_RRB) {
            // The first release: the transmission ends; the second: one more
            // frame. Three passes: within the bound.
            if (++releases == 1) {
                EndTransmission();
            } else if (releases == 2) {
                board().Can().OnRxFrame(board().Now(), Numbered(2));
            }
        }
    });
    HwIrqDisable();
    board().Can().OnRxFrame(board().Now(), Numbered(0));
    board().Can().OnRxFrame(board().Now(), Numbered(1));
    HwIrqEnable();
    board().SetAccessObserver(nullptr);
    static_assert(CAN_ISR_MAX_PASSES >= 3, "the three passes fit one entry");
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(hooks, (std::vector<std::uint8_t>{canreg::kIrRi | canreg::kIrTi}));
    EXPECT_EQ(Numbers(ReadAll()), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(peer_->received.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Variants, IsrService, ::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
                         [](const auto& p) { return VariantName(p.param); });

// The longest time one entry keeps interrupts off, with both rings on a
// saturated 1 Mbit/s bus, on each processor profile: at most
// CAN_ISR_MAX_PASSES passes, each at most the interrupt register read, a
// frame taken (13 reads, the release, the timestamp's 5 calls), the
// stale-interrupt check and a frame loaded (13 writes and the request), 35
// service calls; with the mask, the last read, the end of interrupt and the
// unmask, 109 calls (119.9 us at 40 MHz, 75.2 us at 80 MHz, 239.8 us on the
// 20 MHz module), plus the hook. Under a millisecond, so the firmware's tick,
// of which one may wait while interrupts are off, is never lost. Here the
// hook waits 20 us (called once per pass, as before, it made 16 passes of
// 45 us out of one entry on this bus). The 20 MHz module takes about as long
// to serve the shortest frame as that frame lasts at 1 Mbit/s, which leaves
// the program nothing: it runs at 500 kbit/s. (The emulated processor's
// figures, which count every instruction: bound_stress_test.cpp.)
class IsrEntryTime : public DriverTest,
                     public ::testing::WithParamInterface<std::tuple<IrqVariant, vboard::CpuProfile>> {};

TEST_P(IsrEntryTime, OneEntryKeepsInterruptsOffForUnderAMillisecondOnASaturatedBus)
{
    const vboard::CpuProfile cpu = std::get<1>(GetParam());
    vboard::BoardConfig cfg = Config(vboard::PeerKind::None, cpu == vboard::CpuProfile::Mhz20 ? kRate / 2 : kRate);
    cfg.controller = std::get<0>(GetParam());
    cfg.cpu = cpu;
    MakeBoard(cfg);
    PeerNode& peer = AddPeer();
    const Nanos callNs = vboard::AccessCost(cfg.cpu);
    SetupQueued(kIerBoth, kRingSlots, kRingSlots);
    const auto hook = [](std::uint8_t) { TmrDelay10us(2); };
    Nanos hookNs = board().Now();
    HwIrqDisable();
    hook(0);
    HwIrqEnable();
    hookNs = board().Now() - hookNs;
    userirq::SetProbe(hook);
    const Nanos longestEntry = (4 + 35 * CAN_ISR_MAX_PASSES) * callNs + hookNs;
    // Under a millisecond: no tick lost by the program's own section.
    const Nanos offNs = (cpu == vboard::CpuProfile::Mhz20 ? 900 : 600) * kNanosPerMicro;
    ASSERT_LT(longestEntry, kNanosPerMilli) << "within one tick";
    // The shortest frames, back to back, and as many of the program's own.
    for (unsigned i = 0; i < 3000; ++i) {
        peer.Send(MakeFrame(0x7FF, false, {}));
    }
    Nanos maskedAt = 0;
    Nanos longest = 0;
    unsigned entries = 0;
    board().SetAccessObserver([&](const vboard::Access& a) {
        if (IsInt0Mask(a)) {
            maskedAt = a.when;
            ++entries;
        } else if (IsInt0Unmask(a)) {
            longest = std::max(longest, a.when - maskedAt);
        }
    });
    const Nanos start = board().Now();
    const std::uint32_t ticksAtStart = board().Firm().Counter();
    unsigned written = 0;
    unsigned taken = 0;
    unsigned pass = 0;
    while (board().Now() - start < 100 * kNanosPerMilli) {
        if (written < kRingSlots - 1 && Write(Numbered(written)) == CAN_OK) {
            ++written;
        }
        if (++pass % 200 == 0) {
            // Now and then the program keeps interrupts off long enough for
            // the controller's receive FIFO to fill: the next entry has more
            // to do than its passes can take.
            HwIrqDisable();
            board().RunFor(offNs);
            HwIrqEnable();
        }
        ReadResult r;
        while (Read(r) == CAN_OK) {
            ++taken;
        }
        board().RunFor(20 * kNanosPerMicro);
    }
    board().SetAccessObserver(nullptr);
    const Nanos elapsed = board().Now() - start;
    RecordProperty("longest_entry_ns", static_cast<int>(longest));
    EXPECT_GT(entries, 300u) << "the bus was busy";
    EXPECT_GT(taken, 300u) << "frames of the peer taken";
    EXPECT_GT(written, 200u) << "frames of the program queued";
    EXPECT_LE(longest, longestEntry);
    EXPECT_GE(longest, CAN_ISR_MAX_PASSES * 20 * callNs) << "an entry ran to the pass bound";
    EXPECT_EQ(CanState.rxOverrun, 0);
    // Every millisecond counted: the counter moved with board time.
    const std::uint32_t ticks = board().Firm().Counter() - ticksAtStart;
    EXPECT_GE(ticks + 1, static_cast<std::uint32_t>(elapsed / kNanosPerMilli)) << "ticks lost";
}

INSTANTIATE_TEST_SUITE_P(Profiles, IsrEntryTime,
                         ::testing::Combine(::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
                                            ::testing::Values(vboard::CpuProfile::Mhz40, vboard::CpuProfile::Mhz80,
                                                              vboard::CpuProfile::Mhz20)),
                         [](const auto& p) {
                             const vboard::CpuProfile cpu = std::get<1>(p.param);
                             return VariantName(std::get<0>(p.param)) + (cpu == vboard::CpuProfile::Mhz40   ? "_40MHz"
                                                                         : cpu == vboard::CpuProfile::Mhz80 ? "_80MHz"
                                                                                                            : "_20MHz");
                         });

}  // namespace
