// The processor's side of the board: its interrupt flag, its vector table and
// the dispatch points at which INT0 is taken.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "hw_services.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"

namespace vboard {

class Processor {
public:
    Processor(Pcb& pcb, Firmware& firmware);

    bool InterruptFlag() const { return interruptFlag_; }
    // The flag as the program sets it; the firmware follows it.
    void SetInterruptFlag(bool set)
    {
        interruptFlag_ = set;
        firmware_.SetInterruptFlag(set);
    }
    // The same with the firmware's ticks settled through now (Firmware::SettledAt).
    void SetInterruptFlagSettled(bool set)
    {
        interruptFlag_ = set;
        firmware_.SetInterruptFlagSettled(set);
    }

    HwVector Vector(std::uint8_t type) const { return vectors_[type]; }
    void SetVector(std::uint8_t type, HwVector vector) { vectors_[type] = vector; }
    // The vector through which a handler of the program is called: a far
    // address in a segment of its own whose offset numbers the handler.
    HwVector HandlerVector(HwHandler handler);

    // Called at every dispatch point before the dispatch test.
    void SetBoundaryHook(std::function<void()> hook)
    {
        boundaryHook_ = std::move(hook);
        hasHook_ = static_cast<bool>(boundaryHook_);
    }
    bool HasBoundaryHook() const { return hasHook_; }
    // Called each time an interrupt is taken, before its handler runs.
    void SetDispatchListener(std::function<void()> listener) { dispatchListener_ = std::move(listener); }

    // The end of a service call: a dispatch point when interrupts are
    // enabled. Without a hook and with nothing pending it has nothing to do.
    void EndCall()
    {
        if (DispatchDue()) {
            DispatchPoint();
        }
    }
    // Whether EndCall would make a dispatch point of the end of a call now.
    bool DispatchDue() const { return interruptFlag_ && (hasHook_ || pcb_.Int0Pending()); }
    // An instruction boundary with interrupts enabled: INT0 is taken here.
    void DispatchPoint();

private:
    Pcb& pcb_;
    Firmware& firmware_;
    bool interruptFlag_ = true;
    bool inDispatch_ = false;
    bool hasHook_ = false;  // boundaryHook_ is set
    std::array<HwVector, 256> vectors_{};
    std::vector<HwHandler> handlers_;  // by the offset of their vectors
    std::function<void()> boundaryHook_;
    std::function<void()> dispatchListener_;
};

}  // namespace vboard
