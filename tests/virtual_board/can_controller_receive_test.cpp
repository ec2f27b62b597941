// Tests of the CAN controller model: the receive FIFO and the interrupt output.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "can_controller_fixture.h"

namespace vboard {
namespace {

using namespace cantest;

// ---------------------------------------------------------------------------
// Receive FIFO

TEST_F(CanControllerTest, FifoHoldsMessagesInOrderWithCount)
{
    StartPeli();
    // The three messages take 13 bytes (5 of header, 8 of data), 4 bytes (3 and 1) and 3 bytes: a
    // remote frame stores its DLC of 3 but no data. RBSA moves on by these sizes as messages are
    // released, so it ends at 20.
    Deliver(Ext(0x12345678, {1, 2, 3, 4, 5, 6, 7, 8}));
    Deliver(Std(0x7FF, {9}));
    Deliver(Std(0x001, {}, true, 3));
    EXPECT_EQ(can.Read(kRmc), 3);
    EXPECT_EQ(Sr() & kSrRbs, kSrRbs);
    // The identifier is left-aligned over its four bytes: 0x12345678 shifted left by 3 is
    // 0x91A2B3C0.
    EXPECT_EQ(Window(), (std::vector<std::uint8_t>{kFiFf | 8, 0x91, 0xA2, 0xB3, 0xC0, 1, 2, 3, 4, 5, 6, 7, 8}));
    can.Write(kCmr, kCmdRrb);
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
    Deliver(Std(0x100, {1, 2, 3, 4, 5, 6, 7, 8}, false, 12));
    Deliver(Std(0x101, {}, true, 15));
    EXPECT_EQ(FieldGet(kFiDlc, can.Read(kFrameBuffer)), 12);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kRbsa), 3 + 8);
    EXPECT_EQ(can.Read(kFrameBuffer), kFiRtr | 15);
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kRbsa), 3 + 8 + 3);
}

TEST_F(CanControllerTest, WindowWrapsInFifoRamAndShowsOldBytesPastShortMessage)
{
    ConfigurePeli();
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
    EXPECT_EQ(Window(),
              (std::vector<std::uint8_t>{0, 0xAA, 0xA0, 0xF7, 0x80, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
}

TEST_F(CanControllerTest, OverrunWhenAMessageDoesNotFitIn64Bytes)
{
    StartPeli();
    for (int i = 0; i < 4; ++i) {
        Deliver(Ext(0x100u + i, {1, 2, 3, 4, 5, 6, 7, 8}));  // 13 bytes each
    }
    Deliver(Ext(0x200, {1, 2, 3, 4, 5, 6, 7}));  // 12 bytes: exactly 64
    EXPECT_EQ(can.Read(kRmc), 5);
    EXPECT_EQ(Sr() & kSrDos, 0);
    EXPECT_EQ(can.Read(kIr) & kIrDoi, 0);

    Deliver(Std(0x300, {}));  // 3 more bytes: lost
    EXPECT_EQ(can.Read(kRmc), 5);
    EXPECT_EQ(Sr() & kSrDos, kSrDos);
    EXPECT_EQ(can.Read(kIr), kIrDoi | kIrRi);
    EXPECT_EQ(can.Read(kIr), kIrRi);
    can.Write(kCmr, kCmdCdo);
    EXPECT_EQ(Sr() & kSrDos, 0);

    // After the release 51 bytes are in use, so the 11-byte message fits (62 of 64) and the count
    // returns from 4 to 5.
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
    // One byte is free and the message needs three, so it is dropped and the count stays at 21.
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
    // The peer acknowledges the frame; without it the transmission would not complete and TI would
    // not be set.
    PeerNode peer(bus);
    Deliver(Std(0x10, {}));
    WriteTxBuffer({1, 0x20, 0});
    can.Write(kCmr, kCmdTr);
    RunFor(kNanosPerMilli);
    EXPECT_EQ(can.Read(kIr), kIrRi | kIrTi);
    EXPECT_EQ(can.Read(kIr), kIrRi);
    EXPECT_TRUE(can.IrqActive());
    // RI stands for a message waiting in the FIFO, so reading IR can't clear it; releasing the
    // last message does.
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(can.Read(kIr), 0);
    EXPECT_FALSE(can.IrqActive());
}

TEST_F(CanControllerTest, InterruptBitsFollowTheirEnables)
{
    StartPeli(kModAfm, 0);
    Deliver(Std(0x10, {}));
    EXPECT_EQ(can.Read(kIr), 0);
    EXPECT_FALSE(can.IrqActive());
    // The message came in while RIE was clear. Setting the enable afterwards is enough to show RI,
    // with no new reception.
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
    // The output drops and rises again within one release, which gives an edge-triggered interrupt
    // input a new edge for the second message.
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(can.IrqActive());
    can.Write(kCmr, kCmdRrb);
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(can.IrqActive());
    can.Write(kCmr, kCmdRrb);  // nothing left to release
    EXPECT_EQ(edges.size(), 4u);
}

}  // namespace
}  // namespace vboard
