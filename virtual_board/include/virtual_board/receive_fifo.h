// The controller's 64-byte receive FIFO RAM: message images stored one after
// the other from the buffer start address on, wrapping, with the message
// count and the data overrun flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "virtual_board/controller_regs.h"
#include "virtual_board/frame_image.h"

namespace vboard {

class ReceiveFifo {
public:
    // Stores `image` after the messages held. False when it does not fit: the
    // message is lost and the data overrun flag is set.
    bool Store(const FrameImage& image);

    // Drops the oldest message, whose length its first bytes give in `layout`;
    // the buffer start moves past it. Nothing happens when the FIFO is empty.
    void Release(FrameLayout layout);

    // Empties the FIFO (and clears overrun); the RAM and the start address stay.
    void Clear();
    // Clear(), and the buffer start address back to 0.
    void Reset();

    // A byte of the RAM, `offset` bytes past the buffer start, wrapping.
    std::uint8_t At(std::size_t offset) const { return ram_[(start_ + offset) % canreg::kFifoSize]; }

    std::uint8_t MessageCount() const { return messageCount_; }
    std::size_t Start() const { return start_; }
    void SetStart(std::size_t start) { start_ = start % canreg::kFifoSize; }
    bool Overrun() const { return overrun_; }
    void ClearOverrun() { overrun_ = false; }

private:
    std::array<std::uint8_t, canreg::kFifoSize> ram_{};
    std::size_t start_ = 0;
    std::size_t used_ = 0;
    std::uint8_t messageCount_ = 0;
    bool overrun_ = false;
};

}  // namespace vboard
