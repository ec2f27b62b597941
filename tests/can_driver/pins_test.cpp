// The pins the driver owns: the CAN controller's reset pulse and the LEDs,
// and the library version.
#include <gtest/gtest.h>

#include <cstdint>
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
namespace pcb = vboard::pcb;

// Bit 9 of the port, the controller's reset line. It is left out of kLeds but shares mode,
// direction and data registers with the LEDs, so each read-modify-write here has to carry the
// other pins' bits along unchanged.
constexpr std::uint16_t kResetPin = 0x0200;
constexpr std::uint16_t kLed1 = 0x0010;
constexpr std::uint16_t kLed2 = 0x4000;
constexpr std::uint16_t kLed3 = 0x0002;
// Bits 4, 14 and 1 together, 0x4012.
constexpr std::uint16_t kLeds = kLed1 | kLed2 | kLed3;

// The driver's state as the program found it at load, before any test ran.
struct LoadState {
    std::uint16_t mask1, mask2, mask3, divisor;
    std::uint8_t idle, installed;
};
// Namespace-scope initialisation copies the fields before main starts the tests. Reading CanState
// inside a test would instead show whatever an earlier CAN_Setup left there.
const LoadState kAtLoad = {CanState.ledMask1,  CanState.ledMask2, CanState.ledMask3,
                           CanState.usDivisor, CanState.txIdle,   CanState.isrInstalled};

std::uint16_t PioData(vboard::Board& board)
{
    return board.Peripherals().Read(pcb::kPioData0);
}

// What a read of PIO data 0 shows: the latch for outputs (mode 1, direction
// 0), the pulled-up level for inputs.
std::uint16_t Visible(std::uint16_t mode, std::uint16_t direction, std::uint16_t latch)
{
    const std::uint16_t outputs = static_cast<std::uint16_t>(mode & ~direction);
    // With mode 0x0200, direction 0xFDFF and latch 0x0000 only bit 9 is an output, so the result
    // is 0xFDFF: bit 9 from the latch, the inputs high. The inner cast drops the upper bits that ~
    // sets after promotion to int.
    return static_cast<std::uint16_t>((latch & outputs) | static_cast<std::uint16_t>(~outputs));
}

// Every pin of PIO port 0 an output, so data 0 reads back its latch.
void AllPinsOutputs()
{
    HwOutWord(pcb::kPioMode0, 0xFFFF);
    HwOutWord(pcb::kPioDirection0, 0x0000);
}

// CanState is global and outlives a test's board, so masks from an earlier test would still be
// set. Only the masks are cleared here; the divisor, txIdle and isrInstalled keep their values.
void ForgetSetup()
{
    // Back to the state of a program that has not run CAN_Setup yet.
    CanState.ledMask1 = 0;
    CanState.ledMask2 = 0;
    CanState.ledMask3 = 0;
}

TEST(DriverState, LoadValues)
{
    EXPECT_EQ(kAtLoad.mask1, 0);
    EXPECT_EQ(kAtLoad.mask2, 0);
    EXPECT_EQ(kAtLoad.mask3, 0);
    EXPECT_EQ(kAtLoad.divisor, 1);
    EXPECT_EQ(kAtLoad.idle, 1);
    EXPECT_EQ(kAtLoad.installed, 0);
}

// With a zero mask there is no bit to clear or set, but the read and the write of data 0 still
// happen, and the trace must hold exactly those two.
TEST(Leds, BeforeSetupEverySwitchWritesBackWhatItRead)
{
    ForgetSetup();
    TracedBoard board;
    AllPinsOutputs();
    // All three LED bits are 1 in 0x5A5A, so an On switch working with a nonzero LED mask would
    // show as a cleared bit.
    HwOutWord(pcb::kPioData0, 0x5A5A);
    void (*const switches[])(void) = {CAN_Led1On, CAN_Led1Off, CAN_Led2On, CAN_Led2Off, CAN_Led3On, CAN_Led3Off};
    for (auto sw : switches) {
        const std::size_t mark = board.Mark();
        sw();
        EXPECT_EQ(board.TraceSince(mark), (std::vector<Access>{{"R16", 0xFF74, 0x5A5A}, {"W16", 0xFF74, 0x5A5A}}));
        EXPECT_EQ(PioData(*board), 0x5A5A);
    }
}

class AfterSetup : public ::testing::Test {
protected:
    // The board member is constructed before SetUp runs, so CAN_Setup finds hardware to program.
    // If the assertion fails, gtest skips the test body.
    void SetUp() override
    {
        ForgetSetup();
        ASSERT_EQ(CAN_Setup(0, 0, 125000, 0, 0, 0, 0xFFFFFFFFu), CAN_OK);
    }

    vboard::Board board{VirtualConfig()};
};

TEST_F(AfterSetup, LedPinsAreOutputsAndDark)
{
    EXPECT_EQ(CanState.ledMask1, kLed1);
    EXPECT_EQ(CanState.ledMask2, kLed2);
    EXPECT_EQ(CanState.ledMask3, kLed3);
    vboard::Pcb& p = board.Peripherals();
    EXPECT_EQ(p.Read(pcb::kPioMode0) & kLeds, kLeds);
    EXPECT_EQ(p.Read(pcb::kPioDirection0) & kLeds, 0);
    // The LEDs light on a low level, so dark means a 1 in the latch and a high pin.
    EXPECT_EQ(p.Read(pcb::kPioData0) & kLeds, kLeds);
    EXPECT_TRUE(p.PinLevel(pcb::kPinLed1));
    EXPECT_TRUE(p.PinLevel(pcb::kPinLed2));
    EXPECT_TRUE(p.PinLevel(pcb::kPinLed3));
    EXPECT_TRUE(p.PinLevel(pcb::kPinCanReset)) << "the controller is out of reset";
}

struct SwitchCase {
    const char* name;
    void (*op)(void);
    std::uint16_t bit;
    // True when the switch must clear the bit, since a low pin lights the LED.
    bool lit;
};

const SwitchCase kSwitches[] = {
    {"Led1On", CAN_Led1On, kLed1, true}, {"Led1Off", CAN_Led1Off, kLed1, false},
    {"Led2On", CAN_Led2On, kLed2, true}, {"Led2Off", CAN_Led2Off, kLed2, false},
    {"Led3On", CAN_Led3On, kLed3, true}, {"Led3Off", CAN_Led3Off, kLed3, false},
};

TEST_F(AfterSetup, EachSwitchChangesExactlyItsOwnBit)
{
    // 0xBFED is the complement of kLeds: the LED bits low, all others high. 0x1234 mixes them:
    // Led1On gives 0x1224, Led2Off gives 0x5234.
    for (std::uint16_t start :
         {std::uint16_t{0x0000}, std::uint16_t{0xFFFF}, std::uint16_t{0x1234}, std::uint16_t{0xBFED}}) {
        AllPinsOutputs();
        for (const SwitchCase& sw : kSwitches) {
            // Written again before each switch, so that a result never depends on the switch
            // before it.
            HwOutWord(pcb::kPioData0, start);
            sw.op();
            const std::uint16_t expected =
                sw.lit ? static_cast<std::uint16_t>(start & ~sw.bit) : static_cast<std::uint16_t>(start | sw.bit);
            EXPECT_EQ(PioData(board), expected) << sw.name << " from " << start;
        }
    }
}

TEST_F(AfterSetup, AnyCombinationOfLedsCanBeLit)
{
    void (*const on[])(void) = {CAN_Led1On, CAN_Led2On, CAN_Led3On};
    void (*const off[])(void) = {CAN_Led1Off, CAN_Led2Off, CAN_Led3Off};
    const int pins[] = {pcb::kPinLed1, pcb::kPinLed2, pcb::kPinLed3};
    // Bit n of combo stands for LED n + 1: combo 5 lights LEDs 1 and 3 and leaves 2 dark. The pins
    // keep their state between rounds, so going from 3 to 4 needs two working Off calls as well as
    // an On.
    for (unsigned combo = 0; combo < 8; ++combo) {
        for (unsigned led = 0; led < 3; ++led) {
            ((combo >> led) & 1u) ? on[led]() : off[led]();
        }
        for (unsigned led = 0; led < 3; ++led) {
            // Lit while driven low.
            EXPECT_EQ(board.Peripherals().PinLevel(pins[led]), ((combo >> led) & 1u) == 0)
                << "combo " << combo << " led " << led + 1;
        }
        // The reset line sits in the same data register; a switch that disturbed bit 9 could reset
        // the controller.
        EXPECT_TRUE(board.Peripherals().PinLevel(pcb::kPinCanReset));
    }
}

// The switches depend on the masks, so CAN_Shutdown must leave these in place.
TEST_F(AfterSetup, SwitchesStillWorkAfterShutdown)
{
    CAN_Shutdown();
    EXPECT_EQ(CanState.ledMask1, kLed1);
    AllPinsOutputs();
    HwOutWord(pcb::kPioData0, 0xFFFF);
    CAN_Led2On();
    EXPECT_EQ(PioData(board), 0xFFFF & ~kLed2);
    // LED 2 goes off before LED 1 goes on, so the last value has only bit 4 low, 0xFFEF.
    CAN_Led2Off();
    CAN_Led1On();
    EXPECT_EQ(PioData(board), 0xFFFF & ~kLed1);
}

TEST(PulseReset, DrivesPin9LowThenHighAndTouchesNothingElse)
{
    struct Start {
        std::uint16_t mode, direction, data;
    };
    // The rows start with pin 9 as an input or an output and its latch low or high. In the third,
    // mode and direction are wrong for bit 9 alone, and the latch 0x5DFF already has it low: the
    // first data write repeats 0x5DFF, the second gives 0x5FFF.
    const Start starts[] = {
        {0x0000, 0xFFFF, 0x0000}, {0x1234, 0xFFFF, 0xFFFF}, {0xFDFF, 0x0200, 0x5DFF}, {0xFFFF, 0x0000, 0xFFFF}};
    for (const Start& s : starts) {
        TracedBoard board(VirtualConfig());
        HwOutWord(pcb::kPioMode0, s.mode);
        HwOutWord(pcb::kPioDirection0, s.direction);
        HwOutWord(pcb::kPioData0, s.data);
        // Marked after the preparing writes, so the trace holds the pulse's own accesses only.
        const std::size_t mark = board.Mark();
        CAN_PulseReset();
        const std::uint16_t mode = s.mode | kResetPin;
        const std::uint16_t direction = s.direction & ~kResetPin;
        // Pin 9 is an output from the direction write on: the data read shows
        // its latch, the other bits as they are; only bit 9 changes.
        const std::uint16_t seen = Visible(mode, direction, s.data);
        const std::uint16_t low = seen & ~kResetPin;
        const std::uint16_t high = seen | kResetPin;
        EXPECT_EQ(board.TraceSince(mark), (std::vector<Access>{{"R16", 0xFF70, s.mode},
                                                               {"W16", 0xFF70, mode},
                                                               {"R16", 0xFF72, s.direction},
                                                               {"W16", 0xFF72, direction},
                                                               {"R16", 0xFF74, seen},
                                                               {"W16", 0xFF74, low},
                                                               {"R16", 0xFF74, low},
                                                               {"W16", 0xFF74, high}}));
        vboard::Pcb& p = board->Peripherals();
        EXPECT_EQ(p.Read(pcb::kPioMode0), mode);
        EXPECT_EQ(p.Read(pcb::kPioDirection0), direction);
        EXPECT_EQ(p.Read(pcb::kPioData0), high);
        EXPECT_TRUE(p.PinLevel(pcb::kPinCanReset));
    }
}

TEST(PulseReset, PutsAConfiguredControllerBackIntoReset)
{
    vboard::Board board(VirtualConfig());
    ForgetSetup();
    ASSERT_EQ(CAN_Setup(0, 0, 125000, 0, 0, 0, 0xFFFFFFFFu), CAN_OK);
    // Needed before the pulse: the reset request seen afterwards proves something only if it was
    // clear here.
    ASSERT_EQ(HwInByte(CAN_REG_MODE) & CAN_MOD_RM, 0) << "operating after setup";
    CAN_PulseReset();
    EXPECT_NE(HwInByte(CAN_REG_MODE) & CAN_MOD_RM, 0) << "reset request set by the hardware reset";
    EXPECT_EQ(HwInByte(CAN_REG_CLOCK_DIVIDER) & CAN_CDR_PELICAN, 0) << "back in BasicCAN mode";
}

TEST(LibVersion, Is102InAnyState)
{
    // Called before this test creates a board, then before setup, after setup and after shutdown.
    EXPECT_EQ(CAN_LibVersion(), 102);
    vboard::Board board(VirtualConfig());
    ForgetSetup();
    EXPECT_EQ(CAN_LibVersion(), 102);
    ASSERT_EQ(CAN_Setup(1, 3, 500000, 0, 0, 0, 0xFFFFFFFFu), CAN_OK);
    EXPECT_EQ(CAN_LibVersion(), 102);
    CAN_Shutdown();
    EXPECT_EQ(CAN_LibVersion(), 102);
}

}  // namespace
