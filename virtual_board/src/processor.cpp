#include "processor.h"

namespace vboard {

namespace {

// The firmware's own handler of INT0: it only returns.
void FirmwareInt0Handler() {}

}  // namespace

Processor::Processor(Pcb& pcb, Firmware& firmware) : pcb_(pcb), firmware_(firmware)
{
    vectors_[HW_INT0_TYPE] = FirmwareInt0Handler;
}

void Processor::DispatchPoint()
{
    if (inDispatch_) {
        return;
    }
    if (hasHook_) {
        boundaryHook_();
    }
    while (interruptFlag_ && pcb_.Int0Pending()) {
        // As the processor does: flags saved, IF cleared, INT0 in service,
        // the handler of vector 12 called, the flags restored by IRET.
        inDispatch_ = true;
        SetInterruptFlag(false);
        pcb_.AcknowledgeInt0();
        if (dispatchListener_) {
            dispatchListener_();
        }
        if (HwVector handler = vectors_[HW_INT0_TYPE]) {
            handler();
        }
        SetInterruptFlag(true);
        inDispatch_ = false;
    }
}

}  // namespace vboard
