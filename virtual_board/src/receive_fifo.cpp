#include "virtual_board/receive_fifo.h"

#include <algorithm>
#include <cstring>

namespace vboard {

using canreg::kFifoSize;

namespace {

// Copies exactly n bytes, at most 16: an image is at most 13 bytes, so two
// overlapping moves of a fixed width do what a call of memcpy would.
void CopyShort(std::uint8_t* to, const std::uint8_t* from, std::size_t n)
{
    if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n >= 2) {
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    } else if (n == 1) {
        *to = *from;
    }
}

}  // namespace

bool ReceiveFifo::Store(const FrameImage& image)
{
    if (used_ + image.length > kFifoSize) {
        overrun_ = true;
        return false;
    }
    // Up to the end of the RAM, then on from its start.
    const std::size_t at = (start_ + used_) % kFifoSize;
    const std::size_t first = std::min<std::size_t>(image.length, kFifoSize - at);
    CopyShort(ram_.data() + at, image.bytes.data(), first);
    if (first < image.length) {
        CopyShort(ram_.data(), image.bytes.data() + first, image.length - first);
    }
    used_ += image.length;
    ++messageCount_;
    return true;
}

void ReceiveFifo::Release(FrameLayout layout)
{
    if (messageCount_ == 0) {
        return;
    }
    const std::size_t len = ImageLength(layout, At(0), At(1));
    start_ = (start_ + len) % kFifoSize;
    used_ -= len;
    --messageCount_;
}

void ReceiveFifo::Clear()
{
    used_ = 0;
    messageCount_ = 0;
    overrun_ = false;
}

void ReceiveFifo::Reset()
{
    Clear();
    start_ = 0;
}

}  // namespace vboard
