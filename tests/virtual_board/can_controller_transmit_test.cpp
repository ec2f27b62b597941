// Tests of the CAN controller model: transmission.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "can_controller_fixture.h"

namespace vboard {
namespace {

using namespace cantest;

// ---------------------------------------------------------------------------
// Transmission

struct TxCase {
    const char* what;
    // Raw bytes from the start of the transmit buffer: a frame information byte, two identifier
    // bytes for a standard frame or four for an extended one, then the data.
    std::vector<std::uint8_t> buffer;
    Frame expect;
};

TEST_F(CanControllerTest, TransmitBufferDecodesToTheFrameOnTheBus)
{
    // Identifiers sit left-aligned in their bytes: 0x123 shifted left by 5 gives 0x24 0x60, and
    // 0x12345678 shifted left by 3 gives 0x91 0xA2 0xB3 0xC0. The last row keeps a length code of
    // 10 on the bus while only eight data bytes are carried.
    const TxCase table[] = {
        {"standard data", {3, 0x24, 0x60, 0xAA, 0xBB, 0xCC}, Std(0x123, {0xAA, 0xBB, 0xCC})},
        {"standard remote", {kFiRtr | 5, 0xFF, 0xE0}, Std(0x7FF, {}, true, 5)},
        {"extended data", {kFiFf | 2, 0x91, 0xA2, 0xB3, 0xC0, 7, 8}, Ext(0x12345678, {7, 8})},
        {"dlc above 8", {kFiFf | 10, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, Ext(1, {1, 2, 3, 4, 5, 6, 7, 8}, false, 10)},
    };
    StartPeli();
    PeerNode peer(bus);
    for (const TxCase& c : table) {
        WriteTxBuffer(c.buffer);
        can.Write(kCmr, kCmdTr);
        RunFor(kNanosPerMilli);
        ASSERT_FALSE(peer.Frames().empty()) << c.what;
        EXPECT_EQ(peer.Frames().back(), c.expect) << c.what;
        EXPECT_EQ(peer.Frames().back().dlc, c.expect.dlc) << c.what;
    }
    // One frame per row: a repeated transmission would still pass the back() checks but fail here.
    EXPECT_EQ(peer.Frames().size(), std::size(table));
}

TEST_F(CanControllerTest, TransmissionSequencesStatusBits)
{
    StartPeli();
    PeerNode peer(bus);
    WriteTxBuffer({1, 0x24, 0x60, 0x42});
    can.Write(kCmr, kCmdTr);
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
    EXPECT_EQ(peer.Frames()[0], Std(0x123, {0x42}));
    EXPECT_EQ(can.Read(kTxErr), 0);
}

TEST_F(CanControllerTest, AbortWithdrawsARequestNotYetStarted)
{
    StartPeli();
    PeerNode peer(bus);
    WriteTxBuffer({0, 0x24, 0x60});
    can.Write(kCmr, kCmdTr);
    can.Write(kCmr, kCmdAt);
    // No bus time passes between the two commands, so the frame cannot have started. The buffer is
    // free again, but the complete bit stays clear because nothing was sent.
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
    // A missing acknowledge adds 8 to the transmit error counter, so a second attempt would give
    // 16.
    EXPECT_EQ(can.Read(kTxErr), 8) << "one attempt only";
    EXPECT_EQ(Sr() & (kSrTbs | kSrTcs | kSrTs), kSrTbs);
    // The transmit interrupt reports the buffer's release, so it comes even though the frame
    // failed.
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
    // Index 4 is the second data byte, after the information byte, two identifier bytes and the
    // first data byte.
    EXPECT_EQ(Window()[4], 6);
    EXPECT_EQ(Sr() & kSrTcs, kSrTcs);
}

TEST_F(CanControllerTest, SelfTestNeedsNoAcknowledge)
{
    // The same lone node that fails in the single-shot test succeeds here, with no error counted.
    StartPeli(kModStm | kModAfm);  // alone on the bus
    WriteTxBuffer({1, 0x24, 0x60, 0x77});
    can.Write(kCmr, kCmdSrr);
    RunFor(kNanosPerMilli);
    EXPECT_EQ(Sr() & kSrTcs, kSrTcs);
    EXPECT_EQ(can.Read(kTxErr), 0);
    EXPECT_EQ(can.Read(kRmc), 1);
    EXPECT_EQ(Window()[3], 0x77);
}

}  // namespace
}  // namespace vboard
