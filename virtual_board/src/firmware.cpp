#include "virtual_board/firmware.h"

namespace vboard {

Firmware::Firmware(simcore::Scheduler& scheduler, std::uint32_t tickStart, std::uint8_t idByte)
    : scheduler_(scheduler), counter_(tickStart), idByte_(idByte)
{
    scheduler_.At(firmware::kTickPeriod, [this] { Tick(); });
}

void Firmware::Tick()
{
    if (interruptFlag_) {
        ++counter_;
    } else if (!tickWaiting_) {
        tickWaiting_ = true;
    } else {
        ++lostTicks_;
    }
    // Ticks fall on whole milliseconds of board time.
    simcore::Nanos next = (scheduler_.Now() / firmware::kTickPeriod + 1) * firmware::kTickPeriod;
    scheduler_.At(next, [this] { Tick(); });
}

void Firmware::SetInterruptFlag(bool set)
{
    interruptFlag_ = set;
    if (set && tickWaiting_) {
        tickWaiting_ = false;
        ++counter_;
    }
}

std::uint8_t Firmware::PeekByte(std::uint32_t linear) const
{
    if (linear >= firmware::kTickCounter && linear < firmware::kTickCounter + 4) {
        return static_cast<std::uint8_t>(counter_ >> (8 * (linear - firmware::kTickCounter)));
    }
    if (linear == firmware::kIdByte) {
        return idByte_;
    }
    return 0;
}

bool Firmware::KeyWaiting(std::uint16_t& keyWord) const
{
    if (keys_.empty()) {
        return false;
    }
    keyWord = keys_.front();
    return true;
}

}  // namespace vboard
