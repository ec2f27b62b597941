// The emulated processor's view of the instruction about to run: its
// decoding, kept per address, its cost in clocks, and the 80186's refusal of
// an opcode it lacks; see cpu86.h.
#include <x86emu.h>

#include <cstdio>
#include <cstring>

#include "board86/cpu86.h"

namespace board86 {

namespace {

// Opcodes that decide the interrupt shadow and the halt state.
constexpr uint8_t kOpSti = 0xFB;
constexpr uint8_t kOpPopSs = 0x17;
constexpr uint8_t kOpMovToSeg = 0x8E;
constexpr uint8_t kOpHlt = 0xF4;
constexpr uint8_t kModRmRegShift = 3;
constexpr uint8_t kModRmRegMask = 7;
constexpr uint8_t kSegRegSs = 2;
constexpr unsigned kMaxPrefixes = 4;
constexpr size_t kLongestInstruction = 16;

bool IsPrefix(uint8_t byte)
{
    switch (byte) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:  // segment overrides
    case 0x64:
    case 0x65:  // FS, GS
    case 0x66:
    case 0x67:  // operand and address size
    case 0xF0:
    case 0xF2:
    case 0xF3:  // lock, repeat
        return true;
    default:
        return false;
    }
}

}  // namespace

// The bytes of code from `linear`, at least kLongestInstruction of them
// (copied into `copy` where the top of memory wraps to 0).
const uint8_t* Cpu86::CodeAt(uint32_t linear, uint8_t* copy) const
{
    if (linear + kLongestInstruction <= kMemoryBytes) {
        return memory_.data() + linear;
    }
    for (size_t i = 0; i < kLongestInstruction; ++i) {
        copy[i] = ReadByte(linear + uint32_t(i));
    }
    return copy;
}

const Cpu86::Decoded& Cpu86::DecodeAt(uint32_t linear)
{
    uint8_t copy[kLongestInstruction];
    const uint8_t* code = CodeAt(linear, copy);
    uint64_t bytes[2];
    static_assert(sizeof bytes == kLongestInstruction, "the slot keeps the bytes the decoding reads");
    std::memcpy(bytes, code, sizeof bytes);
    Decoded& slot = decoded_[linear % kDecodedSlots];
    if (slot.linear == linear && slot.bytes[0] == bytes[0] && slot.bytes[1] == bytes[1]) {
        return slot;
    }
    slot.linear = linear;
    slot.bytes[0] = bytes[0];
    slot.bytes[1] = bytes[1];
    slot.cost = DecodeCost(code, kLongestInstruction);
    slot.refused80186 = uint8_t(BytesTo80186Fault(code, kLongestInstruction));
    unsigned at = 0;
    while (at < kMaxPrefixes && IsPrefix(code[at])) {
        ++at;
    }
    const uint8_t op = code[at];
    const bool movToSs = op == kOpMovToSeg && ((code[at + 1] >> kModRmRegShift) & kModRmRegMask) == kSegRegSs;
    slot.shadow = op == kOpSti || op == kOpPopSs || movToSs;
    slot.halt = op == kOpHlt;
    return slot;
}

// The instruction about to run. The 80186 refuses an opcode it lacks before
// it runs: interrupt 6, whose frame points at the instruction (its prefixes
// included), and the handler's first instruction is the one to run. None:
// the run stopped with a fault, as the firmware's handler is still in the
// vector (it would return to the same instruction for ever) or the
// program's handler starts with such an opcode itself.
const Cpu86::Decoded* Cpu86::Refuse80186Faults(bool& interruptTaken)
{
    constexpr size_t kShownAfter = 2;  // bytes shown after the one refused
    for (unsigned tries = 0;; ++tries) {
        auto& x = emu_->x86;
        const Decoded& decoded = DecodeAt(x.R_CS_BASE + x.R_IP);
        const size_t refused = decoded.refused80186;
        if (refused == 0) {
            return &decoded;
        }
        if (tries == 0 && !HandlerIsFirmwares(kInvalidOpcodeType)) {
            Deliver(kInvalidOpcodeType);
            interruptTaken = true;
            continue;
        }
        char text[128];
        int n =
            std::snprintf(text, sizeof text, "processor exception %u at %04X:%04X, an opcode the 80186 does not have:",
                          unsigned(kInvalidOpcodeType), unsigned(x.R_CS), unsigned(x.R_IP));
        for (size_t i = 0; i < refused + kShownAfter && n > 0 && size_t(n) + 4 < sizeof text; ++i) {
            n += std::snprintf(text + n, sizeof text - size_t(n), " %02X",
                               unsigned(ReadByte(x.R_CS_BASE + x.R_IP + uint32_t(i))));
        }
        faultText_ = text;
        Stop(StopReason::Fault);
        return nullptr;
    }
}

uint32_t Cpu86::RepeatCount() const
{
    return emu_->x86.R_CX;
}

// The clocks of the instruction started at the previous boundary, now that its
// repetitions are known.
void Cpu86::FinishCost()
{
    if (!pendingValid_) {
        return;
    }
    pendingValid_ = false;
    unsigned clocks = entryClocks_ + pending_.clocks + serviceClocks_;
    serviceClocks_ = 0;
    if (pending_.repeated) {
        clocks += pending_.perRepetition * (countBefore_ - RepeatCount());
    }
    lastClocks_ = clocks;
}

void Cpu86::NoteInstruction(const Decoded& decoded, bool interruptTaken)
{
    auto& x = emu_->x86;
    if (decoded.cost.kind == DecodedCost::Kind::Fixed) {  // most instructions: nothing to evaluate
        pending_ = InstructionCost{};
        pending_.clocks = decoded.cost.clocks;
    } else {
        pending_ = EvaluateCost(decoded.cost, CostState{uint16_t(x.R_FLG), uint16_t(x.R_CX)});
    }
    countBefore_ = RepeatCount();
    entryClocks_ = interruptTaken ? kInterruptEntryClocks : 0;
    pendingValid_ = true;
    shadowNext_ = decoded.shadow;
    lastWasHlt_ = decoded.halt;
}

}  // namespace board86
