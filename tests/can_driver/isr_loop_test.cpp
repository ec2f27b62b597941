// The interrupt routine against both kinds of controller interrupt output: a
// cause that arises while the routine serves another is still served, at
// every register access of the routine; a cause nobody can clear in the
// routine does not hold the output; and transmission goes on after an apply,
// a flush and a bus-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "driver_fixture.h"

namespace {

using namespace drvtest;
namespace canreg = vboard::canreg;
using vboard::IrqVariant;

std::string VariantName(IrqVariant v)
{
    return v == IrqVariant::Strict ? "Strict" : "Standard";
}

vboard::BoardConfig ConfigFor(IrqVariant variant)
{
    vboard::BoardConfig cfg = Config();
    cfg.controller = variant;
    return cfg;
}

class IsrVariant : public DriverTest, public ::testing::WithParamInterface<IrqVariant> {};

// TX ring, polled reception, RIE and TIE: a frame waiting in the controller
// holds RI, which the routine cannot clear; transmission must go on anyway.
TEST_P(IsrVariant, TxRingKeepsSendingWhileAPolledFrameWaits)
{
    MakeBoard(ConfigFor(GetParam()));
    PeerNode& peer = AddPeer();
    SetupQueued(kIerBoth, 0, 8);
    std::vector<std::uint8_t> seen;
    userirq::SetProbe([&](std::uint8_t flags) { seen.push_back(flags); });
    for (unsigned round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Deliver(Numbered(50 + round));
        for (unsigned i = 0; i < 3; ++i) {
            ASSERT_EQ(Write(Numbered(3 * round + i)), CAN_OK);
        }
        ASSERT_TRUE(RunUntil([&] { return peer.received.size() == 3 * (round + 1u) && CanState.txIdle == 1; },
                             10 * kNanosPerMilli))
            << "sent " << peer.received.size();
        ReadResult r;
        ASSERT_EQ(Read(r), CAN_OK);
        EXPECT_EQ(NumberOf(AsFrame(r)), 50 + round);
        EXPECT_EQ(Read(r), CAN_ERR_NO_FRAME);
    }
    EXPECT_EQ(Numbers(peer.received), (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(board().Can().Read(canreg::kIer), kIerBoth) << "RIE is back once the frames are read";
    EXPECT_FALSE(board().Can().IrqActive());
    // Every frame was announced to the hook once, every transmission once.
    unsigned ri = 0;
    unsigned ti = 0;
    for (std::uint8_t f : seen) {
        ri += (f & canreg::kIrRi) ? 1 : 0;
        ti += (f & canreg::kIrTi) ? 1 : 0;
    }
    EXPECT_EQ(ri, 2u);
    EXPECT_EQ(ti, 6u);
}

// A burst of received frames, taken by polled reads while the routine is
// installed with RIE: each frame is announced and none is lost.
TEST_P(IsrVariant, PolledReceptionWithTheRoutineInstalledTakesEveryFrame)
{
    MakeBoard(ConfigFor(GetParam()));
    SetupQueued(kIerRx, 0, 0);
    unsigned announced = 0;
    userirq::SetProbe([&](std::uint8_t flags) { announced += (flags & canreg::kIrRi) ? 1 : 0; });
    for (unsigned i = 0; i < 4; ++i) {
        board().Can().OnRxFrame(board().Now(), Numbered(i));
    }
    board().RunFor(0);
    EXPECT_FALSE(board().Can().IrqActive()) << "the waiting frames do not hold the output";
    CanResult last = CAN_OK;
    EXPECT_EQ(Numbers(ReadAll(&last)), (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_EQ(last, CAN_ERR_NO_FRAME);
    EXPECT_EQ(announced, 4u) << "RI comes back after each polled read while frames wait";
    // An RX ring allocated while RIE is held takes over the frames.
    Deliver(Numbered(9));
    ASSERT_EQ(CAN_AllocQueue(kDirRx, 8), CAN_OK);
    board().RunFor(0);
    EXPECT_EQ(Numbers(ReadAll()), (std::vector<unsigned>{9}));
}

// More causes than the routine serves in one entry: a frame always waits
// behind the one being taken, and each pass brings the next. The entry ends
// with the request still standing (INT0 level-triggered), so the next entry
// goes on.
TEST_P(IsrVariant, AStreamLongerThanOneEntryIsServedByTheNext)
{
    MakeTracedBoard(ConfigFor(GetParam()));
    SetupQueued(kIerRx, 64, 0);
    constexpr unsigned kFrames = 3 * CAN_ISR_MAX_PASSES;
    unsigned next = 2;
    userirq::SetProbe([&](std::uint8_t) {
        if (next < kFrames) {
            board().Can().OnRxFrame(board().Now(), Numbered(next++));
        }
    });
    const std::size_t mark = Traced().Mark();
    board().Can().OnRxFrame(board().Now(), Numbered(0));
    board().Can().OnRxFrame(board().Now(), Numbered(1));
    board().RunFor(0);
    board().RunFor(kNanosPerMilli);
    std::vector<unsigned> expected;
    for (unsigned i = 0; i < kFrames; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(Numbers(ReadAll()), expected);
    EXPECT_FALSE(board().Can().IrqActive());
    EXPECT_EQ(board().Can().Read(canreg::kIer), kIerRx);
    const std::vector<iotrace::Access> during = Traced().TraceSince(mark);
    const auto entries =
        std::count(during.begin(), during.end(), iotrace::Access{"W16", vboard::pcb::kInt0Control, 0x001D});
    EXPECT_GE(entries, 3) << "at most " << CAN_ISR_MAX_PASSES << " passes an entry";
}

INSTANTIATE_TEST_SUITE_P(Variants, IsrVariant, ::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
                         [](const auto& p) { return VariantName(p.param); });

// ---------------------------------------------------------------------------
// A second cause at every controller access of the routine.

enum class Cause { Receive, TransmitDone };

struct RaceCase {
    const char* name;
    Cause entry;   // what brings the routine in
    Cause during;  // what happens at the chosen access inside it
};

constexpr unsigned kFirstRx = 60;
constexpr unsigned kSecondRx = 61;

class IsrRace : public DriverTest, public ::testing::WithParamInterface<std::tuple<IrqVariant, RaceCase>> {
protected:
    PeerNode* peer_ = nullptr;

    // Both rings; frame 0 in flight, frame 1 waiting; with interrupts off, the
    // entry cause happens; then the routine runs with `during` at access k
    // (0: never).
    void Scenario(unsigned k, unsigned* accesses)
    {
        if (Board()) {
            CAN_Shutdown();
        }
        ForgetDriverState();
        MakeBoard(ConfigFor(std::get<0>(GetParam())));
        peer_ = &AddPeer();
        SetupQueued(kIerBoth, 8, 8);
        ASSERT_EQ(Write(Numbered(0)), CAN_OK);
        ASSERT_EQ(Write(Numbered(1)), CAN_OK);
        const RaceCase& c = std::get<1>(GetParam());
        HwIrqDisable();
        if (c.entry == Cause::Receive) {
            board().Can().OnRxFrame(board().Now(), Numbered(kFirstRx));
        } else {
            EndTransmission();
        }
        unsigned n = 0;
        board().Can().SetAccessHook([&, k] {
            if (++n == k) {
                if (c.during == Cause::Receive) {
                    board().Can().OnRxFrame(board().Now(), Numbered(kSecondRx));
                } else {
                    EndTransmission();
                }
            }
        });
        HwIrqEnable();  // the routine runs here
        board().Can().SetAccessHook(nullptr);
        *accesses = n;
    }
};

TEST_P(IsrRace, ACauseArisingAtAnyAccessIsServed)
{
    const RaceCase& c = std::get<1>(GetParam());
    unsigned accesses = 0;
    Scenario(0, &accesses);
    ASSERT_GT(accesses, 2u);
    std::vector<unsigned> rxExpected;
    if (c.entry == Cause::Receive) {
        rxExpected.push_back(kFirstRx);
    }
    if (c.during == Cause::Receive) {
        rxExpected.push_back(kSecondRx);
    }
    for (unsigned k = 1; k <= accesses; ++k) {
        SCOPED_TRACE("second cause at controller access " + std::to_string(k) + " of " + std::to_string(accesses));
        unsigned seen = 0;
        Scenario(k, &seen);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        // Without any further edge from outside, everything must flow.
        EXPECT_TRUE(RunUntil([&] { return peer_->received.size() == 2 && CanState.txIdle == 1; }, 10 * kNanosPerMilli))
            << "sent " << peer_->received.size() << ", CanState.txIdle " << unsigned{CanState.txIdle};
        EXPECT_EQ(Numbers(peer_->received), (std::vector<unsigned>{0, 1}));
        EXPECT_EQ(Numbers(ReadAll()), rxExpected);
        EXPECT_FALSE(board().Can().IrqActive()) << "the output is released";
        EXPECT_EQ(RingInvariantBroken(), "");
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsrRace,
    ::testing::Combine(
        ::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
        ::testing::Values(RaceCase{"TransmitEndsWhileAFrameIsTaken", Cause::Receive, Cause::TransmitDone},
                          RaceCase{"FrameArrivesWhileAFrameIsTaken", Cause::Receive, Cause::Receive},
                          RaceCase{"FrameArrivesWhileTheNextFrameIsLoaded", Cause::TransmitDone, Cause::Receive})),
    [](const auto& p) { return VariantName(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name; });

// ---------------------------------------------------------------------------
// Transmission after an apply, a flush and a bus-off.

enum class Apply { Filter, BitRate };

struct ApplyCase {
    const char* name;
    Apply apply;
    bool interruptsOff;  // the frame has ended, its transmit interrupt still waits
};

class ApplyInFlight : public DriverTest, public ::testing::WithParamInterface<std::tuple<IrqVariant, ApplyCase>> {};

TEST_P(ApplyInFlight, TransmissionGoesOnAndNothingIsSentTwice)
{
    const ApplyCase& c = std::get<1>(GetParam());
    MakeBoard(ConfigFor(std::get<0>(GetParam())));
    PeerNode& peer = AddPeer();
    SetupQueued(kIerTx, 0, 8);
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_EQ(Write(Numbered(i)), CAN_OK);
    }
    if (c.interruptsOff) {
        HwIrqDisable();
        EndTransmission();
        ASSERT_EQ(peer.received.size(), 1u);
    } else {
        board().RunFor(30 * kNanosPerMicro);  // frame 0 on the bus
        ASSERT_TRUE(peer.received.empty());
    }
    const CanResult result = c.apply == Apply::Filter ? CAN_ApplyFilter(0, kAcceptAll) : CAN_ApplyBitRate(kRate, 0, 0);
    EXPECT_EQ(result, CAN_OK);
    EXPECT_EQ(board().InterruptFlag(), !c.interruptsOff) << "the apply keeps the interrupt flag";
    HwIrqEnable();
    ASSERT_TRUE(RunUntil([&] { return peer.received.size() >= 3 && CanState.txIdle == 1; }, 10 * kNanosPerMilli))
        << "sent " << peer.received.size();
    board().RunFor(kNanosPerMilli);
    EXPECT_EQ(Numbers(peer.received), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(RingInvariantBroken(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyInFlight,
    ::testing::Combine(::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
                       ::testing::Values(ApplyCase{"FilterWhileOnTheBus", Apply::Filter, false},
                                         ApplyCase{"BitRateWhileOnTheBus", Apply::BitRate, false},
                                         ApplyCase{"FilterWithTheInterruptWaiting", Apply::Filter, true},
                                         ApplyCase{"BitRateWithTheInterruptWaiting", Apply::BitRate, true})),
    [](const auto& p) { return VariantName(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name; });

// A flush with the frame in flight never acknowledged: the next frame waits
// behind it, and goes out once a node acknowledges.
TEST_F(DriverTest, WriteAfterAFlushWaitsForTheLockedBufferAndIsSentLater)
{
    MakeBoard(Config());
    SetupQueued(kIerTx, 0, 8);
    ASSERT_EQ(Write(Numbered(0)), CAN_OK);
    ASSERT_EQ(Write(Numbered(1)), CAN_OK);
    board().RunFor(kNanosPerMilli);  // retransmitted for want of an acknowledge
    CAN_FlushTxQueue();
    ASSERT_EQ(Write(Numbered(2)), CAN_OK);
    PeerNode& peer = AddPeer();
    ASSERT_TRUE(RunUntil([&] { return peer.received.size() >= 2 && CanState.txIdle == 1; }, 10 * kNanosPerMilli))
        << "sent " << peer.received.size();
    EXPECT_EQ(Numbers(peer.received), (std::vector<unsigned>{0, 2}));
}

// At bus-off the controller is in reset mode, where ports 16 to 23 are the
// acceptance filter: a polled write is refused and the filter stays.
TEST_F(DriverTest, PolledWriteAfterBusOffIsRefusedAndTheFilterKept)
{
    MakeBoard(Config());
    PeerNode& peer = AddPeer();
    constexpr std::uint32_t kCode = 0x24600000u;  // standard identifier 0x123, single filter
    constexpr std::uint32_t kMask = 0x001FFFFFu;
    ASSERT_EQ(CAN_Setup(0, 0, kRate, 0, 0, kCode, kMask), CAN_OK);
    board().RunFor(200 * kNanosPerMicro);
    // At half the bus rate every transmission is destroyed until bus-off.
    ASSERT_EQ(CAN_ApplyBitRate(kRate / 2, 0, 0), CAN_OK);
    board().RunFor(200 * kNanosPerMicro);
    const Nanos start = board().Now();
    EXPECT_EQ(Write(Numbered(0)), CAN_ERR_TX_INCOMPLETE);
    EXPECT_LT(board().Now() - start, 50 * kNanosPerMilli) << "reported at bus-off, not after the full wait";
    ASSERT_EQ(board().Can().Read(canreg::kSr) & canreg::kSrBs, canreg::kSrBs);
    EXPECT_EQ(Write(Numbered(1)), CAN_ERR_RESET_MODE);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(board().Can().Read(static_cast<std::uint8_t>(canreg::kAcr0 + i)),
                  static_cast<std::uint8_t>(kCode >> (24 - 8 * i)));
        EXPECT_EQ(board().Can().Read(static_cast<std::uint8_t>(canreg::kAmr0 + i)),
                  static_cast<std::uint8_t>(kMask >> (24 - 8 * i)));
    }
    // Back at the bus rate: after the recovery the filter still selects 0x123.
    ASSERT_EQ(CAN_ApplyBitRate(kRate, 0, 0), CAN_OK);
    ASSERT_TRUE(RunUntil([&] { return (board().Can().Read(canreg::kSr) & canreg::kSrBs) == 0; }, 10 * kNanosPerMilli));
    board().RunFor(100 * kNanosPerMicro);
    peer.Send(MakeFrame(0x124, false, {1}));
    peer.Send(MakeFrame(0x123, false, {2}));
    ASSERT_TRUE(RunUntil([&] { return peer.Idle(); }, 5 * kNanosPerMilli));
    ReadResult r;
    ASSERT_EQ(Read(r), CAN_OK);
    EXPECT_EQ(r.id, 0x123u);
    EXPECT_EQ(Read(r), CAN_ERR_NO_FRAME);
    EXPECT_EQ(Write(Numbered(2)), CAN_OK);
}

// Bus-off with a frame from the ring in flight, then a flush and a write: the
// write must not land in the acceptance filter, and the apply that brings the
// controller back sends what the writes accepted.
TEST_F(DriverTest, QueuedWriteAfterBusOffAndFlushWaitsForTheApply)
{
    MakeBoard(Config());
    PeerNode& peer = AddPeer();
    SetupQueued(kIerTx, 0, 8);
    ASSERT_EQ(CAN_ApplyBitRate(kRate / 2, 0, 0), CAN_OK);
    board().RunFor(200 * kNanosPerMicro);
    ASSERT_EQ(Write(Numbered(0)), CAN_OK);
    ASSERT_TRUE(RunUntil([&] { return (board().Can().Read(canreg::kSr) & canreg::kSrBs) != 0; }, 50 * kNanosPerMilli));
    CAN_FlushTxQueue();
    ASSERT_EQ(Write(Numbered(1)), CAN_OK);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(board().Can().Read(static_cast<std::uint8_t>(canreg::kAcr0 + i)), 0) << "code byte " << i;
        EXPECT_EQ(board().Can().Read(static_cast<std::uint8_t>(canreg::kAmr0 + i)), 0xFF) << "mask byte " << i;
    }
    ASSERT_EQ(CAN_ApplyBitRate(kRate, 0, 0), CAN_OK);
    ASSERT_TRUE(RunUntil([&] { return peer.received.size() >= 2 && CanState.txIdle == 1; }, 20 * kNanosPerMilli))
        << "sent " << peer.received.size();
    EXPECT_EQ(Numbers(peer.received), (std::vector<unsigned>{0, 1}));
}

}  // namespace
