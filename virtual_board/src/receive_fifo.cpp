#include "virtual_board/receive_fifo.h"

namespace vboard {

using canreg::kFifoSize;

bool ReceiveFifo::Store(const FrameImage& image)
{
    if (used_ + image.length > kFifoSize) {
        overrun_ = true;
        return false;
    }
    for (std::size_t i = 0; i < image.length; ++i) {
        ram_[(start_ + used_ + i) % kFifoSize] = image.bytes[i];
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
