// The controller's error counters: the states they give and the interrupt bits
// each change raises.
#include <gtest/gtest.h>

#include <cstdint>

#include "virtual_board/controller_regs.h"
#include "virtual_board/error_counters.h"

namespace vboard {
namespace {

using namespace canreg;
using vbus::fault::Outcome;

// Counters brought to tx/rx through reset-mode writes, their states applied.
ErrorCounters At(std::uint8_t tx, std::uint8_t rx)
{
    // ApplyWritten must come last, since written counts change no state until then. Its interrupt
    // bits are dropped here, so a test sees only those raised by its own later calls.
    ErrorCounters e;
    e.Reset();
    e.WriteTx(tx);
    e.WriteRx(rx);
    e.ApplyWritten();
    return e;
}

TEST(ErrorCounters, EachCountRaisesTheBitsOfTheStatesItChanges)
{
    struct Case {
        const char* what;
        std::uint8_t tx, rx;
        Outcome outcome;
        unsigned txAfter, rxAfter;
        std::uint8_t raised;
        bool passive, warning, busOff;
    };
    // A transmit error adds 8, a receive error adds 1 and a success takes 1 off. Warning starts at
    // 96 and error passive at 128, so 88 + 8 = 96 raises EI, while 120 + 8 = 128 raises only EPI
    // because the warning already stood. A reception from 140 drops to 127, not 139. 250 + 8
    // exceeds 255, which enters bus-off, reloads the transmit count and clears the receive count.
    const Case table[] = {
        {"quiet count", 0, 0, Outcome::TxError, 8, 0, 0, false, false, false},
        {"to the warning limit", 88, 0, Outcome::TxError, 96, 0, kIrEi, false, true, false},
        {"receive count to the limit", 0, 95, Outcome::RxError, 0, 96, kIrEi, false, true, false},
        {"below the limit again", 96, 0, Outcome::TxSuccess, 95, 0, kIrEi, false, false, false},
        {"into error passive", 120, 0, Outcome::TxError, 128, 0, kIrEpi, true, true, false},
        {"passive by the receive count", 0, 127, Outcome::RxError, 0, 128, kIrEpi, true, true, false},
        {"passive: no acknowledge keeps the count", 130, 0, Outcome::TxAckError, 130, 0, 0, true, true, false},
        {"active: no acknowledge counts", 100, 0, Outcome::TxAckError, 108, 0, 0, false, true, false},
        {"a reception ends receive passive", 0, 140, Outcome::RxSuccess, 0, 127, kIrEpi, false, true, false},
        {"past 255: bus-off", 250, 3, Outcome::TxError, kBusOffRecoveryStart, 0, kIrEi, false, true, true},
    };
    for (const Case& c : table) {
        ErrorCounters e = At(c.tx, c.rx);
        EXPECT_EQ(e.Count(c.outcome), c.raised) << c.what;
        EXPECT_EQ(e.Tx(), c.txAfter) << c.what;
        EXPECT_EQ(e.Rx(), c.rxAfter) << c.what;
        EXPECT_EQ(e.ErrorPassive(), c.passive) << c.what;
        EXPECT_EQ(e.ErrorStatus(), c.warning) << c.what;
        EXPECT_EQ(e.BusOff(), c.busOff) << c.what;
    }
}

TEST(ErrorCounters, WritesTakeEffectWhenApplied)
{
    ErrorCounters e;
    e.Reset();
    e.WriteTx(200);
    EXPECT_EQ(e.Tx(), 200u);
    EXPECT_FALSE(e.ErrorPassive()) << "not before reset mode is left";
    // 200 crosses both 96 and 128, so one call reports both changes.
    EXPECT_EQ(e.ApplyWritten(), kIrEpi | kIrEi);
    EXPECT_TRUE(e.ErrorPassive());
    EXPECT_EQ(e.ApplyWritten(), 0) << "applied once";
    e.WriteTx(10);
    e.WriteRx(10);
    // Leaving a state raises its bit just as entering does: 10 is below both limits.
    EXPECT_EQ(e.ApplyWritten(), kIrEpi | kIrEi);
    EXPECT_FALSE(e.ErrorStatus());
}

TEST(ErrorCounters, WarningLimitMovesTheErrorStatus)
{
    ErrorCounters e = At(50, 0);
    EXPECT_EQ(e.WarningLimit(), kEwlrAtReset);
    EXPECT_EQ(ErrorCounters{}.WarningLimit(), kEwlrAtReset) << "a new object starts as after reset";
    // The limit itself counts as reached: 50 against 50 sets the status. At 40 it stays set, so
    // nothing is raised, and at 51 it clears.
    EXPECT_EQ(e.SetWarningLimit(50), kIrEi);
    EXPECT_TRUE(e.ErrorStatus());
    EXPECT_EQ(e.SetWarningLimit(40), 0);
    EXPECT_EQ(e.SetWarningLimit(51), kIrEi);
    EXPECT_FALSE(e.ErrorStatus());
}

TEST(ErrorCounters, BusOffRecoversAfter128BusFreeOccurrences)
{
    ErrorCounters e = At(0, 0);
    EXPECT_EQ(e.EnterBusOff(), kIrEi);
    EXPECT_EQ(e.EnterBusOff(), 0) << "already bus-off";
    EXPECT_EQ(e.Count(Outcome::RxError), 0) << "bus-off counts nothing";
    EXPECT_EQ(e.Rx(), 0u);
    e.WriteRx(5);
    EXPECT_EQ(e.Rx(), 0u) << "RXERR is not writable while bus-off";
    int steps = 0;
    // The call returns true on the step that completes recovery, so steps counts only the 127
    // before it. The bound of 200 keeps a recovery that never completes from hanging the test.
    while (!e.CountRecoveryStep()) {
        ++steps;
        ASSERT_LT(steps, 200);
    }
    EXPECT_EQ(steps + 1, 128) << "127 counted down, the 128th ends it";
    EXPECT_TRUE(e.BusOff()) << "until bus-on";
    // Completed recovery alone does not rejoin the bus. BusOn ends bus-off and the error status
    // together, hence a single EI.
    EXPECT_EQ(e.BusOn(), kIrEi);
    EXPECT_FALSE(e.BusOff());
    EXPECT_FALSE(e.ErrorStatus());
    EXPECT_EQ(e.Tx(), 0u);
}

TEST(ErrorCounters, WritingTxErrEndsBusOffWithAnEiWhenApplied)
{
    ErrorCounters e = At(0, 0);
    e.EnterBusOff();
    e.WriteTx(0);
    // Bus-off ends at the write itself, while the interrupt bit and the new error status wait for
    // ApplyWritten.
    EXPECT_FALSE(e.BusOff());
    EXPECT_EQ(e.ApplyWritten(), kIrEi) << "warning ends with bus-off";
    EXPECT_FALSE(e.ErrorStatus());

    e.EnterBusOff();
    e.WriteTx(100);  // above the warning limit: the error status stays, the end of bus-off alone raises EI
    EXPECT_EQ(e.ApplyWritten(), kIrEi);
    EXPECT_TRUE(e.ErrorStatus());
    EXPECT_FALSE(e.BusOff());
}

}  // namespace
}  // namespace vboard
