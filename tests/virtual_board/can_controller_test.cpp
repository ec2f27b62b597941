// Tests of the CAN controller model against the chip's published behaviour.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

#include "test_support/frames.h"
#include "test_support/peer_node.h"
#include "virtual_board/can_controller.h"
#include "virtual_bus/bus.h"
#include "sim_core/scheduler.h"

namespace vboard {
namespace {

using namespace canreg;
using vbus::Frame;
using vbus::fault::kErrorPassiveLimit;
using simcore::kNanosPerMilli;
using simcore::kNanosPerSecond;
using simcore::Nanos;

constexpr std::uint32_t kBusRate = 500000;
// 500 kbit/s from 125 ns units: BRP 1, TSEG1 13, TSEG2 2, SJW 1 (16 quanta of 125 ns).
constexpr std::uint8_t kBtr0At500k = 0x00;
// Each field holds its length less one: the low nibble 0xC gives TSEG1 13 and the next three bits,
// 1, give TSEG2 2. With the sync quantum that is 1 + 13 + 2 = 16 quanta of 125 ns, or 2000 ns a
// bit.
constexpr std::uint8_t kBtr1At500k = 0x1C;
// 250 kbit/s with the same quanta: BRP 2.
constexpr std::uint8_t kBtr0At250k = 0x01;

constexpr std::uint8_t kAllInterrupts = 0xFF;
// RS and TS read as set together while the controller is off the bus; they clear once it has seen
// 11 recessive bits, which leaves kSrIdle.
constexpr std::uint8_t kSrAfterReset = kSrTbs | kSrTcs | kSrRs | kSrTs;
constexpr std::uint8_t kSrIdle = kSrTbs | kSrTcs;

// Builds a frame with an 11-bit identifier. Without `dlc` the DLC is the number of data bytes;
// tests pass it where the two differ, as for a remote frame or a DLC above 8.
Frame Std(std::uint32_t id, std::vector<std::uint8_t> data = {}, bool remote = false, int dlc = -1)
{
    return testsupport::MakeFrame(id, false, std::move(data), remote, dlc);
}

Frame Ext(std::uint32_t id, std::vector<std::uint8_t> data = {}, bool remote = false, int dlc = -1)
{
    return testsupport::MakeFrame(id, true, std::move(data), remote, dlc);
}

using testsupport::PeerNode;

// Holds a controller alone on a simulated bus. Tests configure it through register writes, join
// the bus with Start, and then feed it either directly through Deliver or over the bus from a
// PeerNode. Time moves only when a test calls RunFor, so a check made between two register
// accesses sees no bus progress.
class CanControllerTest : public ::testing::Test {
protected:
    CanControllerTest()
    {
        // Records the level at each change of the interrupt output, so a test can compare the
        // whole sequence and not just the final level.
        can.SetIrqListener([this](bool active) { edges.push_back(active); });
    }

    Nanos Bits(Nanos n) const { return bus.BitsToNanos(n); }
    void RunFor(Nanos span) { sched.AdvanceTo(sched.Now() + span); }

    // Reset mode, PeliCAN, timing for the bus, accept everything, every interrupt enabled.
    void ConfigurePeli(std::uint8_t modeInReset = kModRm | kModAfm, std::uint8_t ier = kAllInterrupts)
    {
        // The PeliCAN bit comes first: the register addresses used below have a different meaning
        // in BasicCAN mode. The bit can be changed only in reset mode, which a hardware reset
        // leaves set.
        can.Write(kCdr, kCdrPeliCan);
        // `modeInReset` must contain RM, or the controller would leave reset mode here and ignore
        // the timing and mask writes that follow.
        can.Write(kMod, modeInReset);
        can.Write(kBtr0, kBtr0At500k);
        can.Write(kBtr1, kBtr1At500k);
        for (std::uint8_t i = 0; i < 4; ++i) {
            // A mask bit of 1 means "don't care", so with all 32 set the acceptance code registers
            // don't matter.
            can.Write(static_cast<std::uint8_t>(kAmr0 + i), 0xFF);
        }
        can.Write(kIer, ier);
    }
    // Leaves reset mode with `mode` (RM clear) and waits until the controller has joined.
    void Start(std::uint8_t mode)
    {
        can.Write(kMod, mode);
        // Eleven recessive bits let the controller join; the extra nanosecond takes the clock just
        // past that moment.
        RunFor(Bits(11) + 1);
        // A failed ASSERT leaves only this function, so the calling test would still run on.
        ASSERT_TRUE(can.Active());
    }
    void StartPeli(std::uint8_t mode = kModAfm, std::uint8_t ier = kAllInterrupts)
    {
        // The mode bits are taken only while RM is set, so they are written once together with RM
        // here, and Start then writes the same bits with RM clear.
        ConfigurePeli(static_cast<std::uint8_t>(mode | kModRm), ier);
        Start(mode);
    }
    void Deliver(const Frame& f)
    {
        // Calls the controller's receive callbacks directly. The frame doesn't pass over the bus,
        // no simulated time goes by and no acknowledging peer is needed.
        can.OnRxStart(sched.Now());
        can.OnRxFrame(sched.Now(), f);
    }
    void WriteTxBuffer(const std::vector<std::uint8_t>& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Works as intended in operating mode only: in reset mode the same addresses hold the
            // acceptance code and mask.
            can.Write(static_cast<std::uint8_t>(kFrameBuffer + i), bytes[i]);
        }
    }
    std::vector<std::uint8_t> Window()
    {
        // Reads the 13 registers of the frame window without releasing the message. A message
        // shorter than 13 bytes is followed by whatever the FIFO RAM holds after it.
        std::vector<std::uint8_t> w;
        for (std::uint8_t i = 0; i < kFrameBufferSize; ++i) {
            w.push_back(can.Read(static_cast<std::uint8_t>(kFrameBuffer + i)));
        }
        return w;
    }
    std::uint8_t Sr() { return can.Read(kSr); }

    // The order of these members matters: the bus is built on the scheduler and the controller on
    // both, and destruction runs the other way round.
    simcore::Scheduler sched;
    vbus::Bus bus{sched, kBusRate};
    CanController can{sched, bus};
    std::vector<bool> edges;
};

// ---------------------------------------------------------------------------
// Reset values and modes

TEST_F(CanControllerTest, HardwareResetGivesBasicCanInResetRequest)
{
    EXPECT_EQ(can.Read(kBasicControl), kCrReserved | kCrRr);
    EXPECT_EQ(can.Read(kCmr), kCmdReadBasic);
    EXPECT_EQ(Sr(), kSrAfterReset);
    // The unused bits of the BasicCAN interrupt register read as ones, so "no interrupt" is
    // kIrBasicUnused here and not 0 as in PeliCAN mode.
    EXPECT_EQ(can.Read(kIr), kIrBasicUnused);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0);
    EXPECT_FALSE(can.Active());
    EXPECT_FALSE(can.IrqActive());
}

// A register with a value: the expected one in the reset test, the one to write and read back in
// the test of reset-only registers.
struct ResetValue {
    std::uint8_t reg;
    std::uint8_t value;
};

TEST_F(CanControllerTest, PeliCanRegistersAfterHardwareReset)
{
    can.Write(kCdr, kCdrPeliCan);
    const ResetValue table[] = {
        {kMod, kModRm}, {kCmr, kCmdReadPeli}, {kSr, kSrAfterReset}, {kIr, 0},   {kIer, 0},
        {kAlc, 0},      {kEcc, 0},             {kEwlr, kEwlrAtReset}, {kRxErr, 0}, {kTxErr, 0},
        {kRmc, 0},      {kRbsa, 0},            {kCdr, kCdrPeliCan},
    };
    for (const ResetValue& r : table) {
        EXPECT_EQ(can.Read(r.reg), r.value) << "register " << int(r.reg);
    }
}

TEST_F(CanControllerTest, ResetPinLowRestoresHardwareResetAndIgnoresWrites)
{
    // With only the receive interrupt enabled, the one message gives exactly one rising edge, and
    // the reset pin must then add exactly one falling edge.
    StartPeli(kModAfm, kIrRi);
    Deliver(Std(0x123, {1}));
    ASSERT_EQ(can.Read(kRmc), 1);
    ASSERT_TRUE(can.IrqActive());

    can.SetResetPin(false);
    EXPECT_FALSE(can.Active());
    EXPECT_FALSE(can.IrqActive());
    EXPECT_EQ(edges, (std::vector<bool>{true, false}));
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0) << "back in BasicCAN mode";
    EXPECT_EQ(can.Read(kBasicControl), kCrReserved | kCrRr);
    EXPECT_EQ(Sr(), kSrAfterReset);
    can.Write(kCdr, kCdrPeliCan);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0) << "writes are ignored while held in reset";

    can.SetResetPin(true);
    EXPECT_EQ(can.Read(kBasicControl), kCrReserved | kCrRr) << "still in reset mode after release";
    // The same write that was ignored while the pin was low now takes effect. IER and RMC then
    // read 0, so neither the configuration nor the stored message outlived the reset.
    can.Write(kCdr, kCdrPeliCan);
    EXPECT_EQ(can.Read(kMod), kModRm);
    EXPECT_EQ(can.Read(kIer), 0);
    EXPECT_EQ(can.Read(kRmc), 0);
}

TEST_F(CanControllerTest, ClockDividerModeBitChangesOnlyInResetMode)
{
    StartPeli();
    // Ignored in operating mode. The next two reads confirm it twice: by the bit itself, and by
    // address 0 still answering as the PeliCAN mode register.
    can.Write(kCdr, 0);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, kCdrPeliCan);
    EXPECT_EQ(can.Read(kMod), kModAfm);
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kCdr, 0);
    EXPECT_EQ(can.Read(kCdr) & kCdrPeliCan, 0);
    // Switching to BasicCAN keeps the controller in reset; it is now the control register that
    // shows this, as RR.
    EXPECT_EQ(can.Read(kBasicControl) & kCrRr, kCrRr);
}

TEST_F(CanControllerTest, ResetOnlyRegistersKeepTheirValueInOperatingMode)
{
    // Both error counters stay well below the warning limit of 96 (0x60), so starting the
    // controller changes no error state.
    const ResetValue table[] = {
        {kBtr0, kBtr0At500k}, {kBtr1, kBtr1At500k}, {kOcr, 0x1A}, {kEwlr, 0x60},
        {kRxErr, 5},          {kTxErr, 7},          {kRbsa, 9},
    };
    can.Write(kCdr, kCdrPeliCan);
    for (const ResetValue& r : table) {
        can.Write(r.reg, r.value);
        EXPECT_EQ(can.Read(r.reg), r.value) << "reset mode, register " << int(r.reg);
    }
    for (std::uint8_t i = 0; i < 4; ++i) {
        // Eight different values, 0x10 to 0x13 and 0x20 to 0x23, so that a mix-up of two registers
        // would show.
        can.Write(static_cast<std::uint8_t>(kAcr0 + i), static_cast<std::uint8_t>(0x10 + i));
        can.Write(static_cast<std::uint8_t>(kAmr0 + i), static_cast<std::uint8_t>(0x20 + i));
    }
    Start(0);
    for (const ResetValue& r : table) {
        // One more than the stored value, so a write that got through could not go unnoticed.
        can.Write(r.reg, static_cast<std::uint8_t>(r.value + 1));
        EXPECT_EQ(can.Read(r.reg), r.value) << "operating mode, register " << int(r.reg);
    }
    can.Write(kIer, kIrBei);
    EXPECT_EQ(can.Read(kIer), kIrBei) << "IER is writable in operating mode";
    for (std::uint8_t i = 0; i < 8; ++i) {
        can.Write(static_cast<std::uint8_t>(kAcr0 + i), 0x77);  // fills the transmit buffer instead
    }
    // The acceptance registers can be read back at these addresses only in reset mode, so the
    // controller has to return to it before the check.
    can.Write(kMod, kModRm);
    for (std::uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(can.Read(static_cast<std::uint8_t>(kAcr0 + i)), 0x10 + i);
        EXPECT_EQ(can.Read(static_cast<std::uint8_t>(kAmr0 + i)), 0x20 + i);
    }
}

// One pair of writes to the mode register, made straight after a hardware reset, and what the
// register reads afterwards.
struct ModeCase {
    std::uint8_t first;   // written in reset mode
    std::uint8_t second;  // written next
    std::uint8_t expect;
};

TEST_F(CanControllerTest, ModeBitsChangeOnlyByAWriteWhileResetModeIsSet)
{
    // What decides is RM before the write, not in it. In the last row the second write sets RM,
    // but RM was clear until then, so its STM bit is dropped while LOM and AFM keep their values.
    const ModeCase table[] = {
        {kModLom, 0, kModLom},                          // 0x02 leaves reset into listen-only
        {kModRm | kModAfm, kModAfm, kModAfm},           // AFM kept on leaving reset
        {0, kModLom | kModStm | kModAfm, 0},            // operating mode: ignored
        {kModStm, 0, kModStm},                          // 0 in operating mode leaves STM alone
        {kModRm | kModLom, kModRm, kModRm},             // reset mode: replaced
        {kModLom | kModAfm, kModRm | kModStm, kModRm | kModLom | kModAfm},  // entering reset does not take STM
    };
    for (const ModeCase& c : table) {
        // Pulsing the reset pin gives each row the same start: reset mode, no other mode bit set,
        // and BasicCAN, hence the new write to CDR.
        can.SetResetPin(false);
        can.SetResetPin(true);
        can.Write(kCdr, kCdrPeliCan);
        can.Write(kMod, c.first);
        can.Write(kMod, c.second);
        EXPECT_EQ(can.Read(kMod), c.expect) << int(c.first) << " then " << int(c.second);
    }
}

TEST_F(CanControllerTest, JoinsTheBusAfterElevenRecessiveBits)
{
    ConfigurePeli();
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kMod), kModAfm);
    // One bit time short of the eleven: MOD already shows operating mode, yet the status is still
    // that of reset.
    RunFor(Bits(10));
    EXPECT_EQ(Sr(), kSrAfterReset);
    EXPECT_FALSE(can.Active());
    RunFor(Bits(1));
    EXPECT_EQ(Sr(), kSrIdle);
    EXPECT_TRUE(can.Active());
    // Leaving the bus takes no time, unlike joining it.
    can.Write(kMod, kModRm);
    EXPECT_EQ(Sr(), kSrAfterReset);
    EXPECT_FALSE(can.Active());
}

// ---------------------------------------------------------------------------
// Acceptance filter

struct FilterCase {
    const char* what;
    Frame frame;
    bool accepted;
};

// Adds a table-driven check of the acceptance filter: one filter setting, then a list of frames,
// each of which must be stored or dropped.
class FilterTest : public CanControllerTest {
protected:
    void RunTable(std::uint8_t mode, std::uint32_t code, std::uint32_t mask, const std::vector<FilterCase>& table)
    {
        ConfigurePeli(static_cast<std::uint8_t>(kModRm | mode));
        for (int i = 0; i < 4; ++i) {
            // Splits the 32-bit values with the top byte first: code 0x2465643A gives ACR0 = 0x24,
            // ACR1 = 0x65, ACR2 = 0x64 and ACR3 = 0x3A. This replaces the accept-all masks of
            // ConfigurePeli and has to happen before Start, while reset mode is set.
            can.Write(static_cast<std::uint8_t>(kAcr0 + i), static_cast<std::uint8_t>(code >> (24 - 8 * i)));
            can.Write(static_cast<std::uint8_t>(kAmr0 + i), static_cast<std::uint8_t>(mask >> (24 - 8 * i)));
        }
        Start(mode);
        for (const FilterCase& c : table) {
            std::uint8_t before = can.Read(kRmc);
            Deliver(c.frame);
            EXPECT_EQ(can.Read(kRmc) - before, c.accepted ? 1 : 0) << c.what;
            // Empties the FIFO for the next row, so a long table can't cause an overrun. After a
            // rejected frame there is nothing to release and the command has no effect.
            can.Write(kCmr, kCmdRrb);
        }
    }
};

// The filter's cases are in acceptance_filter_test.cpp; this one shows the
// controller applying the code and mask registers in its filter mode.
TEST_F(FilterTest, DualFilterStandardUsesDataByteInFilterOne)
{
    // Filter 1: ID 0x123 data, data byte 1 = 0x5A (high nibble in code byte 1, low nibble in code byte 3).
    // Filter 2: ID 0x321 remote.
    // Every code byte takes part: ACR0..1 and ACR3's low nibble in filter 1, ACR2..3 in filter 2.
    RunTable(0, 0x2465643A, 0x00000000,
             {
                 {"filter 1", Std(0x123, {0x5A}), true},
                 {"filter 1 wrong low nibble", Std(0x123, {0x5B}), false},
                 {"filter 2 remote", Std(0x321, {}, true, 3), true},
                 {"filter 2 data frame", Std(0x321, {0x5A}), false},
             });
}

// ---------------------------------------------------------------------------
// Receive FIFO

TEST_F(CanControllerTest, FifoHoldsMessagesInOrderWithCount)
{
    StartPeli();
    // Covers the three shapes a message takes in the FIFO: extended (5 header bytes), standard (3
    // header bytes) and remote (header only, whatever its DLC).
    Deliver(Ext(0x12345678, {1, 2, 3, 4, 5, 6, 7, 8}));
    Deliver(Std(0x7FF, {9}));
    Deliver(Std(0x001, {}, true, 3));
    EXPECT_EQ(can.Read(kRmc), 3);
    EXPECT_EQ(Sr() & kSrRbs, kSrRbs);
    EXPECT_EQ(Window(), (std::vector<std::uint8_t>{kFiFf | 8, 0x91, 0xA2, 0xB3, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8}));
    can.Write(kCmr, kCmdRrb);
    // RBSA gives the RAM address of the oldest message, so it moves by the size of the message
    // just released: 5 + 8 = 13.
    EXPECT_EQ(can.Read(kRbsa), 13);
    std::vector<std::uint8_t> w = Window();
    EXPECT_EQ(std::vector<std::uint8_t>(w.begin(), w.begin() + 4), (std::vector<std::uint8_t>{1, 0xFF, 0xE0, 9}));
    can.Write(kCmr, kCmdRrb);
    w = Window();
    EXPECT_EQ(std::vector<std::uint8_t>(w.begin(), w.begin() + 3),
              (std::vector<std::uint8_t>{kFiRtr | 3, 0x00, 0x20 | kStdRtrBit}));
    EXPECT_EQ(can.Read(kRmc), 1);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kRmc), 0);
    EXPECT_EQ(Sr() & kSrRbs, 0);
    EXPECT_EQ(can.Read(kRbsa), 13 + 4 + 3);
}

TEST_F(CanControllerTest, DlcKeptAsReceivedWithAtMostEightDataBytes)
{
    StartPeli();
    // A DLC of 12 is legal on the bus but still means eight data bytes. The register must show 12,
    // while the FIFO accounts for 3 + 8 = 11 bytes.
    Deliver(Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8}, false, 12));
    Deliver(Std(0x101, {}, true, 15));
    EXPECT_EQ(can.Read(kFrameBuffer) & kFiDlcMask, 12);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kRbsa), 3 + 8);
    EXPECT_EQ(can.Read(kFrameBuffer), kFiRtr | 15);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kRbsa), 3 + 8 + 3);
}

TEST_F(CanControllerTest, WindowWrapsInFifoRamAndShowsOldBytesPastShortMessage)
{
    ConfigurePeli();
    // Starts four bytes before the end of the 64-byte RAM, so the 13-byte message is split between
    // addresses 60 to 63 and 0 to 8.
    can.Write(kRbsa, 60);
    Start(kModAfm);
    Deliver(Ext(0x1ABCDEF0, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
    EXPECT_EQ(Window(), (std::vector<std::uint8_t>{kFiFf | 8, 0xD5, 0xE6, 0xF7, 0x80, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                                   0xA6, 0xA7, 0xA8}));
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kRbsa), (60 + 13) % 64);

    // Back to the start of the RAM: a 3-byte message, then the older message's bytes.
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kRbsa, 60);
    Start(kModAfm);
    Deliver(Std(0x555, {}));
    // Only the first three bytes belong to this message; they overwrote addresses 60 to 62. The
    // other ten are left from the extended message, as restarting does not clear the RAM.
    EXPECT_EQ(Window(), (std::vector<std::uint8_t>{0, 0xAA, 0xA0, 0xF7, 0x80, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
                                                   0xA7, 0xA8}));
}

TEST_F(CanControllerTest, OverrunWhenAMessageDoesNotFitIn64Bytes)
{
    StartPeli();
    for (int i = 0; i < 4; ++i) {
        // Four of these use 52 bytes, which leaves 12, just enough for the message after the loop.
        Deliver(Ext(0x100u + i, {1, 2, 3, 4, 5, 6, 7, 8}));  // 13 bytes each
    }
    Deliver(Ext(0x200, {1, 2, 3, 4, 5, 6, 7}));  // 12 bytes: exactly 64
    EXPECT_EQ(can.Read(kRmc), 5);
    EXPECT_EQ(Sr() & kSrDos, 0);
    EXPECT_EQ(can.Read(kIr) & kIrDoi, 0);

    Deliver(Std(0x300, {}));  // 3 more bytes: lost
    EXPECT_EQ(can.Read(kRmc), 5);
    EXPECT_EQ(Sr() & kSrDos, kSrDos);
    // DOI is cleared by this read while RI stays, because messages are still waiting. The status
    // bit DOS is separate and needs the clear-overrun command.
    EXPECT_EQ(can.Read(kIr), kIrDoi | kIrRi);
    EXPECT_EQ(can.Read(kIr), kIrRi);
    can.Write(kCmr, kCmdCdo);
    EXPECT_EQ(Sr() & kSrDos, 0);

    can.Write(kCmr, kCmdRrb);  // frees 13 bytes
    Deliver(Std(0x301, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(can.Read(kRmc), 5);
    EXPECT_EQ(Sr() & kSrDos, 0);
}

TEST_F(CanControllerTest, OverrunWithoutEnableSetsOnlyStatus)
{
    StartPeli(kModAfm, kIrRi);
    for (int i = 0; i < 21; ++i) {
        Deliver(Std(0x10, {}));  // 21 x 3 bytes = 63
    }
    // The 22nd message needs three bytes and finds one. DOS reports the loss, while IR stays at RI
    // because the overrun interrupt is not enabled.
    Deliver(Std(0x10, {}));
    EXPECT_EQ(can.Read(kRmc), 21);
    EXPECT_EQ(Sr() & kSrDos, kSrDos);
    EXPECT_EQ(can.Read(kIr), kIrRi);
}

// ---------------------------------------------------------------------------
// Interrupt register and output

TEST_F(CanControllerTest, ReadingInterruptRegisterClearsAllButRi)
{
    StartPeli();
    PeerNode peer(bus);
    // Sets up one interrupt of each kind: RI, which lasts as long as a message waits, and TI from
    // the transmission below, which goes with the first read of IR.
    Deliver(Std(0x10, {}));
    WriteTxBuffer({1, 0x20, 0});
    can.Write(kCmr, kCmdTr);
    RunFor(kNanosPerMilli);
    EXPECT_EQ(can.Read(kIr), kIrRi | kIrTi);
    EXPECT_EQ(can.Read(kIr), kIrRi);
    EXPECT_TRUE(can.IrqActive());
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kIr), 0);
    EXPECT_FALSE(can.IrqActive());
}

TEST_F(CanControllerTest, InterruptBitsFollowTheirEnables)
{
    // With IER at 0 the message is stored all the same. RI is worked out from the FIFO and the
    // enable together, so it appears and disappears with writes to IER alone.
    StartPeli(kModAfm, 0);
    Deliver(Std(0x10, {}));
    EXPECT_EQ(can.Read(kIr), 0);
    EXPECT_FALSE(can.IrqActive());
    can.Write(kIer, kIrRi);
    EXPECT_EQ(can.Read(kIr), kIrRi) << "RI follows the FIFO once RIE is set";
    EXPECT_TRUE(can.IrqActive());
    can.Write(kIer, 0);
    EXPECT_FALSE(can.IrqActive());
}

TEST_F(CanControllerTest, ReleasingWithAnotherMessageWaitingPulsesTheOutput)
{
    StartPeli(kModAfm, kIrRi);
    Deliver(Std(0x10, {}));
    Deliver(Std(0x11, {}));
    EXPECT_EQ(edges, (std::vector<bool>{true}));
    // The release leaves one message, so RI stays due, but the output still goes low and high
    // again. The strict variant, tested further down, holds the output active instead.
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(can.IrqActive());
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(can.IrqActive());
    can.Write(kCmr, kCmdRrb);  // nothing left to release
    EXPECT_EQ(edges.size(), 4u);
}

// ---------------------------------------------------------------------------
// Transmission

struct TxCase {
    // Printed with a failing check to tell the rows apart.
    const char* what;
    std::vector<std::uint8_t> buffer;
    Frame expect;
};

TEST_F(CanControllerTest, TransmitBufferDecodesToTheFrameOnTheBus)
{
    const TxCase table[] = {
        {"standard data", {3, 0x24, 0x60, 0xAA, 0xBB, 0xCC}, Std(0x123, {0xAA, 0xBB, 0xCC})},
        {"standard remote", {kFiRtr | 5, 0xFF, 0xE0}, Std(0x7FF, {}, true, 5)},
        {"extended data", {kFiFf | 2, 0x91, 0xA2, 0xB3, 0xC0, 7, 8}, Ext(0x12345678, {7, 8})},
        {"dlc above 8", {kFiFf | 10, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, Ext(1, {1, 2, 3, 4, 5, 6, 7, 8}, false, 10)},
    };
    StartPeli();
    // Acknowledges the frames and records them; without an acknowledgement the controller would
    // keep repeating the first one.
    PeerNode peer(bus);
    for (const TxCase& c : table) {
        // The identifier is left-aligned in its bytes: 0x24, 0x60 is 0x2460, and shifted right by
        // 5 that is 0x123. In the last row 0, 0, 0, 8 shifted right by 3 gives the extended
        // identifier 1.
        WriteTxBuffer(c.buffer);
        can.Write(kCmr, kCmdTr);
        RunFor(kNanosPerMilli);
        ASSERT_FALSE(peer.Frames().empty()) << c.what;
        EXPECT_EQ(peer.Frames().back(), c.expect) << c.what;
        // The DLC gets a check of its own because it can exceed the data length: the last row
        // sends 10 with eight data bytes.
        EXPECT_EQ(peer.Frames().back().dlc, c.expect.dlc) << c.what;
    }
    // One frame for each request: nothing was sent twice.
    EXPECT_EQ(peer.Frames().size(), std::size(table));
}

TEST_F(CanControllerTest, TransmissionSequencesStatusBits)
{
    StartPeli();
    PeerNode peer(bus);
    WriteTxBuffer({1, 0x24, 0x60, 0x42});
    can.Write(kCmr, kCmdTr);
    // Both bits clear as soon as the request is written, before any time has passed on the bus.
    EXPECT_EQ(Sr() & (kSrTbs | kSrTcs), 0);
    ASSERT_NE(can.Pending(), nullptr);
    // The buffer is locked while the request holds it.
    can.Write(kFrameBuffer + 3, 0x99);
    RunFor(Bits(5));  // the frame is on the bus
    EXPECT_EQ(Sr() & kSrTs, kSrTs);
    EXPECT_EQ(can.Read(kIr) & kIrTi, 0);
    RunFor(kNanosPerMilli);
    EXPECT_EQ(Sr(), kSrIdle);
    EXPECT_EQ(can.Read(kIr), kIrTi);
    ASSERT_EQ(peer.Frames().size(), 1u);
    // The data byte is still 0x42, which shows that the write of 0x99 during the request was
    // ignored.
    EXPECT_EQ(peer.Frames()[0], Std(0x123, {0x42}));
    EXPECT_EQ(can.Read(kTxErr), 0);
}

TEST_F(CanControllerTest, AbortWithdrawsARequestNotYetStarted)
{
    StartPeli();
    PeerNode peer(bus);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    // No time passes between the two commands, so the frame can't have started and the request is
    // simply withdrawn.
    can.Write(kCmr, kCmdAt);
    // TBS set with TCS clear is how an aborted request reads: the buffer is free again, but its
    // frame was not sent.
    EXPECT_EQ(Sr() & (kSrTbs | kSrTcs), kSrTbs);
    EXPECT_EQ(can.Pending(), nullptr);
    RunFor(kNanosPerMilli);
    EXPECT_TRUE(peer.Frames().empty());
    EXPECT_EQ(Sr() & (kSrTbs | kSrTcs), kSrTbs);
}

TEST_F(CanControllerTest, TransmitWithAbortIsSingleShot)
{
    StartPeli();  // alone on the bus: nobody acknowledges
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr | kCmdAt);
    RunFor(kNanosPerMilli);
    // One failed attempt adds 8 to the counter; a repeated one would have brought it to 16 or
    // more.
    EXPECT_EQ(can.Read(kTxErr), 8) << "one attempt only";
    EXPECT_EQ(Sr() & (kSrTbs | kSrTcs | kSrTs), kSrTbs);
    // TI is raised although the frame failed: it tells that the buffer is free again, and TCS has
    // to be read to learn whether the frame was sent.
    EXPECT_EQ(can.Read(kIr) & (kIrTi | kIrBei), kIrTi | kIrBei);
}

TEST_F(CanControllerTest, SelfReceptionReceivesItsOwnFrame)
{
    StartPeli();
    PeerNode peer(bus);
    WriteTxBuffer({2, 0x24, 0x60, 5, 6});
    can.Write(kCmr, kCmdSrr);
    RunFor(kNanosPerMilli);
    EXPECT_EQ(peer.Frames().size(), 1u);
    EXPECT_EQ(can.Read(kRmc), 1);
    // Index 4 is the second data byte, after the frame information and two identifier bytes.
    EXPECT_EQ(Window()[4], 6);
    EXPECT_EQ(Sr() & kSrTcs, kSrTcs);
}

TEST_F(CanControllerTest, SelfTestNeedsNoAcknowledge)
{
    // STM can be set only in reset mode, so it is passed to StartPeli. It lets a transmission
    // succeed without an acknowledgement, which elsewhere would add 8 to TXERR.
    StartPeli(kModStm | kModAfm);  // alone on the bus
    WriteTxBuffer({1, 0x24, 0x60, 0x77});
    can.Write(kCmr, kCmdSrr);
    RunFor(kNanosPerMilli);
    EXPECT_EQ(Sr() & kSrTcs, kSrTcs);
    EXPECT_EQ(can.Read(kTxErr), 0);
    EXPECT_EQ(can.Read(kRmc), 1);
    EXPECT_EQ(Window()[3], 0x77);
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(CanControllerTest, AckErrorsLeadToErrorPassiveAndNoFurther)
{
    StartPeli();  // alone on the bus: nobody acknowledges
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    // Every attempt ends in a bus error; note the counter and the other interrupts at each.
    std::vector<unsigned> counts;
    std::vector<std::uint8_t> irs;
    while (counts.size() < 40) {
        // Steps one bit at a time and reads IR at each step. The read clears the latched bits, so
        // two attempts can't merge into one entry.
        RunFor(Bits(1));
        std::uint8_t ir = can.Read(kIr);
        if ((ir & kIrBei) != 0) {
            counts.push_back(can.Read(kTxErr));
            irs.push_back(ir);
        }
        // Ends the loop if the controller gives up before 40 attempts, which would otherwise leave
        // it running forever.
        ASSERT_LT(sched.Now(), kNanosPerSecond) << "attempts stopped";
    }
    // Each attempt adds 8 up to 128 (error passive), then the count stays.
    EXPECT_EQ(counts[0], 8u);
    for (std::size_t i = 1; i < counts.size(); ++i) {
        // For example 112, 120, 128, 128: the 16th attempt reaches 128, and later missing
        // acknowledgements no longer count, so a lone node does not go bus-off.
        EXPECT_EQ(counts[i], std::min(counts[i - 1] + 8, 128u)) << "attempt " << i;
    }
    for (std::size_t i = 0; i < irs.size(); ++i) {
        // EI comes once, at the 12th attempt (12 x 8 = 96). EPI comes once too, at the first 128
        // and not at the repeats of that count.
        EXPECT_EQ((irs[i] & kIrEi) != 0, counts[i] == kEwlrAtReset) << "warning limit, attempt " << i;
        EXPECT_EQ((irs[i] & kIrEpi) != 0, counts[i] == kErrorPassiveLimit && (i == 0 || counts[i - 1] < 128))
            << "error passive, attempt " << i;
        EXPECT_EQ(irs[i] & kIrTi, 0);
    }
    // ES is set but BS is not, and TBS stays clear because the request is still waiting to
    // succeed.
    EXPECT_EQ(Sr() & (kSrEs | kSrBs | kSrTbs), kSrEs);
    EXPECT_TRUE(can.ErrorPassive());
    EXPECT_TRUE(can.Active());
    // Error type 3 with the receive direction bit absent: the error was found while transmitting,
    // at the acknowledge slot.
    EXPECT_EQ(can.Read(kEcc), (3 << kEccCodeShift) | vbus::segment::kAckSlot);
}

TEST_F(CanControllerTest, ErrorPassiveEndsAtBothCountersBelow128)
{
    StartPeli();
    PeerNode peer(bus);
    // Back to reset mode, since TXERR ignores writes in operating mode.
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kTxErr, 128);
    Start(kModAfm);
    EXPECT_TRUE(can.ErrorPassive());
    // Discards the interrupts raised by the written counter, so that the EPI checked at the end
    // can only come from leaving error passive.
    can.Read(kIr);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    RunFor(kNanosPerMilli);
    // A successful transmission takes one off the counter, and 127 is the first value below the
    // error passive limit.
    EXPECT_EQ(can.Read(kTxErr), 127);
    EXPECT_FALSE(can.ErrorPassive());
    EXPECT_EQ(can.Read(kIr) & kIrEpi, kIrEpi);
}

TEST_F(CanControllerTest, TransmitterAtWrongRateGoesBusOff)
{
    ConfigurePeli();
    // Replaces the prescaler set by ConfigurePeli, so that the controller runs at half the rate of
    // the bus.
    can.Write(kBtr0, kBtr0At250k);
    Start(kModAfm);
    EXPECT_FALSE(can.TimingFits(kBusRate));
    PeerNode peer(bus);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    // Reaching bus-off takes 32 errors of 8 (256, above 255). This allows 40 attempts of 200 bit
    // times each.
    RunFor(Bits(200) * 40);
    EXPECT_EQ(Sr() & (kSrBs | kSrEs), kSrBs | kSrEs);
    EXPECT_EQ(can.Read(kMod) & kModRm, kModRm) << "the chip sets reset mode";
    EXPECT_FALSE(can.Active());
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi);
    // The counter no longer holds the error count here: it restarts at kBusOffRecoveryStart and
    // counts down as the recovery goes on.
    EXPECT_EQ(can.Read(kTxErr), kBusOffRecoveryStart);
    EXPECT_TRUE(peer.Frames().empty());

    // Recovery: out of reset mode, 128 bus-free periods, then bus-on.
    can.Write(kMod, kModAfm);
    // Half of the 128 periods: still bus-off, with TXERR partly counted down. The periods go by
    // the bus's bit time, although BTR0 still holds the slower rate.
    RunFor(Bits(11) * 64 + 1);
    EXPECT_EQ(Sr() & kSrBs, kSrBs);
    EXPECT_LT(can.Read(kTxErr), kBusOffRecoveryStart);
    // Together with the 64 before, 134 periods, a little more than the 128 needed.
    RunFor(Bits(11) * 70);
    EXPECT_EQ(Sr() & (kSrBs | kSrEs), 0);
    EXPECT_EQ(can.Read(kTxErr), 0);
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi);
    EXPECT_TRUE(can.Active());
}

TEST_F(CanControllerTest, ReceiveErrorsCountAndRaiseBusError)
{
    StartPeli();
    const vbus::BusError stuff{vbus::ErrorType::Stuff, false, 0x0A};
    // A receive error adds 1, not 8, so it takes 128 of them to become error passive.
    for (int i = 0; i < 128; ++i) {
        can.OnRxStart(sched.Now());
        can.OnRxError(sched.Now(), stuff);
    }
    EXPECT_EQ(can.Read(kRxErr), 128);
    EXPECT_TRUE(can.ErrorPassive());
    // IR was not read during the loop, so it has collected all three: BEI from the errors, EI from
    // passing the warning limit and EPI from reaching 128.
    EXPECT_EQ(can.Read(kIr), kIrBei | kIrEi | kIrEpi);
    EXPECT_EQ(can.Read(kEcc), (2 << kEccCodeShift) | kEccDirRx | 0x0A);
    Deliver(Std(0x10, {}));
    // A good reception takes one off RXERR, and with TXERR at 0 that is enough to end error
    // passive.
    EXPECT_EQ(can.Read(kRxErr), 127);
    EXPECT_FALSE(can.ErrorPassive());
    Deliver(Std(0x10, {}));
    EXPECT_EQ(can.Read(kRxErr), 126);
}

TEST_F(CanControllerTest, ErrorCodeCaptureHoldsUntilRead)
{
    StartPeli();
    can.OnRxError(sched.Now(), vbus::BusError{vbus::ErrorType::Form, false, 0x18});
    // Not captured: the form error before it has not been read yet and holds the register.
    can.OnRxError(sched.Now(), vbus::BusError{vbus::ErrorType::Bit, false, 0x03});
    EXPECT_EQ(can.Read(kEcc), (1 << kEccCodeShift) | kEccDirRx | 0x18);
    // A read frees the capture but does not clear the value, so the old code remains until the
    // next error replaces it.
    EXPECT_EQ(can.Read(kEcc), (1 << kEccCodeShift) | kEccDirRx | 0x18) << "nothing new captured";
    can.OnRxError(sched.Now(), vbus::BusError{vbus::ErrorType::Bit, false, 0x03});
    EXPECT_EQ(can.Read(kEcc), kEccDirRx | 0x03);
}

TEST_F(CanControllerTest, WarningLimitFollowsEwlr)
{
    ConfigurePeli();
    can.Write(kEwlr, 10);
    Start(kModAfm);
    // Nine errors bring RXERR one short of the limit of 10; reaching the limit, not passing it,
    // sets ES.
    for (int i = 0; i < 9; ++i) {
        can.OnRxError(sched.Now(), vbus::BusError{});
    }
    EXPECT_EQ(Sr() & kSrEs, 0);
    can.Read(kIr);
    can.OnRxError(sched.Now(), vbus::BusError{});
    EXPECT_EQ(Sr() & kSrEs, kSrEs);
    EXPECT_EQ(can.Read(kIr), kIrEi | kIrBei);
    // The reception brings RXERR from 10 back to 9, below the limit, so ES clears and EI reports
    // that change as well.
    Deliver(Std(0x10, {}));
    EXPECT_EQ(Sr() & kSrEs, 0);
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi) << "EI on clearing too";
}

TEST_F(CanControllerTest, ListenOnlyFreezesCountersAndDoesNotTransmit)
{
    StartPeli(kModLom | kModAfm);
    EXPECT_TRUE(can.ListenOnly());
    PeerNode peer(bus);
    // A second peer is needed because a listen-only controller does not acknowledge, and the first
    // peer's frame would otherwise fail.
    PeerNode acknowledger(bus);
    for (int i = 0; i < 3; ++i) {
        can.OnRxError(sched.Now(), vbus::BusError{});
    }
    // The errors still raise BEI, but the counter stays at 0.
    EXPECT_EQ(can.Read(kRxErr), 0);
    EXPECT_EQ(can.Read(kIr) & kIrBei, kIrBei);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    // The transmit command is dropped at once and does not wait for listen-only mode to end.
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
    // Both frames have lower identifiers than the controller's 0x101, so both win arbitration
    // against it and it sends last.
    peer.Send(Std(0x100, {}));
    peer.Send(Std(0x0FF, {}));
    WriteTxBuffer({0, 0x20, 0x20});  // 0x101
    can.Write(kCmr, kCmdTr);
    RunFor(kNanosPerMilli);
    // Lost at ID0 (bit 10) against 0x100, then at bit 2 against 0x0FF, then sent.
    EXPECT_EQ(can.Read(kIr) & kIrAli, kIrAli);
    // The first loss is the one kept. Bits count from 0 at ID10: 0x101 and 0x100 differ in ID0,
    // which is bit 10. The second loss found the register unread and was not captured.
    EXPECT_EQ(can.Read(kAlc), 10);
    ASSERT_EQ(peer.Frames().size(), 1u);
    EXPECT_EQ(peer.Frames()[0], Std(0x101, {}));
    EXPECT_EQ(can.Read(kRmc), 2) << "received both winners";

    peer.Send(Std(0x0FF, {}));
    // The buffer still holds 0x101, so the command alone sends it again. The read of ALC above
    // freed the capture, and this loss shows as 2: 0x101 and 0x0FF first differ in ID8.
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
    // 0xC0 sets the top two bits, SJW 4, and leaves the prescaler at 1. The rate asked for,
    // 502400, is 0.48 % above 500000.
    can.Write(kBtr0, 0xC0);
    EXPECT_TRUE(can.TimingFits(502400));
    can.Write(kBtr0, 0x00);
    EXPECT_FALSE(can.TimingFits(502400));
    can.Write(kBtr0, 0x01);
    EXPECT_TRUE(can.TimingFits(250000));
    // TSEG1 grows from 13 to 14, so a bit has 17 quanta of 250 ns, or 4250 ns. That is about 235
    // kbit/s, too far from 250.
    can.Write(kBtr1, 0x1D);
    EXPECT_FALSE(can.TimingFits(250000)) << "TSEG1 from BTR1";
}

// ---------------------------------------------------------------------------
// BasicCAN mode

TEST_F(CanControllerTest, BasicCanReceivesStandardFramesThroughItsBuffer)
{
    can.Write(kBtr0, kBtr0At500k);
    can.Write(kBtr1, kBtr1At500k);
    // In BasicCAN mode the filter compares ID10..3 with one code byte, and mask 0 makes all eight
    // bits count.
    can.Write(kBasicAcr, 0x24);
    can.Write(kBasicAmr, 0x00);
    // Clears the reset request and enables the receive interrupt in one write, as both bits are in
    // the control register here.
    can.Write(kBasicControl, kCrRie);
    RunFor(Bits(11) + 1);
    ASSERT_TRUE(can.Active());
    // Not stored, as the buffer below starts with the standard frame delivered after it.
    Deliver(Ext(0x123, {1}));
    Deliver(Std(0x125, {0xAB, 0xCD}));  // ID10..3 = 0x24
    Deliver(Std(0x133, {1}));           // ID10..3 = 0x26: filtered out
    EXPECT_TRUE(can.IrqActive());
    EXPECT_EQ(can.Read(kIr), kIrBasicUnused | kIrRi);
    EXPECT_EQ(can.Read(kBasicRxBuffer), 0x24);
    // The second byte combines the low three identifier bits with the DLC: 0x125 ends in 5, so 5
    // << 5 = 0xA0, plus 2 data bytes gives 0xA2.
    EXPECT_EQ(can.Read(kBasicRxBuffer + 1), 0xA2);
    EXPECT_EQ(can.Read(kBasicRxBuffer + 2), 0xAB);
    EXPECT_EQ(can.Read(kBasicRxBuffer + 3), 0xCD);
    can.Write(kCmr, kCmdRrb);
    // One release empties the FIFO, so of the three frames just one had been stored.
    EXPECT_EQ(Sr() & kSrRbs, 0);
    EXPECT_FALSE(can.IrqActive());
}

// With only the error and error-passive interrupts enabled, a transmitter at
// the wrong rate passes the warning limit, becomes error passive and goes
// bus-off: three interrupts, each on a rising edge of its own and each read
// alone from the interrupt register (read at once, so none hides another).
TEST_F(CanControllerTest, WarningErrorPassiveAndBusOffEachRaiseTheirOwnEdge)
{
    // BEI is left out: it would raise the output at each failed attempt and hide the three state
    // changes.
    ConfigurePeli(kModRm | kModAfm, kIrEi | kIrEpi);
    can.Write(kBtr0, kBtr0At250k);
    Start(kModAfm);
    PeerNode peer(bus);
    WriteTxBuffer({0, 0x24, 0x60});
    edges.clear();
    can.Write(kCmr, kCmdTr);

    // What a driver would see at one interrupt: the register value, the error counter and the two
    // error status bits.
    struct Event {
        std::uint8_t ir;
        unsigned txErr;
        std::uint8_t srErrorBits;
        bool operator==(const Event& o) const { return ir == o.ir && txErr == o.txErr && srErrorBits == o.srErrorBits; }
    };
    std::vector<Event> events;
    std::size_t risingEdges = 0;
    std::size_t seenEdges = 0;
    while (events.size() < 3 && sched.Now() < kNanosPerSecond) {
        RunFor(Bits(1));
        // Counts rising edges from the recorded list and not from the current level, so a short
        // pulse within one step would be counted too.
        for (; seenEdges < edges.size(); ++seenEdges) {
            risingEdges += edges[seenEdges] ? 1 : 0;
        }
        if (can.IrqActive()) {
            // Reading IR at once drops the output, which is what lets the next state change
            // produce a rising edge of its own.
            const std::uint8_t ir = can.Read(kIr);
            events.push_back({ir, can.Read(kTxErr), static_cast<std::uint8_t>(Sr() & (kSrEs | kSrBs))});
        }
    }
    const std::vector<Event> expected{
        {kIrEi, 96, kSrEs},                  // 12 errors of 8: the warning limit
        {kIrEpi, 128, kSrEs},                // 16 errors: error passive
        {kIrEi, 127, kSrEs | kSrBs},         // 32 errors, above 255: bus-off, TXERR restarts at 127
    };
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the
    // expected size.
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
    // Builds its own scheduler, bus and controller because the fixture's controller is made
    // without the strict variant.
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
    // Two of the three messages are released, so one still waits and the output must not have
    // moved.
    can.Write(kCmr, kCmdRrb);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true})) << "no release while messages wait";
    EXPECT_EQ(can.Read(kIr), kIrRi);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true, false}));
}

// A counter value written in reset mode, with the interrupts and the ES bit expected once reset
// mode is left.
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
        // Clears the counters and error states left by the row before.
        can.SetResetPin(false);
        can.SetResetPin(true);
        ConfigurePeli();
        can.Read(kIr);
        can.Write(c.reg, c.value);
        EXPECT_EQ(can.Read(c.reg), c.value);
        EXPECT_EQ(can.Read(kIr), 0) << "nothing while reset mode is set";
        EXPECT_FALSE(can.IrqActive());
        // Even ES ignores the written counter while reset mode is set; the counters are judged
        // only on leaving it.
        EXPECT_EQ(Sr() & kSrEs, 0);
        can.Write(kMod, kModAfm);
        // Checked without running the clock: the state is updated by the mode write itself, before
        // the controller joins the bus.
        EXPECT_EQ(Sr() & kSrEs, c.srOnLeaving);
        EXPECT_EQ(can.IrqActive(), c.irOnLeaving != 0);
        EXPECT_EQ(can.Read(kIr), c.irOnLeaving);
        // Enters and leaves reset mode again with the counter unchanged. No state changes this
        // time, so no interrupt may follow.
        can.Write(kMod, kModRm | kModAfm);
        can.Write(kMod, kModAfm);
        EXPECT_EQ(can.Read(kIr), 0) << "raised once";
    }
}

TEST_F(CanControllerTest, StateChangesRaisedTogetherSetOnlyTheEnabledBits)
{
    // Error passive and warning reached by one write: with EIE alone set, IR shows EI only.
    ConfigurePeli(kModRm | kModAfm, kIrEi);
    // 128 is above the warning limit and at the error passive limit, so leaving reset mode changes
    // both states at once.
    can.Write(kTxErr, kErrorPassiveLimit);
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kIr), kIrEi);
    can.Write(kMod, kModRm | kModAfm);
    can.Write(kIer, kIrEpi);
    // Takes both states back, again together, but now only the error passive interrupt is enabled.
    can.Write(kTxErr, 0);
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kIr), kIrEpi) << "and the other way round";
}

TEST_F(CanControllerTest, EndingBusOffByWritingTxErrSignalsWhenResetModeIsLeft)
{
    ConfigurePeli();
    can.Write(kTxErr, 255);  // forces bus-off
    EXPECT_EQ(Sr() & kSrBs, kSrBs);
    can.Read(kIr);
    // Writing a low value ends bus-off while still in reset mode, but its interrupt is held back
    // until reset mode is left.
    can.Write(kTxErr, 0);
    EXPECT_EQ(can.Read(kIr), 0);
    can.Write(kMod, kModAfm);
    EXPECT_EQ(can.Read(kIr) & kIrEi, kIrEi);
    // A single run of 11 recessive bits is enough here, not the 128 of a normal recovery.
    RunFor(Bits(11) + 1);
    EXPECT_TRUE(can.Active()) << "one bus-free after a written end of bus-off";
}

TEST_F(CanControllerTest, AccessHookRunsAfterEveryAccessHasTakenEffect)
{
    StartPeli(kModAfm, kIrRi);
    Deliver(Std(0x10, {}));
    std::vector<std::uint8_t> seenSr;
    // The hook reads a register itself, so it also shows that accesses made inside it don't call
    // it again; otherwise it would recurse.
    can.SetAccessHook([&] { seenSr.push_back(static_cast<std::uint8_t>(Sr() & kSrRbs)); });
    can.Read(kIer);
    can.Write(kCmr, kCmdRrb);
    // The hook refers to the local `seenSr`, which goes out of scope before the fixture's
    // controller does, so it is removed here.
    can.SetAccessHook(nullptr);
    // The hook's own status reads run it no further; the release shows at once.
    EXPECT_EQ(seenSr, (std::vector<std::uint8_t>{kSrRbs, 0}));
}

}  // namespace
}  // namespace vboard
