// Controller configuration: the exact register sequence of CAN_Setup and the
// partial changes, and where a failing read-back stops them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "can_driver.h"
#include "can_internal.h"
#include "hw_services.h"
#include "test_support/test_board.h"
#include "virtual_board/pcb.h"

namespace {

using iotrace::Access;
using testboard::TracedBoard;
using testboard::VirtualConfig;

// An expected controller access; a read whose value is not given is not compared.
struct Step {
    // Access kind in the trace's own spelling; the steps here use "W8" for a byte write and "R8"
    // for a byte read, and the comparison is by text.
    const char* kind;
    std::uint16_t port;
    std::optional<std::uint16_t> value;
};

// Keeps the accesses below port 0x20, in their order. This drops the pin accesses at 0xFF70 and
// up, so the expected lists need only name controller registers 0 to 31.
std::vector<Access> ControllerAccesses(const std::vector<Access>& trace)
{
    std::vector<Access> out;
    for (const Access& a : trace) {
        if (a.port < 0x20) {
            out.push_back(a);
        }
    }
    return out;
}

void ExpectSteps(const std::vector<Access>& actual, const std::vector<Step>& expected)
{
    // A wrong count ends this helper before the loop, which could otherwise index past the shorter
    // list. The calling test still goes on, as a fatal assertion only returns from the function it
    // stands in.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].kind, expected[i].kind) << "access " << i;
        EXPECT_EQ(actual[i].port, expected[i].port) << "access " << i;
        if (expected[i].value) {
            EXPECT_EQ(actual[i].value, *expected[i].value) << "access " << i << " port " << actual[i].port;
        }
    }
}

// Write and read-back of one register.
void Checked(std::vector<Step>& steps, std::uint16_t port, std::uint16_t value)
{
    steps.push_back({"W8", port, value});
    steps.push_back({"R8", port, value});
}

// Builds the full list for a successful CAN_Setup: enter reset mode, write and check each
// register, then leave reset mode. The order counts as much as the values, because ExpectSteps
// compares position by position.
std::vector<Step> SetupSteps(std::uint8_t ier, std::uint32_t acr, std::uint32_t amr, std::uint8_t btr0,
                             std::uint8_t btr1)
{
    std::vector<Step> s;
    s.push_back({"W8", 0, 0x01});
    // The first read of the mode register has its value left open; the exact mode value is
    // compared from the 0x09 write onwards.
    s.push_back({"R8", 0, std::nullopt});
    Checked(s, 31, 0xC1);
    Checked(s, 0, 0x09);
    Checked(s, 4, ier);
    // The one register write in this list that is followed by no read-back, so it cannot go
    // through Checked.
    s.push_back({"W8", 1, 0x0E});
    Checked(s, 13, 0x60);
    Checked(s, 14, 0x00);
    Checked(s, 15, 0x00);
    // Code and mask bytes alternate, most significant byte first. For acr 0x12345678 and amr
    // 0x9ABCDEF0, i = 0 gives 0x12 to port 16 and 0x9A to port 20, then i = 1 gives 0x34 to port
    // 17 and 0xBC to port 21.
    for (unsigned i = 0; i < 4; ++i) {
        Checked(s, static_cast<std::uint16_t>(16 + i), static_cast<std::uint8_t>(acr >> (24 - 8 * i)));
        Checked(s, static_cast<std::uint16_t>(20 + i), static_cast<std::uint8_t>(amr >> (24 - 8 * i)));
    }
    Checked(s, 6, btr0);
    Checked(s, 7, btr1);
    Checked(s, 8, 0x1A);
    // The mode must still read 0x09 before bit 0 is cleared; the 0x08 that leaves reset mode is
    // read back too.
    s.push_back({"R8", 0, 0x09});
    s.push_back({"W8", 0, 0x08});
    s.push_back({"R8", 0, 0x08});
    return s;
}

// Bit time in 125 ns periods of the controller's clock from BTR0 and BTR1:
// (BRP + 1) x (1 + TSEG1 + 1 + TSEG2 + 1).
unsigned BitTimePeriods(std::uint16_t btr0, std::uint16_t btr1)
{
    // The masks leave out the bits that do not change the length of a bit. BTR0 0x03 and BTR1 0x1C
    // give (3 + 1) x (1 + 12 + 1 + 1 + 1) = 64 periods, which is 8 us or 125 kbit/s.
    return ((btr0 & 0x3Fu) + 1u) * (1u + (btr1 & 0x0Fu) + 1u + ((btr1 >> 4) & 0x07u) + 1u);
}

// One row holds the arguments of CAN_Setup followed by what the call must produce. The two
// optional bytes go together: the test looks only at btr0 to decide and then dereferences both, so
// set both or neither.
struct SetupVariant {
    const char* name;
    std::uint16_t clockSel;
    std::uint16_t ier;
    std::uint32_t bitRate;
    std::uint16_t timing0;
    std::uint16_t timing1;
    std::uint32_t acr;
    std::uint32_t amr;
    // What must reach the interrupt enable register: the low byte of `ier`, so 0x0103 is written
    // as 0x03.
    std::uint8_t ierWritten;
    std::optional<std::uint8_t> btr0;  // unset: any layout of `periods`
    std::optional<std::uint8_t> btr1;
    unsigned periodsLow;  // bit time in 125 ns periods, within these bounds
    unsigned periodsHigh;
    std::uint16_t usDivisor;
};

// Found by GoogleTest through the parameter's namespace, so a failure shows the variant's name
// instead of the raw bytes of the struct.
void PrintTo(const SetupVariant& v, std::ostream* out)
{
    *out << v.name;
}

const SetupVariant kSetupVariants[] = {
    // 125 kbit/s from the rate: 8 us = 64 periods; IER from the low byte only.
    {"RateOnTheFirstClock", 0, 0x0103, 125000, 0, 0, 0x12345678u, 0x9ABCDEF0u, 0x03, 0x03, 0x1C, 64, 64, 10},
    // Rate 0: the raw timing bytes (low bytes of the two words) on the second clock.
    {"RawTimingBytesAndSecondClock", 1, 0, 0, 0x0103, 0x011C, 0, 0xFFFFFFFFu, 0x00, 0x03, 0x1C, 64, 64, 20},
    // 65536 bit/s (only bit 16 set) is a rate, not 0: the search covers the
    // counts 24400 / 201 = 121 to 24400 / 199 = 122 (N = 16 MHz / 65536 = 244),
    // not the raw bytes' 64.
    {"UpperHalfOfTheBitRateCountsAsARate", 0, 1, 65536, 0x0103, 0x011C, 0, 0xFFFFFFFFu, 0x01, std::nullopt,
     std::nullopt, 121, 122, 10},
};

class SetupWrites : public ::testing::TestWithParam<SetupVariant> {};

TEST_P(SetupWrites, EveryRegisterInOrderWithReadBack)
{
    const SetupVariant& v = GetParam();
    TracedBoard board;
    // Both fields start at values that a successful setup must replace, so the checks of 1 and of
    // the divisor further down cannot pass on leftovers from an earlier test.
    CanState.txIdle = 0;
    CanState.usDivisor = 0;
    ASSERT_EQ(CAN_Setup(v.clockSel, v.ier, v.bitRate, v.timing0, v.timing1, v.acr, v.amr), CAN_OK);
    const std::vector<Access> trace = board.Trace();
    const std::vector<Access> controller = ControllerAccesses(trace);
    std::uint8_t btr0 = 0;
    std::uint8_t btr1 = 0;
    // Takes the timing bytes from the trace, since a variant may leave their layout to the driver.
    // Both stay 0 if the registers were never written, which gives 3 periods and fails the lower
    // bound.
    for (const Access& a : controller) {
        if (a.kind == "W8" && a.port == 6) {
            btr0 = static_cast<std::uint8_t>(a.value);
        } else if (a.kind == "W8" && a.port == 7) {
            btr1 = static_cast<std::uint8_t>(a.value);
        }
    }
    const unsigned periods = BitTimePeriods(btr0, btr1);
    EXPECT_GE(periods, v.periodsLow) << "BTR0 " << unsigned{btr0} << " BTR1 " << unsigned{btr1};
    EXPECT_LE(periods, v.periodsHigh) << "BTR0 " << unsigned{btr0} << " BTR1 " << unsigned{btr1};
    if (v.btr0) {
        EXPECT_EQ(btr0, *v.btr0);
        EXPECT_EQ(btr1, *v.btr1);
    }
    // The timing bytes passed in are the ones just seen, so for these two registers the list
    // proves only place and read-back. Their values are judged by the period bounds and, where
    // given, the exact bytes above.
    ExpectSteps(controller, SetupSteps(v.ierWritten, v.acr, v.amr, btr0, btr1));
    EXPECT_EQ(CanState.txIdle, 1);
    EXPECT_EQ(CanState.usDivisor, v.usDivisor);

    // Pins first: LED pins made outputs and dark, then the reset pulse.
    ASSERT_GE(trace.size(), 14u);
    // Even entries are reads and the odd ones after them writes, so each written value is checked
    // against the value read just before. 0x4012 is the three LED masks together (0x0010, 0x4000
    // and 0x0002), and the other bits of the port must survive.
    EXPECT_EQ(trace[1], (Access{"W16", 0xFF70, static_cast<std::uint16_t>(trace[0].value | 0x4012)}));
    EXPECT_EQ(trace[3], (Access{"W16", 0xFF72, static_cast<std::uint16_t>(trace[2].value & ~0x4012)}));
    // The LED bits are then set one at a time, each in its own read and write; a set bit is a dark
    // LED.
    EXPECT_EQ(trace[5].value & 0x0010, 0x0010);
    EXPECT_EQ(trace[7].value & 0x4000, 0x4000);
    EXPECT_EQ(trace[9].value & 0x0002, 0x0002);
    EXPECT_EQ(trace[11], (Access{"W16", 0xFF70, static_cast<std::uint16_t>(trace[10].value | 0x0200)}));
}

INSTANTIATE_TEST_SUITE_P(Variants, SetupWrites, ::testing::ValuesIn(kSetupVariants),
                         [](const ::testing::TestParamInfo<SetupVariant>& p) { return std::string(p.param.name); });

TEST(Setup, BadClockSelectionTouchesNoPortButForgetsTheRings)
{
    TracedBoard board;
    // Values that differ from the expected ones, so the test can tell the fields that are cleared
    // from those that are kept.
    CanState.rxCapacity = 5;
    CanState.rxCount = 3;
    CanState.txCapacity = 4;
    CanState.txHead = 2;
    CanState.usDivisor = 20;
    EXPECT_EQ(CAN_Setup(2, 0, 125000, 0, 0, 0, 0), CAN_ERR_CLOCK_SELECT);
    EXPECT_TRUE(board.Trace().empty());
    EXPECT_EQ(CanState.rxCapacity, 0);
    EXPECT_EQ(CanState.rxCount, 0);
    EXPECT_EQ(CanState.txCapacity, 0);
    EXPECT_EQ(CanState.txHead, 0);
    // The divisor survives the refused call, while the ring fields are cleared and the LED masks
    // are filled in before the error is returned.
    EXPECT_EQ(CanState.usDivisor, 20);
    EXPECT_EQ(CanState.ledMask1, 0x0010);
    EXPECT_EQ(CanState.ledMask2, 0x4000);
    EXPECT_EQ(CanState.ledMask3, 0x0002);
}

TEST(Setup, UnsupportedRateFailsAfterTheResetPulse)
{
    TracedBoard board;
    EXPECT_EQ(CAN_Setup(0, 0, 4999, 0, 0, 0, 0), CAN_ERR_BITRATE);
    const std::vector<Access> trace = board.Trace();
    // The rate is refused before the first controller access, but only after the pins were set up,
    // so the trace as a whole is not empty.
    EXPECT_TRUE(ControllerAccesses(trace).empty());
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().port, 0xFF74);
    EXPECT_NE(trace.back().value & 0x0200, 0) << "ends with the reset line released";
    vboard::Pcb& p = board->Peripherals();
    EXPECT_TRUE(p.PinLevel(vboard::pcb::kPinLed1));
    EXPECT_TRUE(p.PinLevel(vboard::pcb::kPinLed2));
    EXPECT_TRUE(p.PinLevel(vboard::pcb::kPinLed3));
}

// `value` is what a read of `port` gives whatever was written. It has to differ from the value
// setup writes there, or the case would find no mismatch.
struct FaultCase {
    const char* name;
    std::uint8_t port;
    std::uint8_t value;
    CanResult expected;
};

class SetupReadBackFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SetupReadBackFault, StopsAtTheFirstMismatch)
{
    const FaultCase& c = GetParam();
    vboard::BoardConfig cfg = VirtualConfig();
    cfg.readbackFaults.push_back({c.port, c.value});
    TracedBoard board(cfg);
    EXPECT_EQ(CAN_Setup(0, 0x03, 125000, 0, 0, 0x12345678u, 0x9ABCDEF0u), c.expected);
    // Nothing after the failing read.
    const std::vector<Access> controller = ControllerAccesses(board.Trace());
    ASSERT_FALSE(controller.empty());
    EXPECT_EQ(controller.back().kind, "R8");
    // Setup reads port 0 several times, so for the two mode cases this shows only that the last
    // access was one of those reads, not which one.
    EXPECT_EQ(controller.back().port, c.port);
}

// The ports follow the layout in SetupSteps: 18 is code byte 2 (16 + 2) and 23 is mask byte 3 (20
// + 3). ModeStuckBit has the reset bit set, as 0x09 does, and must fail all the same because of
// the extra bit.
INSTANTIATE_TEST_SUITE_P(
    Registers, SetupReadBackFault,
    ::testing::Values(FaultCase{"ModeNoReset", 0, 0x00, CAN_ERR_RESET_MODE},
                      FaultCase{"ModeStuckBit", 0, 0x0B, CAN_ERR_RESET_MODE},
                      FaultCase{"ClockDivider", 31, 0x41, CAN_ERR_CONFIG},
                      FaultCase{"IntEnable", 4, 0x01, CAN_ERR_CONFIG},
                      FaultCase{"WarningLimit", 13, 0x61, CAN_ERR_CONFIG}, FaultCase{"RxErr", 14, 0x01, CAN_ERR_CONFIG},
                      FaultCase{"TxErr", 15, 0x80, CAN_ERR_CONFIG}, FaultCase{"Acr2", 18, 0x00, CAN_ERR_ACR},
                      FaultCase{"Amr3", 23, 0x00, CAN_ERR_AMR}, FaultCase{"Btr0", 6, 0x00, CAN_ERR_BTR},
                      FaultCase{"Btr1", 7, 0x00, CAN_ERR_BTR}, FaultCase{"OutputControl", 8, 0x00, CAN_ERR_CONFIG}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST(ApplyBitRate, ChangesOnlyTheTimingInResetMode)
{
    TracedBoard board;
    ASSERT_EQ(CAN_Setup(0, 0x03, 125000, 0, 0, 0, 0xFFFFFFFFu), CAN_OK);
    // Setup left this at 1; the opposite value shows whether the rate change writes it.
    CanState.txIdle = 0;
    const std::size_t mark = board.Mark();
    ASSERT_EQ(CAN_ApplyBitRate(500000, 0, 0), CAN_OK);
    // The present mode is read first and bit 0 is added, then removed, so 0x08 goes to 0x09 and
    // back. 500 kbit/s is 2 us, or 16 periods: (0 + 1) x 16 with BTR0 0x00 and BTR1 0x1C.
    ExpectSteps(ControllerAccesses(board.TraceSince(mark)), {{"R8", 0, 0x08},
                                                             {"W8", 0, 0x09},
                                                             {"R8", 0, 0x09},
                                                             {"W8", 6, 0x00},
                                                             {"R8", 6, 0x00},
                                                             {"W8", 7, 0x1C},
                                                             {"R8", 7, 0x1C},
                                                             {"R8", 0, 0x09},
                                                             {"W8", 0, 0x08},
                                                             {"R8", 0, 0x08}});
    EXPECT_EQ(CanState.txIdle, 0) << "transmitter state untouched";

    // A refused rate must be found before reset mode is entered, so the trace does not grow and
    // the controller stays on the bus with its old timing.
    const std::size_t before = board.Mark();
    EXPECT_EQ(CAN_ApplyBitRate(150000, 0, 0), CAN_ERR_BITRATE);
    EXPECT_EQ(board.Mark(), before) << "no register touched";
}

TEST(ApplyFilter, InterleavesCodeAndMask)
{
    TracedBoard board;
    ASSERT_EQ(CAN_Setup(0, 0, 125000, 0, 0, 0, 0xFFFFFFFFu), CAN_OK);
    const std::size_t mark = board.Mark();
    // Only the last mask byte is not zero, so a mask written in the wrong byte order would show
    // 0xFF at port 20 instead of 23.
    ASSERT_EQ(CAN_ApplyFilter(0x12345678u, 0x000000FFu), CAN_OK);
    ExpectSteps(
        ControllerAccesses(board.TraceSince(mark)),
        {{"R8", 0, 0x08},  {"W8", 0, 0x09},  {"R8", 0, 0x09},  {"W8", 16, 0x12}, {"R8", 16, 0x12}, {"W8", 20, 0x00},
         {"R8", 20, 0x00}, {"W8", 17, 0x34}, {"R8", 17, 0x34}, {"W8", 21, 0x00}, {"R8", 21, 0x00}, {"W8", 18, 0x56},
         {"R8", 18, 0x56}, {"W8", 22, 0x00}, {"R8", 22, 0x00}, {"W8", 19, 0x78}, {"R8", 19, 0x78}, {"W8", 23, 0xFF},
         {"R8", 23, 0xFF}, {"R8", 0, 0x09},  {"W8", 0, 0x08},  {"R8", 0, 0x08}});
}

}  // namespace
