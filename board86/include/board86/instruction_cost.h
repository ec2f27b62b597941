// Processor clocks of one instruction on the 80C186, from its opcode (the
// first byte after the prefixes, the 0F second byte for the 386 forms GCC's
// 16-bit code uses), whether a register or a memory operand is meant (ModRM),
// and the state that decides the taken forms (flags, CX) before it runs.
//
// The figures are the 80C186's published instruction timings (effective
// address calculation included, as on that processor, wait states none):
// register move 2, memory move 12, ALU register 3 and memory 10, immediate to
// memory 16, in 8 to 10, out 7 to 9, a conditional jump 13 taken and 4 not,
// jmp 14, call 15, ret 16, push 10, pop 10, loop 16 or 6, mul 26 to 42, div
// 29 to 63, string operations per element (rep: a start-up plus a cost for
// each repetition). A 386 form the 80C186 lacks (movzx, setcc, the near
// conditional jump, imul reg,r/m) costs what its 80C186 counterpart costs.
// Prefixes: a segment override or lock costs 2; the operand- and
// address-size prefixes cost nothing (they come from GCC's 32-bit int; a
// 16-bit compiler emits the same operations without them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace board86 {

// The registers the taken/not-taken forms and the repeat counts depend on.
struct CostState {
    uint16_t flags = 0;
    uint32_t ecx = 0;
};

struct InstructionCost {
    unsigned clocks = 0;         // the instruction as it starts
    unsigned perRepetition = 0;  // with a repeat prefix: per element moved or compared
    bool repeated = false;       // clocks + perRepetition x (count before - count after)
    bool wideCount = false;      // the repeat count is ECX (address-size prefix), not CX
};

// `code` holds the instruction's bytes from its first prefix (at least 16
// bytes, as far as memory reaches).
InstructionCost CostOf(const uint8_t* code, size_t length, const CostState& state);

// Clocks of taking an external interrupt (the acknowledge cycle and the
// entry through the vector table), as the published figure for INT n.
constexpr unsigned kInterruptEntryClocks = 47;

}  // namespace board86
