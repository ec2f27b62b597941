#include "processor.h"

#include <stdexcept>

namespace vboard {

namespace {

constexpr unsigned kWordBits = 16;
constexpr std::uint32_t kWordMask = 0xFFFF;
// The firmware's own handler in its ROM, which only returns: every vector
// holds it at the start.
constexpr std::uint32_t kRomSegment = 0xF000;
constexpr std::uint32_t kFirmwareReturnOffset = 0xFF53;
// The segment of the program's handlers' vectors (the host's code has no
// segments: the offset numbers the handler).
constexpr std::uint32_t kHandlerSegment = 0x1000;
constexpr std::size_t kMaxHandlers = kWordMask + 1;

}  // namespace

Processor::Processor(Pcb& pcb, Firmware& firmware) : pcb_(pcb), firmware_(firmware)
{
    vectors_.fill(kRomSegment << kWordBits | kFirmwareReturnOffset);
}

HwVector Processor::HandlerVector(HwHandler handler)
{
    std::size_t index = 0;
    while (index < handlers_.size() && handlers_[index] != handler) {
        ++index;
    }
    if (index == handlers_.size()) {
        if (handlers_.size() == kMaxHandlers) {
            throw std::length_error("more interrupt handlers than one segment can number");
        }
        handlers_.push_back(handler);
    }
    return kHandlerSegment << kWordBits | static_cast<std::uint32_t>(index);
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
        // A vector of the program's handlers calls its handler; any other
        // is the firmware's, which only returns.
        const HwVector vector = vectors_[HW_INT0_TYPE];
        const std::uint32_t offset = vector & kWordMask;
        if (vector >> kWordBits == kHandlerSegment && offset < handlers_.size()) {
            handlers_[offset]();
        }
        SetInterruptFlag(true);
        inDispatch_ = false;
    }
}

}  // namespace vboard
