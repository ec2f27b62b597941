#include "virtual_board/receive_fifo.h"

#include <algorithm>
#include <cstring>

namespace vboard {

using canreg::kFifoSize;

bool ReceiveFifo::Store(const FrameImage& image)
{
    if (used_ + image.length > kFifoSize) {
        overrun_ = true;
        return false;
    }
    // Up to the end of the RAM, then on from its start.
    const std::size_t at = (start_ + used_) % kFifoSize;
    const std::size_t first = std::min<std::size_t>(image.length, kFifoSize - at);
    std::memcpy(ram_.data() + at, image.bytes.data(), first);
    std::memcpy(ram_.data(), image.bytes.data() + first, image.length - first);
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
