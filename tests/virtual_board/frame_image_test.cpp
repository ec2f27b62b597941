// Frames in the controller's buffer layouts, both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_support/frames.h"
#include "virtual_board/frame_image.h"

namespace vboard {
namespace {

using vbus::Frame;

struct ImageCase {
    const char* what;
    FrameLayout layout;
    Frame frame;
    std::vector<std::uint8_t> image;
};

std::vector<ImageCase> Cases()
{
    using testsupport::MakeFrame;
    const FrameLayout peli = FrameLayout::PeliCan;
    const FrameLayout basic = FrameLayout::BasicCan;
    return {
        {"standard data", peli, MakeFrame(0x123, false, {0xAA, 0x55}), {0x02, 0x24, 0x60, 0xAA, 0x55}},
        {"standard remote, DLC kept", peli, MakeFrame(0x7FF, false, {}, true, 5), {0x45, 0xFF, 0xF0}},
        {"standard, DLC 12 carries 8",
         peli,
         MakeFrame(0x001, false, {1, 2, 3, 4, 5, 6, 7, 8}, false, 12),
         {0x0C, 0x00, 0x20, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"extended data", peli, MakeFrame(0x12345678, true, {9}), {0x81, 0x91, 0xA2, 0xB3, 0xC0, 9}},
        {"extended remote", peli, MakeFrame(0x1FFFFFFF, true, {}, true, 8), {0xC8, 0xFF, 0xFF, 0xFF, 0xFC}},
        {"extended, 8 bytes fill the window",
         peli,
         MakeFrame(0x00000001, true, {1, 2, 3, 4, 5, 6, 7, 8}),
         {0x88, 0x00, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"BasicCAN data", basic, MakeFrame(0x123, false, {0xAA, 0x55, 0x01}), {0x24, 0x63, 0xAA, 0x55, 0x01}},
        {"BasicCAN remote", basic, MakeFrame(0x7FF, false, {}, true, 2), {0xFF, 0xF2}},
        {"BasicCAN, DLC 15 carries 8",
         basic,
         MakeFrame(0x400, false, {1, 2, 3, 4, 5, 6, 7, 8}, false, 15),
         {0x80, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
}

TEST(FrameImage, EncodesEachLayout)
{
    for (const ImageCase& c : Cases()) {
        const FrameImage image = EncodeFrame(c.layout, c.frame);
        EXPECT_EQ(std::vector<std::uint8_t>(image.bytes.begin(), image.bytes.begin() + image.length), c.image)
            << c.what;
    }
}

TEST(FrameImage, DecodesEachLayout)
{
    for (const ImageCase& c : Cases()) {
        std::vector<std::uint8_t> buffer = c.image;
        buffer.resize(canreg::kFrameBufferSize, 0xEE);  // what lies past the image is not read as data
        EXPECT_EQ(DecodeFrame(c.layout, buffer.data()), c.frame) << c.what;
    }
}

TEST(FrameImage, LengthFollowsFromTheFirstTwoBytes)
{
    for (const ImageCase& c : Cases()) {
        EXPECT_EQ(ImageLength(c.layout, c.image[0], c.image[1]), c.image.size()) << c.what;
    }
}

}  // namespace
}  // namespace vboard
