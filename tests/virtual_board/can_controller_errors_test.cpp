// Tests of the CAN controller model: errors and their counters, bit timing, BasicCAN, the strict output.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "can_controller_fixture.h"

namespace vboard {
namespace {

using namespace cantest;

// ---------------------------------------------------------------------------
// Errors

TEST_F(CanControllerTest, AckErrorsLeadToErrorPassiveAndNoFurther)
{
    StartPeli();  // alone on the bus: nobody acknowledges
    // A standard frame without data: 0x24 holds the upper eight identifier bits and the top three
    // bits of 0x60 the rest, which gives 0x123.
    WriteTxBuffer({0, 0x24, 0x60});
    // The transmission is requested once; the attempts that follow are the controller's own
    // repeats.
    can.Write(kCmr, kCmdTr);
    // Every attempt ends in a bus error; note the counter and the other interrupts at each.
    std::vector<unsigned> counts;
    std::vector<std::uint8_t> irs;
    while (counts.size() < 40) {
        // One bit time is far shorter than an attempt, so every bus error is seen on its own, with
        // the counter as that error left it. Reading the interrupt register clears it for the next
        // attempt.
        RunFor(Bits(1));
        std::uint8_t ir = can.Read(kIr);
        if ((ir & kIrBei) != 0) {
            counts.push_back(can.Read(kTxErr));
            irs.push_back(ir);
        }
        ASSERT_LT(sched.Now(), kNanosPerSecond) << "attempts stopped";
    }
    // Each attempt adds 8 up to 128 (error passive), then the count stays.
    EXPECT_EQ(counts[0], 8u);
    // The count runs 8, 16, 24 and so on, reaches 128 at the sixteenth attempt (index 15) and
    // holds there, because acknowledge errors of an error-passive transmitter are not counted.
    for (std::size_t i = 1; i < counts.size(); ++i) {
        EXPECT_EQ(counts[i], std::min(counts[i - 1] + 8, 128u)) << "attempt " << i;
    }
    for (std::size_t i = 0; i < irs.size(); ++i) {
        // The count passes through the warning limit once, at 96 on the twelfth attempt, so EI
        // must appear at that attempt and at no other.
        EXPECT_EQ((irs[i] & kIrEi) != 0, counts[i] == kEwlrAtReset) << "warning limit, attempt " << i;
        // The count stays at 128 for the remaining attempts, so the previous count is checked too:
        // EPI belongs to the step from 120 to 128 alone.
        EXPECT_EQ((irs[i] & kIrEpi) != 0, counts[i] == kErrorPassiveLimit && (i == 0 || counts[i - 1] < 128))
            << "error passive, attempt " << i;
        EXPECT_EQ(irs[i] & kIrTi, 0);
    }
    // Error status is set, bus-off is not, and the transmit buffer is still occupied because the
    // frame has not got through.
    EXPECT_EQ(Sr() & (kSrEs | kSrBs | kSrTbs), kSrEs);
    EXPECT_TRUE(can.ErrorPassive());
    EXPECT_TRUE(can.Active());
    // The direction bit kEccDirRx is absent because the error was met while transmitting.
    EXPECT_EQ(can.Read(kEcc), FieldPrep(kEccCode, 3) | vbus::segment::kAckSlot);
}

TEST_F(CanControllerTest, ErrorPassiveEndsAtBothCountersBelow128)
{
    StartPeli();
    // This node acknowledges the frame, which lets the transmission succeed and the counter go
    // down.
    PeerNode peer(bus);
    // The error counter is written while reset mode is set; Start then leaves reset mode with the
    // counter at 128.
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kTxErr, 128);
    Start(kModAfm);
    EXPECT_TRUE(can.ErrorPassive());
    // Clears the interrupts raised by becoming error passive, so the EPI checked at the end can
    // only come from leaving that state.
    can.Read(kIr);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    RunFor(kNanosPerMilli);
    // A successful transmission takes one off the counter, and 127 is already below the
    // error-passive limit.
    EXPECT_EQ(can.Read(kTxErr), 127);
    EXPECT_FALSE(can.ErrorPassive());
    EXPECT_EQ(can.Read(kIr) & kIrEpi, kIrEpi);
}

TEST_F(CanControllerTest, TransmitterAtWrongRateGoesBusOff)
{
    ConfigurePeli();
    can.Write(kBtr0, kBtr0At250k);
    Start(kModAfm);
    EXPECT_FALSE(can.TimingFits(kBusRate));
    PeerNode peer(bus);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    // Room for 40 attempts of up to 200 bits. At 8 per error the counter passes 255 on the 32nd,
    // since 32 * 8 = 256.
    RunFor(Bits(200) * 40);
    EXPECT_EQ(Sr() & (kSrBs | kSrEs), kSrBs | kSrEs);
    EXPECT_EQ(can.Read(kMod) & kModRm, kModRm) << "the chip sets reset mode";
    EXPECT_FALSE(can.Active());
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi);
    EXPECT_EQ(can.Read(kTxErr), kBusOffRecoveryStart);
    EXPECT_TRUE(peer.Frames().empty());

    // Recovery: out of reset mode, 128 bus-free periods, then bus-on.
    can.Write(kMod, kModAfm);
    // Halfway through the 128 periods: still bus-off, with the counter already below its start
    // value.
    RunFor(Bits(11) * 64 + 1);
    EXPECT_EQ(Sr() & kSrBs, kSrBs);
    EXPECT_LT(can.Read(kTxErr), kBusOffRecoveryStart);
    // Together 64 + 70 = 134 periods, which is past the 128 needed.
    RunFor(Bits(11) * 70);
    EXPECT_EQ(Sr() & (kSrBs | kSrEs), 0);
    EXPECT_EQ(can.Read(kTxErr), 0);
    // The read before the recovery cleared the first EI, so this one signals the return to the
    // bus.
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi);
    EXPECT_TRUE(can.Active());
}

TEST_F(CanControllerTest, ReceiveErrorsCountAndRaiseBusError)
{
    StartPeli();
    const vbus::BusError stuff{vbus::ErrorType::Stuff, false, 0x0A};
    // Each receive error adds 1, where a transmit error adds 8, so it takes 128 of them to become
    // error passive.
    for (int i = 0; i < 128; ++i) {
        can.OnRxStart(sched.Now());
        can.OnRxError(sched.Now(), stuff);
    }
    EXPECT_EQ(can.Read(kRxErr), 128);
    EXPECT_TRUE(can.ErrorPassive());
    // The interrupt register is not read inside the loop, so all three causes have gathered: the
    // bus errors, the warning limit and the error-passive limit.
    EXPECT_EQ(can.Read(kIr), kIrBei | kIrEi | kIrEpi);
    EXPECT_EQ(can.Read(kEcc), FieldPrep(kEccCode, 2) | kEccDirRx | 0x0A);
    Deliver(Std(0x10, {}));
    // Each good reception takes one off, and the first already ends the error-passive state.
    EXPECT_EQ(can.Read(kRxErr), 127);
    EXPECT_FALSE(can.ErrorPassive());
    Deliver(Std(0x10, {}));
    EXPECT_EQ(can.Read(kRxErr), 126);
}

TEST_F(CanControllerTest, ErrorCodeCaptureHoldsUntilRead)
{
    StartPeli();
    can.OnRxError(sched.Now(), vbus::BusError{vbus::ErrorType::Form, false, 0x18});
    // Arrives while the first capture is unread and is dropped, so the form error stays in the
    // register.
    can.OnRxError(sched.Now(), vbus::BusError{vbus::ErrorType::Bit, false, 0x03});
    EXPECT_EQ(can.Read(kEcc), FieldPrep(kEccCode, 1) | kEccDirRx | 0x18);
    EXPECT_EQ(can.Read(kEcc), FieldPrep(kEccCode, 1) | kEccDirRx | 0x18) << "nothing new captured";
    can.OnRxError(sched.Now(), vbus::BusError{vbus::ErrorType::Bit, false, 0x03});
    // The earlier read made room for a new capture. A bit error has code 0, so no kEccCode term
    // appears.
    EXPECT_EQ(can.Read(kEcc), kEccDirRx | 0x03);
}

TEST_F(CanControllerTest, WarningLimitFollowsEwlr)
{
    ConfigurePeli();
    can.Write(kEwlr, 10);
    Start(kModAfm);
    // Nine errors stop one short of the limit of 10, so the next single error has to raise the
    // warning.
    for (int i = 0; i < 9; ++i) {
        can.OnRxError(sched.Now(), vbus::BusError{});
    }
    EXPECT_EQ(Sr() & kSrEs, 0);
    // Clears the bus error interrupts of the first nine errors, so the read after the tenth can be
    // compared exactly.
    can.Read(kIr);
    can.OnRxError(sched.Now(), vbus::BusError{});
    EXPECT_EQ(Sr() & kSrEs, kSrEs);
    EXPECT_EQ(can.Read(kIr), kIrEi | kIrBei);
    // A good reception brings the counter from 10 back to 9, below the limit.
    Deliver(Std(0x10, {}));
    EXPECT_EQ(Sr() & kSrEs, 0);
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi) << "EI on clearing too";
}

TEST_F(CanControllerTest, ListenOnlyFreezesCountersAndDoesNotTransmit)
{
    StartPeli(kModLom | kModAfm);
    EXPECT_TRUE(can.ListenOnly());
    PeerNode peer(bus);
    // A listen-only controller does not acknowledge, so the peer needs a second node to get its
    // frame through.
    PeerNode acknowledger(bus);
    for (int i = 0; i < 3; ++i) {
        can.OnRxError(sched.Now(), vbus::BusError{});
    }
    // The errors leave the counter at 0 but still raise the bus error interrupt.
    EXPECT_EQ(can.Read(kRxErr), 0);
    EXPECT_EQ(can.Read(kIr) & kIrBei, kIrBei);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    // The transmit command leaves nothing to offer to the bus, so the silence afterwards is not
    // merely a matter of timing.
    EXPECT_EQ(can.Pending(), nullptr);
    RunFor(kNanosPerMilli);
    EXPECT_TRUE(peer.Frames().empty());
    peer.Send(Std(0x55, {1}));
    RunFor(kNanosPerMilli);
    EXPECT_EQ(can.Read(kRmc), 1) << "it still receives";
}

TEST_F(CanControllerTest, ArbitrationLostIsCapturedUntilRead)
{
    StartPeli();
    PeerNode peer(bus);
    // Both frames have a lower identifier than 0x101 and therefore win the arbitration. Positions
    // count from the most significant bit as 0: 0x100 and 0x101 differ in their last bit, position
    // 10, while 0x0FF and 0x101 first differ at position 2.
    peer.Send(Std(0x100, {}));
    peer.Send(Std(0x0FF, {}));
    WriteTxBuffer({0, 0x20, 0x20});  // 0x101
    can.Write(kCmr, kCmdTr);
    RunFor(kNanosPerMilli);
    // Lost at ID0 (bit 10) against 0x100, then at bit 2 against 0x0FF, then sent.
    EXPECT_EQ(can.Read(kIr) & kIrAli, kIrAli);
    // The later loss at position 2 did not replace the first capture, and this read makes room for
    // the next one.
    EXPECT_EQ(can.Read(kAlc), 10);
    ASSERT_EQ(peer.Frames().size(), 1u);
    EXPECT_EQ(peer.Frames()[0], Std(0x101, {}));
    EXPECT_EQ(can.Read(kRmc), 2) << "received both winners";

    peer.Send(Std(0x0FF, {}));
    // The buffer still holds 0x101, so a new transmit command is enough to send it again.
    can.Write(kCmr, kCmdTr);
    RunFor(kNanosPerMilli);
    EXPECT_EQ(can.Read(kAlc), 2);
}

// ---------------------------------------------------------------------------
// Bit timing

TEST_F(CanControllerTest, TimingFitsFollowsBothBusTimingRegisters)
{
    // The tolerance table is in bit_timing_test.cpp. Here: 500 kbit/s + 0.48 %
    // fits with SJW 4 (BTR0 bits 7..6) and not with SJW 1; BRP 2 halves the rate.
    can.Write(kCdr, kCdrPeliCan);
    can.Write(kBtr1, 0x1C);
    can.Write(kBtr0, 0xC0);
    // 502400 is 500000 * 1.0048, the 0.48 % offset mentioned above.
    EXPECT_TRUE(can.TimingFits(502400));
    can.Write(kBtr0, 0x00);
    EXPECT_FALSE(can.TimingFits(502400));
    can.Write(kBtr0, 0x01);
    EXPECT_TRUE(can.TimingFits(250000));
    // The low four bits of BTR1 set TSEG1, so this lengthens the bit from 16 to 17 quanta and
    // lowers the rate from 250 to about 235 kbit/s.
    can.Write(kBtr1, 0x1D);
    EXPECT_FALSE(can.TimingFits(250000)) << "TSEG1 from BTR1";
}

// ---------------------------------------------------------------------------
// BasicCAN mode

TEST_F(CanControllerTest, BasicCanReceivesStandardFramesThroughItsBuffer)
{
    // The clock divider register is not written here, so the controller stays in BasicCAN mode;
    // the PeliCAN tests switch with kCdrPeliCan.
    can.Write(kBtr0, kBtr0At500k);
    can.Write(kBtr1, kBtr1At500k);
    can.Write(kBasicAcr, 0x24);
    // A mask of 0 makes all eight upper identifier bits count, so a frame passes only if they
    // equal 0x24.
    can.Write(kBasicAmr, 0x00);
    // Enables the receive interrupt and, with the reset request bit clear, leaves reset mode. The
    // controller then needs 11 bus-free bits before it is active.
    can.Write(kBasicControl, kCrRie);
    RunFor(Bits(11) + 1);
    ASSERT_TRUE(can.Active());
    Deliver(Ext(0x123, {1}));
    Deliver(Std(0x125, {0xAB, 0xCD}));  // ID10..3 = 0x24
    Deliver(Std(0x133, {1}));           // ID10..3 = 0x26: filtered out
    EXPECT_TRUE(can.IrqActive());
    EXPECT_EQ(can.Read(kIr), kIrBasicUnused | kIrRi);
    EXPECT_EQ(can.Read(kBasicRxBuffer), 0x24);
    // The lower three identifier bits of 0x125 are 101, which gives 0xA0 in the top bits; the data
    // length of 2 makes it 0xA2.
    EXPECT_EQ(can.Read(kBasicRxBuffer + 1), 0xA2);
    EXPECT_EQ(can.Read(kBasicRxBuffer + 2), 0xAB);
    EXPECT_EQ(can.Read(kBasicRxBuffer + 3), 0xCD);
    can.Write(kCmr, kCmdRrb);
    // A single release empties the buffer, which shows that neither the extended nor the filtered
    // frame was stored.
    EXPECT_EQ(Sr() & kSrRbs, 0);
    EXPECT_FALSE(can.IrqActive());
}

// With only the error and error-passive interrupts enabled, a transmitter at
// the wrong rate passes the warning limit, becomes error passive and goes
// bus-off: three interrupts, each on a rising edge of its own and each read
// alone from the interrupt register (read at once, so none hides another).
TEST_F(CanControllerTest, WarningErrorPassiveAndBusOffEachRaiseTheirOwnEdge)
{
    ConfigurePeli(kModRm | kModAfm, kIrEi | kIrEpi);
    can.Write(kBtr0, kBtr0At250k);
    Start(kModAfm);
    PeerNode peer(bus);
    WriteTxBuffer({0, 0x24, 0x60});
    // Drops the output changes from the set-up, so that only those of the transmission are
    // counted.
    edges.clear();
    can.Write(kCmr, kCmdTr);

    // What is read when the output is active: the interrupt register, the transmit error counter
    // and the error bits of the status register.
    struct Event {
        std::uint8_t ir;
        unsigned txErr;
        std::uint8_t srErrorBits;
        bool operator==(const Event& o) const { return ir == o.ir && txErr == o.txErr && srErrorBits == o.srErrorBits; }
    };
    std::vector<Event> events;
    std::size_t risingEdges = 0;
    std::size_t seenEdges = 0;
    // Ends after three events, or after a simulated second if they fail to come, so a missing
    // event shows up as a size mismatch and not as an endless loop.
    while (events.size() < 3 && sched.Now() < kNanosPerSecond) {
        RunFor(Bits(1));
        // Goes through the output changes added since the last step and counts only those to
        // active; seenEdges keeps the position between steps.
        for (; seenEdges < edges.size(); ++seenEdges) {
            risingEdges += edges[seenEdges] ? 1 : 0;
        }
        if (can.IrqActive()) {
            // Reading the register lets the output fall again, so the next cause produces a rising
            // edge of its own.
            const std::uint8_t ir = can.Read(kIr);
            events.push_back({ir, can.Read(kTxErr), static_cast<std::uint8_t>(Sr() & (kSrEs | kSrBs))});
        }
    }
    const std::vector<Event> expected{
        {kIrEi, 96, kSrEs},           // 12 errors of 8: the warning limit
        {kIrEpi, 128, kSrEs},         // 16 errors: error passive
        {kIrEi, 127, kSrEs | kSrBs},  // 32 errors, above 255: bus-off, TXERR restarts at 127
    };
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(events[i] == expected[i]) << "event " << i << ": IR " << unsigned{events[i].ir} << " TXERR "
                                              << events[i].txErr << " SR bits " << unsigned{events[i].srErrorBits};
    }
    EXPECT_EQ(risingEdges, 3u);
    EXPECT_FALSE(can.IrqActive());
}

// ---------------------------------------------------------------------------
// Interrupt output variants, counters written in reset mode, access hook

TEST(CanControllerStrict, ReleasingWithAnotherMessageWaitingKeepsTheOutputActive)
{
    // Builds its own scheduler, bus and controller, since the output variant is chosen in the
    // constructor.
    simcore::Scheduler sched;
    vbus::Bus bus{sched, kBusRate};
    CanController can{sched, bus, IrqVariant::Strict};
    std::vector<bool> edges;
    can.SetIrqListener([&](bool active) { edges.push_back(active); });
    EXPECT_EQ(can.Variant(), IrqVariant::Strict);
    can.Write(kCdr, kCdrPeliCan);
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kBtr0, kBtr0At500k);
    can.Write(kBtr1, kBtr1At500k);
    // Setting all mask bits makes the acceptance filter ignore the identifier, so all three frames
    // below are stored.
    for (std::uint8_t i = 0; i < 4; ++i) {
        can.Write(static_cast<std::uint8_t>(kAmr0 + i), 0xFF);
    }
    can.Write(kIer, kIrRi);
    can.Write(kMod, kModAfm);
    sched.AdvanceTo(sched.Now() + bus.BitsToNanos(11) + 1);
    ASSERT_TRUE(can.Active());
    for (std::uint32_t id : {0x10u, 0x11u, 0x12u}) {
        can.OnRxStart(sched.Now());
        can.OnRxFrame(sched.Now(), Std(id, {}));
    }
    // Two of the three messages are released. The single recorded change to active shows that the
    // output did not drop in between.
    can.Write(kCmr, kCmdRrb);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true})) << "no release while messages wait";
    // Reading the interrupt register does not clear RI while a message is waiting; releasing the
    // last one does, and the output falls.
    EXPECT_EQ(can.Read(kIr), kIrRi);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true, false}));
}

// One row of the table below: the counter written in reset mode, and the interrupt and status bits
// expected once reset mode is left.
struct CounterWrite {
    const char* what;
    std::uint8_t reg;
    std::uint8_t value;
    std::uint8_t irOnLeaving;
    std::uint8_t srOnLeaving;  // ES
};

TEST_F(CanControllerTest, CountersWrittenInResetModeRaiseTheirInterruptsWhenResetModeIsLeft)
{
    const CounterWrite table[] = {
        {"TXERR at the warning limit", kTxErr, kEwlrAtReset, kIrEi, kSrEs},
        {"RXERR at the warning limit", kRxErr, kEwlrAtReset, kIrEi, kSrEs},
        {"TXERR error passive", kTxErr, kErrorPassiveLimit, kIrEi | kIrEpi, kSrEs},
        {"RXERR below the limit", kRxErr, kEwlrAtReset - 1, 0, 0},
    };
    for (const CounterWrite& c : table) {
        SCOPED_TRACE(c.what);
        // Pulsing the reset pin gives each row a controller in its reset state, so no counter or
        // interrupt carries over from the row before.
        can.SetResetPin(false);
        can.SetResetPin(true);
        ConfigurePeli();
        can.Read(kIr);
        can.Write(c.reg, c.value);
        EXPECT_EQ(can.Read(c.reg), c.value);
        EXPECT_EQ(can.Read(kIr), 0) << "nothing while reset mode is set";
        EXPECT_FALSE(can.IrqActive());
        EXPECT_EQ(Sr() & kSrEs, 0);
        can.Write(kMod, kModAfm);
        EXPECT_EQ(Sr() & kSrEs, c.srOnLeaving);
        // Checked before the interrupt register is read, because that read clears it and releases
        // the output.
        EXPECT_EQ(can.IrqActive(), c.irOnLeaving != 0);
        EXPECT_EQ(can.Read(kIr), c.irOnLeaving);
        // Entering and leaving reset mode again with the same counter value must raise nothing, as
        // the state has not changed since it was last signalled.
        can.Write(kMod, kModRm | kModAfm);
        can.Write(kMod, kModAfm);
        EXPECT_EQ(can.Read(kIr), 0) << "raised once";
    }
}

TEST_F(CanControllerTest, StateChangesRaisedTogetherSetOnlyTheEnabledBits)
{
    // Error passive and warning reached by one write: with EIE alone set, IR shows EI only.
    ConfigurePeli(kModRm | kModAfm, kIrEi);
    // 128 lies above both the warning and the error-passive limit, so one write causes both state
    // changes.
    can.Write(kTxErr, kErrorPassiveLimit);
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kIr), kIrEi);
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kIer, kIrEpi);
    // Going back to 0 undoes both states at once, now with only the error-passive interrupt
    // enabled.
    can.Write(kTxErr, 0);
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kIr), kIrEpi) << "and the other way round";
}

TEST_F(CanControllerTest, EndingBusOffByWritingTxErrSignalsWhenResetModeIsLeft)
{
    ConfigurePeli();
    // Bus-off takes effect at the write itself, while reset mode is still set.
    can.Write(kTxErr, 255);  // forces bus-off
    EXPECT_EQ(Sr() & kSrBs, kSrBs);
    can.Read(kIr);
    // Ends bus-off without the 128 bus-free periods. The change stays unsignalled until reset mode
    // is left, and a single period of 11 bits then makes the controller active.
    can.Write(kTxErr, 0);
    EXPECT_EQ(can.Read(kIr), 0);
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi);
    RunFor(Bits(11) + 1);
    EXPECT_TRUE(can.Active()) << "one bus-free after a written end of bus-off";
}

TEST_F(CanControllerTest, AccessHookRunsAfterEveryAccessHasTakenEffect)
{
    StartPeli(kModAfm, kIrRi);
    Deliver(Std(0x10, {}));
    std::vector<std::uint8_t> seenSr;
    can.SetAccessHook([&] { seenSr.push_back(static_cast<std::uint8_t>(Sr() & kSrRbs)); });
    // Reading this register does not change the receive buffer, so the hook still sees the message
    // waiting; after the release command it sees the buffer empty.
    can.Read(kIer);
    can.Write(kCmr, kCmdRrb);
    // The hook refers to the local vector, while the controller belongs to the fixture and
    // outlives this function.
    can.SetAccessHook(nullptr);
    // The hook's own status reads run it no further; the release shows at once.
    EXPECT_EQ(seenSr, (std::vector<std::uint8_t>{kSrRbs, 0}));
}

}  // namespace
}  // namespace vboard
