// The processor's peripheral control block (ports 0xFF00 to 0xFFFF, 16-bit):
// INT0 of the interrupt controller, timers 0, 1 and 2, PIO port 0, and the
// system configuration and processor release registers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim_core/scheduler.h"
#include "virtual_board/cpu_profile.h"

namespace vboard {

using simcore::Nanos;

namespace pcb {
constexpr std::uint16_t kBase = 0xFF00;
constexpr std::uint16_t kEoi = 0xFF22;
constexpr std::uint16_t kPriorityMask = 0xFF2A;
constexpr std::uint16_t kInService = 0xFF2C;
constexpr std::uint16_t kRequest = 0xFF2E;
constexpr std::uint16_t kInt0Control = 0xFF38;
constexpr std::uint16_t kTimer0 = 0xFF50;
constexpr std::uint16_t kTimer1 = 0xFF58;
constexpr std::uint16_t kTimer2 = 0xFF60;
constexpr std::uint16_t kTimerCount = 0;  // offsets inside a timer's register group
constexpr std::uint16_t kTimerMaxA = 2;
constexpr std::uint16_t kTimerMaxB = 4;
constexpr std::uint16_t kTimerControl = 6;
constexpr std::uint16_t kPioMode0 = 0xFF70;
constexpr std::uint16_t kPioDirection0 = 0xFF72;
constexpr std::uint16_t kPioData0 = 0xFF74;
constexpr std::uint16_t kSysConfig = 0xFFF0;
constexpr std::uint16_t kRelease = 0xFFF4;

// End-of-interrupt register.
constexpr std::uint16_t kEoiNonSpecific = 0x8000;
constexpr std::uint16_t kEoiTypeMask = 0x001F;
// Interrupt control registers.
constexpr std::uint16_t kIntPriorityMask = 0x0007;
constexpr std::uint16_t kIntMsk = 0x0008;
constexpr std::uint16_t kIntLtm = 0x0010;  // level-triggered mode
constexpr std::uint16_t kInt0ControlAtReset = kIntMsk | kIntPriorityMask;
// Interrupt type of INT0.
constexpr std::uint16_t kInt0Type = 12;
// In-service and request registers: the INT0 bit.
constexpr std::uint16_t kIsrInt0 = 0x0010;
// Timer mode/control register.
constexpr std::uint16_t kTmrEn = 0x8000;
constexpr std::uint16_t kTmrInh = 0x4000;
constexpr std::uint16_t kTmrMc = 0x0020;
constexpr std::uint16_t kTmrCont = 0x0001;
// Processor release register value of the 80 MHz profile.
constexpr std::uint16_t kRelease80MHz = 0x85D9;
constexpr std::uint16_t kRelease40MHz = 0x0000;
// PIO pins wired on the board.
constexpr int kPinCanReset = 9;
constexpr int kPinLed1 = 4;
constexpr int kPinLed2 = 14;
constexpr int kPinLed3 = 1;
}  // namespace pcb

// Timer clock (a quarter of the processor clock), in Hz.
std::uint32_t TimerHz(CpuProfile cpu);

class Pcb {
public:
    Pcb(simcore::Scheduler& scheduler, CpuProfile cpu);

    std::uint16_t Read(std::uint16_t port);
    void Write(std::uint16_t port, std::uint16_t value);

    // INT0 input, driven by the CAN controller's interrupt output.
    void SetInt0Line(bool active);
    // A request that the processor would take now if its interrupt flag is set.
    // Kept up to date where its inputs change: every dispatch point asks.
    bool Int0Pending() const { return int0Pending_; }
    // The processor takes the interrupt: INT0 in service, an edge request consumed.
    void AcknowledgeInt0();
    bool Int0InService() const { return int0InService_; }
    std::uint16_t Int0Control() const { return int0Control_; }

    // Pin levels of PIO port 0: outputs drive their latch, inputs are pulled high.
    std::uint16_t PinLevels() const;
    bool PinLevel(int pin) const { return (PinLevels() >> pin) & 1u; }
    void SetPinListener(std::function<void(std::uint16_t levels)> listener) { pinListener_ = std::move(listener); }

    // The next moment a running timer 0 or 1 reaches its maximum count.
    std::optional<Nanos> NextTimerEdge()
    {
        if (edgeKnown_ && (!edge_ || scheduler_.Now() < *edge_)) {
            return edge_;  // asked at every skip and passed event: the last answer, while it holds
        }
        return FindTimerEdge();
    }

private:
    struct Timer {
        std::uint16_t control = 0;  // without EN and MC
        bool enabled = false;
        bool maxCount = false;  // MC
        std::uint16_t maxA = 0;
        std::uint16_t maxB = 0;
        std::uint16_t count = 0;  // at `since`
        std::uint64_t sinceTick = 0;
    };
    std::uint64_t TickAt(Nanos t) const;
    Nanos TimeOfTick(std::uint64_t tick) const;
    void Sync(Timer& timer);
    static std::uint64_t TicksToWrap(const Timer& timer);
    std::uint16_t ReadTimer(Timer& timer, std::uint16_t reg);
    void WriteTimer(Timer& timer, std::uint16_t reg, std::uint16_t value);
    std::uint16_t ReadTimer2(std::uint16_t reg) const;
    void PioChanged(std::uint16_t before);

    simcore::Scheduler& scheduler_;
    CpuProfile cpu_;
    std::uint32_t timerHz_;
    Timer timers_[2];
    // The last answer of NextTimerEdge: it holds until a timer is written or
    // board time reaches the edge.
    std::optional<Nanos> edge_;
    bool edgeKnown_ = false;
    std::optional<Nanos> FindTimerEdge();
    std::uint16_t int0Control_ = pcb::kInt0ControlAtReset;
    bool int0Line_ = false;
    bool int0Latched_ = false;
    bool int0InService_ = false;
    bool int0Pending_ = false;  // Int0Pending(), from the four above
    void UpdateInt0Pending()
    {
        int0Pending_ = !(int0Control_ & pcb::kIntMsk) && !int0InService_ &&
                       ((int0Control_ & pcb::kIntLtm) ? int0Line_ : int0Latched_);
    }
    std::uint16_t pioMode_ = 0;
    std::uint16_t pioDirection_ = 0;
    std::uint16_t pioData_ = 0xFFFF;  // the latch comes up high: outputs start dark and released
    std::uint16_t sysConfig_ = 0;
    std::function<void(std::uint16_t)> pinListener_;
};

}  // namespace vboard
