#include "virtual_board/pcb.h"

namespace vboard {

namespace {
__extension__ typedef unsigned __int128 Wide;

constexpr unsigned kNarrowBits = 64;         // a product below 2^64 divides in 64 bits
constexpr std::uint32_t kFullCount = 65536;  // a maximum count of 0 means 65536

std::uint32_t Period(std::uint16_t maxCount)
{
    return maxCount == 0 ? kFullCount : maxCount;
}
}  // namespace

std::uint32_t TimerHz(CpuProfile cpu)
{
    switch (cpu) {
    case CpuProfile::Mhz80:
        return 20'000'000;
    case CpuProfile::Mhz20:
        return 5'068'800;
    case CpuProfile::Mhz40:
        break;
    }
    return 10'000'000;
}

Pcb::Pcb(simcore::Scheduler& scheduler, CpuProfile cpu) : scheduler_(scheduler), cpu_(cpu), timerHz_(TimerHz(cpu)) {}

std::uint64_t Pcb::TickAt(Nanos t) const
{
    const Wide product = static_cast<Wide>(t) * timerHz_;
    if (product >> kNarrowBits == 0) {
        // Within the first quarter hour or so: a 64-bit division, which the
        // compiler turns into a multiplication (every timer write comes here).
        return static_cast<std::uint64_t>(product) / simcore::kNanosPerSecond;
    }
    return static_cast<std::uint64_t>(product / simcore::kNanosPerSecond);
}

Nanos Pcb::TimeOfTick(std::uint64_t tick) const
{
    Wide ns = static_cast<Wide>(tick) * simcore::kNanosPerSecond;
    return static_cast<Nanos>((ns + timerHz_ - 1) / timerHz_);
}

// Timer ticks from the count at `sinceTick` to the next maximum count: the
// count runs up to the maximum, which resets it to 0; a count above the
// maximum first runs through 0xFFFF.
std::uint64_t Pcb::TicksToWrap(const Timer& timer)
{
    std::uint32_t period = Period(timer.maxA);
    if (timer.count < period) {
        return period - timer.count;
    }
    return kFullCount - timer.count + period;
}

void Pcb::Sync(Timer& timer)
{
    std::uint64_t now = TickAt(scheduler_.Now());
    std::uint64_t elapsed = now - timer.sinceTick;
    timer.sinceTick = now;
    if (!timer.enabled || elapsed == 0) {
        return;
    }
    std::uint64_t toWrap = TicksToWrap(timer);
    if (elapsed < toWrap) {
        timer.count = static_cast<std::uint16_t>(timer.count + elapsed);
        return;
    }
    timer.maxCount = true;
    if (timer.control & pcb::kTmrCont) {
        timer.count = static_cast<std::uint16_t>((elapsed - toWrap) % Period(timer.maxA));
    } else {
        timer.enabled = false;
        timer.count = 0;
    }
}

std::optional<Nanos> Pcb::FindTimerEdge()
{
    std::optional<Nanos> next;
    for (Timer& timer : timers_) {
        // A stopped timer has no edge, and its count waits as it is: every
        // access syncs it before use.
        if (!timer.enabled) {
            continue;
        }
        Sync(timer);
        if (!timer.enabled) {
            continue;
        }
        Nanos edge = TimeOfTick(timer.sinceTick + TicksToWrap(timer));
        if (!next || edge < *next) {
            next = edge;
        }
    }
    edge_ = next;
    edgeKnown_ = true;
    return next;
}

std::uint16_t Pcb::ReadTimer(Timer& timer, std::uint16_t reg)
{
    Sync(timer);
    switch (reg) {
    case pcb::kTimerCount:
        return timer.count;
    case pcb::kTimerMaxA:
        return timer.maxA;
    case pcb::kTimerMaxB:
        return timer.maxB;
    case pcb::kTimerControl:
        return static_cast<std::uint16_t>(timer.control | (timer.enabled ? pcb::kTmrEn : 0) |
                                          (timer.maxCount ? pcb::kTmrMc : 0));
    default:
        return 0;
    }
}

void Pcb::WriteTimer(Timer& timer, std::uint16_t reg, std::uint16_t value)
{
    Sync(timer);
    edgeKnown_ = false;
    switch (reg) {
    case pcb::kTimerCount:
        timer.count = value;
        break;
    case pcb::kTimerMaxA:
        timer.maxA = value;
        break;
    case pcb::kTimerMaxB:
        timer.maxB = value;
        break;
    case pcb::kTimerControl:
        // EN changes only together with INH; every write clears MC.
        if (value & pcb::kTmrInh) {
            timer.enabled = (value & pcb::kTmrEn) != 0;
        }
        timer.control = static_cast<std::uint16_t>(value & ~(pcb::kTmrEn | pcb::kTmrInh | pcb::kTmrMc));
        timer.maxCount = false;
        break;
    default:
        break;
    }
}

// Timer 2 belongs to the firmware: its maximum count is one millisecond of
// counts, and its count is the position inside the current millisecond.
std::uint16_t Pcb::ReadTimer2(std::uint16_t reg) const
{
    switch (reg) {
    case pcb::kTimerCount: {
        // Under a millisecond times the timer clock: far inside 64 bits.
        const Nanos intoMs = scheduler_.Now() % simcore::kNanosPerMilli;
        return static_cast<std::uint16_t>(intoMs * timerHz_ / simcore::kNanosPerSecond);
    }
    case pcb::kTimerMaxA:
        return static_cast<std::uint16_t>((timerHz_ + 500) / 1000);
    case pcb::kTimerControl:
        return pcb::kTmrEn | pcb::kTmrCont;
    default:
        return 0;
    }
}

std::uint16_t Pcb::PinLevels() const
{
    std::uint16_t outputs = static_cast<std::uint16_t>(pioMode_ & ~pioDirection_);
    return static_cast<std::uint16_t>((pioData_ & outputs) | ~outputs);
}

void Pcb::PioChanged(std::uint16_t before)
{
    std::uint16_t after = PinLevels();
    if (after != before && pinListener_) {
        pinListener_(after);
    }
}

std::uint16_t Pcb::Read(std::uint16_t port)
{
    switch (port) {
    case pcb::kInService:
        return int0InService_ ? pcb::kIsrInt0 : 0;
    case pcb::kRequest:
        return (int0Latched_ || ((int0Control_ & pcb::kIntLtm) && int0Line_)) ? pcb::kIsrInt0 : 0;
    case pcb::kInt0Control:
        return int0Control_;
    case pcb::kPioMode0:
        return pioMode_;
    case pcb::kPioDirection0:
        return pioDirection_;
    case pcb::kPioData0:
        // The latch for output pins, the (pulled-up) pin level for inputs.
        return PinLevels();
    case pcb::kSysConfig:
        return sysConfig_;
    case pcb::kRelease:
        return cpu_ == CpuProfile::Mhz80 ? pcb::kRelease80MHz : pcb::kRelease40MHz;
    default:
        break;
    }
    if (port >= pcb::kTimer0 && port < pcb::kTimer0 + 8) {
        return ReadTimer(timers_[0], static_cast<std::uint16_t>(port - pcb::kTimer0));
    }
    if (port >= pcb::kTimer1 && port < pcb::kTimer1 + 8) {
        return ReadTimer(timers_[1], static_cast<std::uint16_t>(port - pcb::kTimer1));
    }
    if (port >= pcb::kTimer2 && port < pcb::kTimer2 + 8) {
        return ReadTimer2(static_cast<std::uint16_t>(port - pcb::kTimer2));
    }
    return 0;
}

void Pcb::Write(std::uint16_t port, std::uint16_t value)
{
    std::uint16_t pinsBefore = PinLevels();
    switch (port) {
    case pcb::kEoi:
        // Only INT0 is modelled, so a non-specific EOI clears its in-service mark.
        if ((value & pcb::kEoiNonSpecific) || (value & pcb::kEoiTypeMask) == pcb::kInt0Type) {
            int0InService_ = false;
            UpdateInt0Pending();
        }
        return;
    case pcb::kInt0Control:
        int0Control_ = value;
        UpdateInt0Pending();
        return;
    case pcb::kPioMode0:
        pioMode_ = value;
        PioChanged(pinsBefore);
        return;
    case pcb::kPioDirection0:
        pioDirection_ = value;
        PioChanged(pinsBefore);
        return;
    case pcb::kPioData0:
        pioData_ = value;
        PioChanged(pinsBefore);
        return;
    case pcb::kSysConfig:
        sysConfig_ = value;
        return;
    default:
        break;
    }
    if (port >= pcb::kTimer0 && port < pcb::kTimer0 + 8) {
        WriteTimer(timers_[0], static_cast<std::uint16_t>(port - pcb::kTimer0), value);
    } else if (port >= pcb::kTimer1 && port < pcb::kTimer1 + 8) {
        WriteTimer(timers_[1], static_cast<std::uint16_t>(port - pcb::kTimer1), value);
    }
    // Timer 2 is the firmware's; other registers of the block ignore writes.
}

void Pcb::SetInt0Line(bool active)
{
    // Edge-triggered (LTM 0): a rising edge latches a request, kept while masked.
    if (active && !int0Line_ && !(int0Control_ & pcb::kIntLtm)) {
        int0Latched_ = true;
    }
    int0Line_ = active;
    UpdateInt0Pending();
}

void Pcb::AcknowledgeInt0()
{
    int0InService_ = true;
    int0Latched_ = false;
    UpdateInt0Pending();
}

}  // namespace vboard
