// The controller's firmware as the program sees it: the millisecond counter
// advanced by its tick interrupt, the module identification byte in ROM, and
// the keyboard buffer.
//
// The tick takes no event on the scheduler: its effects follow from board
// time and are applied when the counter is looked at or the interrupt flag
// changes (the only moments they can be seen or depend on), with exactly the
// results of a tick run every millisecond.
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
    void SetInterruptFlag(bool set)
    {
        Settle();
        SetInterruptFlagSettled(set);
    }
    // Whether the ticks stand settled at board time `t`: no tick falls due
    // through it, so that SetInterruptFlagSettled serves at `t`.
    bool SettledAt(simcore::Nanos t) const { return t < nextDue_; }
    // SetInterruptFlag with the ticks settled through now (SettledAt).
    void SetInterruptFlagSettled(bool set)
    {
        interruptFlag_ = set;
        if (set && tickWaiting_) {
            tickWaiting_ = false;
            ++counter_;
        }
    }
    std::uint32_t Counter() const
    {
        Settle();
        return counter_;
    }
    std::uint64_t LostTicks() const
    {
        Settle();
        return lostTicks_;
    }
    // A tick came while the interrupt flag was clear and is taken when it is set.
    bool TickWaiting() const
    {
        Settle();
        return tickWaiting_;
    }
    // Board time of the next tick.
    simcore::Nanos NextTick() const { return (scheduler_.Now() / firmware::kTickPeriod + 1) * firmware::kTickPeriod; }

    std::uint8_t PeekByte(std::uint32_t linear) const;
    // Two bytes, low first (the counter's halves are read so).
    std::uint16_t PeekWord(std::uint32_t linear, std::uint32_t next) const
    {
        if (CounterHalf(linear)) {
            Settle();
            return SettledCounterHalf(linear);
        }
        return static_cast<std::uint16_t>(PeekByte(linear) | PeekByte(next) << 8);
    }
    // Whether a word at `linear` is one half of the counter, low or high.
    static bool CounterHalf(std::uint32_t linear)
    {
        return linear == firmware::kTickCounter || linear == firmware::kTickCounter + 2;
    }
    // PeekWord of a CounterHalf with the ticks settled through now (SettledAt).
    std::uint16_t SettledCounterHalf(std::uint32_t linear) const
    {
        return static_cast<std::uint16_t>(counter_ >> (8 * (linear - firmware::kTickCounter)));
    }

    void PressKey(std::uint16_t keyWord) { keys_.push_back(keyWord); }
    // BIOS keyboard status: the first waiting key, left in the buffer.
    bool KeyWaiting(std::uint16_t& keyWord) const
    {
        if (keys_.empty()) {
            return false;
        }
        keyWord = keys_.front();
        return true;
    }

private:
    // Applies the ticks that have fallen due up to the board's time.
    void Settle() const
    {
        if (scheduler_.Now() >= nextDue_) {
            SettleDue();
        }
    }
    void SettleDue() const;

    simcore::Scheduler& scheduler_;
    std::uint8_t idByte_;
    bool interruptFlag_ = true;
    // The tick state, as of tick number settledTicks_ (tick n at n ms).
    mutable std::uint64_t settledTicks_ = 0;
    mutable simcore::Nanos nextDue_ = 0;  // time of tick settledTicks_ + 1
    mutable std::uint32_t counter_;
    mutable bool tickWaiting_ = false;
    mutable std::uint64_t lostTicks_ = 0;
    std::deque<std::uint16_t> keys_;
};

}  // namespace vboard
