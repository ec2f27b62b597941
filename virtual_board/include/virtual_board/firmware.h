// The controller's firmware as the program sees it: the millisecond counter
// advanced by its tick interrupt, the module identification byte in ROM, and
// the keyboard buffer.
#pragma once

#include <cstdint>
#include <deque>

#include "sim_core/scheduler.h"

namespace vboard {

namespace firmware {
// Linear addresses of the firmware's memory.
constexpr std::uint32_t kTickCounter = 0x0040 * 16 + 0x006C;  // 32-bit, low word first
constexpr std::uint32_t kIdByte = 0xF000 * 16 + 0x0015;
constexpr simcore::Nanos kTickPeriod = simcore::kNanosPerMilli;
}  // namespace firmware

class Firmware {
public:
    Firmware(simcore::Scheduler& scheduler, std::uint32_t tickStart, std::uint8_t idByte);

    // The tick interrupt: runs every millisecond; while the processor's
    // interrupt flag is clear at most one tick waits and later ones are lost.
    void SetInterruptFlag(bool set);
    std::uint32_t Counter() const { return counter_; }
    std::uint64_t LostTicks() const { return lostTicks_; }

    std::uint8_t PeekByte(std::uint32_t linear) const;

    void PressKey(std::uint16_t keyWord) { keys_.push_back(keyWord); }
    // BIOS keyboard status: the first waiting key, left in the buffer.
    bool KeyWaiting(std::uint16_t& keyWord) const;

private:
    void Tick();

    simcore::Scheduler& scheduler_;
    std::uint32_t counter_;
    std::uint8_t idByte_;
    bool interruptFlag_ = true;
    bool tickWaiting_ = false;
    std::uint64_t lostTicks_ = 0;
    std::deque<std::uint16_t> keys_;
};

}  // namespace vboard
