// A frame as the controller lays it out in its buffers: the PeliCAN layout
// (frame information, 2 or 4 identifier bytes, data) and the BasicCAN layout
// (2 descriptor bytes, data), converted to and from a bus frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "virtual_board/controller_regs.h"
#include "virtual_bus/frame.h"

namespace vboard {

enum class FrameLayout { PeliCan, BasicCan };

struct FrameImage {
    std::array<std::uint8_t, canreg::kFrameBufferSize> bytes{};
    std::size_t length = 0;  // bytes in use (those after them mean nothing)
};

// The image of `frame`; the DLC is kept as received, with at most eight data bytes.
FrameImage EncodeFrame(FrameLayout layout, const vbus::Frame& frame);

// The frame an image describes; `bytes` holds at least the header and the data it announces.
vbus::Frame DecodeFrame(FrameLayout layout, const std::uint8_t* bytes);

// The length of the image whose first two bytes are `first` and `second`.
std::size_t ImageLength(FrameLayout layout, std::uint8_t first, std::uint8_t second);

}  // namespace vboard
