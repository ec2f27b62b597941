/*
 * Converts CAN frames between vbus::Frame and the byte image of one of two layouts. In the PeliCan
 * layout a frame information byte comes first, then two or four identifier bytes; the other layout
 * packs identifier, remote bit and data length code into two bytes. Data bytes follow the header
 * in both. EncodeFrame and DecodeFrame mirror each other, so a change to a shift or field in one
 * must be made in the other. ImageLength finds an image's size from its first two bytes alone. No
 * state is kept between calls.
 */
#include "virtual_board/frame_image.h"

#include <algorithm>
#include <cstring>

namespace vboard {

using namespace canreg;

namespace {

// Where the identifier bits sit in the image's identifier bytes.
constexpr unsigned kExtIdByte1Shift = 21;  // ID28..21
constexpr unsigned kExtIdByte2Shift = 13;  // ID20..13
constexpr unsigned kExtIdByte3Shift = 5;   // ID12..5
constexpr unsigned kStdIdHighShift = 3;    // ID10..3
constexpr std::uint32_t kByteMask = 0xFF;
constexpr unsigned kMaxDataBytes = 8;
constexpr std::size_t kMaxExtendedHeader = 5;  // frame information and four identifier bytes

std::uint8_t Byte(std::uint32_t v, unsigned shift)
{
    return static_cast<std::uint8_t>((v >> shift) & kByteMask);
}

// A remote frame carries a length code but no data, and codes above 8 still mean eight bytes: a
// code of 12 gives 8, or 0 when remote.
std::size_t DataLength(bool remote, unsigned dlc)
{
    return remote ? 0 : std::min(dlc, kMaxDataBytes);
}

}  // namespace

FrameImage EncodeFrame(FrameLayout layout, const vbus::Frame& frame)
{
    FrameImage image;
    auto& bytes = image.bytes;
    std::size_t len = 0;
    if (layout == FrameLayout::PeliCan) {
        const std::uint8_t rtrInfo = frame.remote ? kFiRtr : 0;
        bytes[len++] = static_cast<std::uint8_t>((frame.extended ? kFiFf : 0) | rtrInfo | FieldPrep(kFiDlc, frame.dlc));
        if (frame.extended) {
            // The 29 bits are split 8, 8, 8 and 5: identifier 0x12345678 gives 0x91, 0xA2, 0xB3
            // and a low field of 0x18.
            bytes[len++] = Byte(frame.id, kExtIdByte1Shift);
            bytes[len++] = Byte(frame.id, kExtIdByte2Shift);
            bytes[len++] = Byte(frame.id, kExtIdByte3Shift);
            bytes[len++] = static_cast<std::uint8_t>(FieldPrep(kExtIdLow, frame.id) | (frame.remote ? kExtRtrBit : 0));
        } else {
            bytes[len++] = Byte(frame.id, kStdIdHighShift);
            bytes[len++] = static_cast<std::uint8_t>(FieldPrep(kStdIdLow, frame.id) | (frame.remote ? kStdRtrBit : 0));
        }
    } else {
        // The 11 bits are split 8 and 3: identifier 0x123 gives 0x24 here and 3 in the low field.
        bytes[len++] = Byte(frame.id, kStdIdHighShift);
        bytes[len++] = static_cast<std::uint8_t>(FieldPrep(kStdIdLow, frame.id) | (frame.remote ? kStdRtrBit : 0) |
                                                 FieldPrep(kBasicDlc, frame.dlc));
    }
    // All eight data bytes in one move (every header leaves room for them);
    // those past the frame's length are no part of the image.
    static_assert(std::tuple_size_v<decltype(image.bytes)> >= kMaxExtendedHeader + kMaxDataBytes, "room for eight");
    std::uint64_t data = 0;
    static_assert(sizeof data == sizeof frame.data, "eight bytes");
    std::memcpy(&data, frame.data.data(), sizeof data);
    std::memcpy(bytes.data() + len, &data, sizeof data);
    // Here len still counts the header only, so an extended frame with three data bytes has length
    // 8 although 13 bytes were written.
    image.length = len + frame.DataLength();
    return image;
}

// The caller must provide the whole image, as the header is read before the length is known.
vbus::Frame DecodeFrame(FrameLayout layout, const std::uint8_t* bytes)
{
    vbus::Frame f;
    std::size_t dataAt = 0;
    if (layout == FrameLayout::PeliCan) {
        const std::uint8_t info = bytes[0];
        f.extended = (info & kFiFf) != 0;
        // In this layout the remote flag comes from the information byte alone; the remote bit
        // EncodeFrame repeats among the identifier bytes is not looked at.
        f.remote = (info & kFiRtr) != 0;
        f.dlc = FieldGet(kFiDlc, info);
        if (f.extended) {
            f.id = (std::uint32_t{bytes[1]} << kExtIdByte1Shift) | (std::uint32_t{bytes[2]} << kExtIdByte2Shift) |
                   (std::uint32_t{bytes[3]} << kExtIdByte3Shift) | FieldGet(kExtIdLow, bytes[4]);
            dataAt = kExtHeaderBytes;
        } else {
            f.id = (std::uint32_t{bytes[1]} << kStdIdHighShift) | FieldGet(kStdIdLow, bytes[2]);
            dataAt = kStdHeaderBytes;
        }
    } else {
        f.id = (std::uint32_t{bytes[0]} << kStdIdHighShift) | FieldGet(kStdIdLow, bytes[1]);
        f.remote = (bytes[1] & kStdRtrBit) != 0;
        f.dlc = FieldGet(kBasicDlc, bytes[1]);
        dataAt = kBasicHeaderBytes;
    }
    for (std::size_t i = 0; i < f.DataLength(); ++i) {
        f.data[i] = bytes[dataAt + i];
    }
    return f;
}

// PeliCan needs only the first byte and the other layout only the second, but callers pass both.
std::size_t ImageLength(FrameLayout layout, std::uint8_t first, std::uint8_t second)
{
    if (layout == FrameLayout::PeliCan) {
        const std::size_t header = (first & kFiFf) != 0 ? kExtHeaderBytes : kStdHeaderBytes;
        return header + DataLength((first & kFiRtr) != 0, FieldGet(kFiDlc, first));
    }
    return kBasicHeaderBytes + DataLength((second & kStdRtrBit) != 0, FieldGet(kBasicDlc, second));
}

}  // namespace vboard
