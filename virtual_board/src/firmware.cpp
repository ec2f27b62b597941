#include "virtual_board/firmware.h"

namespace vboard {

Firmware::Firmware(simcore::Scheduler& scheduler, std::uint32_t tickStart, std::uint8_t idByte)
    : scheduler_(scheduler),
      idByte_(idByte),
      settledTicks_(scheduler.Now() / firmware::kTickPeriod),
      nextDue_((settledTicks_ + 1) * firmware::kTickPeriod),
      counter_(tickStart)
{
}

// Ticks fall on whole milliseconds of board time. The interrupt flag has not
// changed since the last settling, so every tick since then met the same
// flag: with it set each one counts; with it clear the first waits (if none
// does yet) and the others are lost.
void Firmware::SettleDue() const
{
    const simcore::Nanos now = scheduler_.Now();
    const std::uint64_t due = now / firmware::kTickPeriod;
    std::uint64_t ticks = due - settledTicks_;
    settledTicks_ = due;
    nextDue_ = (due + 1) * firmware::kTickPeriod;
    if (interruptFlag_) {
        counter_ += static_cast<std::uint32_t>(ticks);
        return;
    }
    if (!tickWaiting_) {
        tickWaiting_ = true;
        --ticks;
    }
    lostTicks_ += ticks;
}

std::uint8_t Firmware::PeekByte(std::uint32_t linear) const
{
    if (linear >= firmware::kTickCounter && linear < firmware::kTickCounter + 4) {
        Settle();
        return static_cast<std::uint8_t>(counter_ >> (8 * (linear - firmware::kTickCounter)));
    }
    if (linear == firmware::kIdByte) {
        return idByte_;
    }
    return 0;
}

}  // namespace vboard
