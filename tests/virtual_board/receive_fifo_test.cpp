// The receive FIFO RAM: messages in order, the count, wrapping, overrun, release.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_support/frames.h"
#include "virtual_board/receive_fifo.h"

namespace vboard {
namespace {

using testsupport::MakeFrame;

// Builds the stored bytes of a standard frame: one of frame information, two of identifier, then
// the data. Two data bytes thus make an image of 5.
FrameImage Image(std::uint32_t id, std::vector<std::uint8_t> data)
{
    return EncodeFrame(FrameLayout::PeliCan, MakeFrame(id, false, std::move(data)));
}

TEST(ReceiveFifo, HoldsMessagesInOrderAndReleasesThemOneByOne)
{
    ReceiveFifo fifo;
    ASSERT_TRUE(fifo.Store(Image(0x100, {1, 2})));
    ASSERT_TRUE(fifo.Store(Image(0x200, {3})));
    EXPECT_EQ(fifo.MessageCount(), 2);
    // At counts from the start of the oldest message, not from RAM address 0. The low bits of this
    // byte are the data length, here 2, and the first data byte follows at offset 3.
    EXPECT_EQ(fifo.At(0), 0x02) << "first message's frame information";
    EXPECT_EQ(fifo.At(3), 1);
    fifo.Release(FrameLayout::PeliCan);
    EXPECT_EQ(fifo.MessageCount(), 1);
    EXPECT_EQ(fifo.Start(), 5u) << "past the 5-byte image";
    // After the release the same offsets read the second message: 0x200 shifted right by 3 is
    // 0x40.
    EXPECT_EQ(fifo.At(1), 0x40) << "second message's ID10..3";
    EXPECT_EQ(fifo.At(3), 3);
    fifo.Release(FrameLayout::PeliCan);
    EXPECT_EQ(fifo.MessageCount(), 0);
    // The second image is 3 + 1 = 4 bytes, so the start moves from 5 to 9.
    EXPECT_EQ(fifo.Start(), 9u);
    fifo.Release(FrameLayout::PeliCan);
    EXPECT_EQ(fifo.Start(), 9u) << "nothing to release";
}

// Every length an image can have, stored from every address of a RAM full of
// older bytes: the image's bytes, wrapping, and not one byte more.
TEST(ReceiveFifo, StoreWritesExactlyTheImageFromEveryAddress)
{
    using canreg::kFifoSize;
    // Length 0 is included: such an image is accepted and must change no byte.
    for (std::size_t length = 0; length <= canreg::kFrameBufferSize; ++length) {
        for (std::size_t start = 0; start < kFifoSize; ++start) {
            ReceiveFifo fifo;
            // What the RAM should hold, by absolute address, kept in step with everything stored.
            std::array<std::uint8_t, kFifoSize> expect{};
            for (std::size_t at = 0; at < kFifoSize; at += canreg::kFrameBufferSize) {
                FrameImage old;
                // The last filler is cut to what is left, so the fillers together fill the RAM
                // exactly and none is refused.
                old.length = std::min<std::size_t>(canreg::kFrameBufferSize, kFifoSize - at);
                for (std::size_t i = 0; i < old.length; ++i) {
                    // Old bytes have the top bit set and the image's bytes count up from 1, so a
                    // byte written too many or too few shows.
                    old.bytes[i] = expect[at + i] = static_cast<std::uint8_t>(0x80 + at + i);
                }
                ASSERT_TRUE(fifo.Store(old));
            }
            // The fillers take all the room, so the image would be refused without this. Clear
            // frees the room but leaves the old bytes in place for the comparison.
            fifo.Clear();
            fifo.SetStart(start);
            FrameImage image;
            image.length = length;
            for (std::size_t i = 0; i < length; ++i) {
                image.bytes[i] = expect[(start + i) % kFifoSize] = static_cast<std::uint8_t>(1 + i);
            }
            ASSERT_TRUE(fifo.Store(image));
            for (std::size_t a = 0; a < kFifoSize; ++a) {
                // Turns the absolute address into an offset from the start. Adding the size first
                // keeps the difference from going below zero: with 64 bytes and start 60, address
                // 2 is offset (2 + 64 - 60) % 64 = 6.
                ASSERT_EQ(fifo.At((a + kFifoSize - start) % kFifoSize), expect[a])
                    << "length " << length << " from " << start << ", address " << a;
            }
        }
    }
}

TEST(ReceiveFifo, OverrunWhenAnImageDoesNotFitAndRoomAgainAfterRelease)
{
    ReceiveFifo fifo;
    // Standard frames with 8 data bytes take 11 bytes: five fill 55 of the 64 bytes.
    const std::vector<std::uint8_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(fifo.Store(Image(0x100 + i, eight))) << i;
    }
    // 55 + 11 = 66 bytes, 2 too many. The refused message is not counted, and those already stored
    // stay.
    EXPECT_FALSE(fifo.Store(Image(0x105, eight)));
    EXPECT_TRUE(fifo.Overrun());
    EXPECT_EQ(fifo.MessageCount(), 5);
    // The overrun flag is still set here, and it does not keep a message that fits from being
    // stored. 55 + 9 fills the RAM to its 64th byte.
    EXPECT_TRUE(fifo.Store(Image(0x106, {1, 2, 3, 4, 5, 6}))) << "9 bytes still fit";
    EXPECT_EQ(fifo.MessageCount(), 6);
    // Even a frame without data needs its 3 header bytes, and none are left.
    EXPECT_FALSE(fifo.Store(Image(0x107, {})));
    // The flag stays set until it is cleared, though a store succeeded in between. Clearing it
    // frees no room; the release below does that.
    fifo.ClearOverrun();
    EXPECT_FALSE(fifo.Overrun());
    fifo.Release(FrameLayout::PeliCan);
    EXPECT_TRUE(fifo.Store(Image(0x108, eight))) << "the released 11 bytes are free again";
    EXPECT_FALSE(fifo.Overrun());
}

// The bound exactly: with 55 of 64 bytes taken, an image of the 9 bytes left
// fits and one of 10 does not.
TEST(ReceiveFifo, AnImageFitsExactlyTheRoomLeftAndNotAByteMore)
{
    struct Case {
        std::size_t dataBytes;  // a standard frame's image is 3 bytes more
        bool fits;
    };
    for (const Case c : {Case{6, true}, Case{7, false}}) {
        SCOPED_TRACE(c.dataBytes);
        ReceiveFifo fifo;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(fifo.Store(Image(0x100 + i, {1, 2, 3, 4, 5, 6, 7, 8})));
        }
        // 6 data bytes make 9 and fit; 7 make 10 and do not. Flag and count must agree with the
        // result.
        EXPECT_EQ(fifo.Store(Image(0x105, std::vector<std::uint8_t>(c.dataBytes, 0x55))), c.fits);
        EXPECT_EQ(fifo.Overrun(), !c.fits);
        EXPECT_EQ(fifo.MessageCount(), c.fits ? 6 : 5);
    }
}

TEST(ReceiveFifo, ImagesWrapAroundTheEndOfTheRam)
{
    ReceiveFifo fifo;
    fifo.SetStart(60);
    ASSERT_TRUE(fifo.Store(Image(0x123, {0xA1, 0xA2, 0xA3})));  // 6 bytes: 60..63, 0..1
    EXPECT_EQ(fifo.At(0), 0x03);
    // The header takes 60 to 62 and the first data byte 63, so offset 4 is the first byte past the
    // wrap, at address 0.
    EXPECT_EQ(fifo.At(4), 0xA2);
    EXPECT_EQ(fifo.At(5), 0xA3);
    fifo.Release(FrameLayout::PeliCan);
    // 60 + 6 = 66, which wraps to 2.
    EXPECT_EQ(fifo.Start(), 2u);
    // A start past the end is taken modulo the RAM size: 71 becomes 7.
    fifo.SetStart(64 + 7);
    EXPECT_EQ(fifo.Start(), 7u);
}

TEST(ReceiveFifo, ReleaseReadsTheLengthInTheLayoutGiven)
{
    ReceiveFifo fifo;
    ASSERT_TRUE(fifo.Store(EncodeFrame(FrameLayout::BasicCan, MakeFrame(0x123, false, {1, 2, 3}))));
    // The FIFO has to be told the layout, as the length sits in a different place in each.
    // BasicCan puts 2 bytes before the data, where PeliCan puts 3 for a standard frame, so this
    // image is 2 + 3 = 5 bytes.
    fifo.Release(FrameLayout::BasicCan);
    EXPECT_EQ(fifo.Start(), 5u);
}

TEST(ReceiveFifo, ClearKeepsTheStartAddressResetDoesNot)
{
    ReceiveFifo fifo;
    fifo.SetStart(20);
    ASSERT_TRUE(fifo.Store(Image(0x100, {1})));
    for (int i = 0; i < 10; ++i) {
        // The result is ignored on purpose: after the 4-byte image five of these fit, for 59 bytes
        // in all, and the rest are refused and set the flag.
        fifo.Store(Image(0x100, {1, 2, 3, 4, 5, 6, 7, 8}));
    }
    ASSERT_TRUE(fifo.Overrun());
    fifo.Clear();
    EXPECT_EQ(fifo.MessageCount(), 0);
    EXPECT_FALSE(fifo.Overrun());
    EXPECT_EQ(fifo.Start(), 20u);
    // The data length of the first message stored at address 20. The 59 bytes taken end before
    // they come round to it again.
    EXPECT_EQ(fifo.At(0), 0x01) << "the RAM keeps its bytes";
    fifo.Reset();
    EXPECT_EQ(fifo.Start(), 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(fifo.Store(Image(0x100, {1, 2, 3, 4, 5, 6, 7, 8}))) << "all 64 bytes free again";
    }
}

}  // namespace
}  // namespace vboard
