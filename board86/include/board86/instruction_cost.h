// Processor clocks of one instruction on the 80C186, from its opcode (the
// first byte after the prefixes), whether a register or a memory operand is
// meant (ModRM), and the state that decides the taken forms (flags, CX)
// before it runs.
//
// The figures are the 80C186's published instruction timings (effective
// address calculation included, as on that processor; the instruction
// already in the prefetch queue, no wait states): register move 2, memory to
// register 9, register to memory 12, immediate to memory 12 (byte) or 13,
// ALU register 3 and memory 10, accumulator and immediate 3 (byte) or 4,
// immediate to memory 16, in 8 to 10, out 7 to 9, a conditional jump 13
// taken and 4 not, jmp 14, call 15, ret 16, push 10, pop 10, loop 16 or 6,
// enter 15 + by its level, mul 26 to 42, div 29 to 63 (where the published
// figure is a range by the operands' values, its middle, rounded up), string
// operations per element (rep: a start-up plus a cost for each
// repetition). A segment override or lock prefix costs 2. An opcode the
// 80186 lacks has no figure: the processor refuses it before it runs
// (instruction_set.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace board86 {

// The registers the taken/not-taken forms and the repeat counts depend on.
struct CostState {
    uint16_t flags = 0;
    uint16_t cx = 0;
};

struct InstructionCost {
    unsigned clocks = 0;         // the instruction as it starts
    unsigned perRepetition = 0;  // with a repeat prefix: per element moved or compared
    bool repeated = false;       // clocks + perRepetition x (count before - count after)
};

// What an instruction's bytes decide of its cost, and how the state decides
// the rest: decoded once, kept by the processor for the code at an address
// while the bytes there stay the same, evaluated at every execution.
struct DecodedCost {
    enum class Kind : uint8_t {
        Fixed,             // clocks
        Condition,         // clocks if `condition` holds in the flags, else otherClocks
        Loop,              // clocks while the count does not reach 0, else otherClocks
        LoopWhileZero,     // the same, and only with ZF set
        LoopWhileNotZero,  // the same, and only with ZF clear
        CountZero,         // clocks if the count is 0, else otherClocks
        ShiftByCl,         // clocks plus CL's five low bits
        Repeated,          // clocks to start, perRepetition per element
    };
    Kind kind = Kind::Fixed;
    uint8_t condition = 0;  // Jcc's condition code
    uint16_t clocks = 0;
    uint16_t otherClocks = 0;
    uint16_t perRepetition = 0;
};

// `code` holds the instruction's bytes from its first prefix (at least 16
// bytes, as far as memory reaches); nothing past those 16 is read.
DecodedCost DecodeCost(const uint8_t* code, size_t length);
InstructionCost EvaluateCost(const DecodedCost& decoded, const CostState& state);

inline InstructionCost CostOf(const uint8_t* code, size_t length, const CostState& state)
{
    return EvaluateCost(DecodeCost(code, length), state);
}

// Clocks of taking an external interrupt (the acknowledge cycle and the
// entry through the vector table), as the published figure for INT n.
constexpr unsigned kInterruptEntryClocks = 47;

// The firmware's console and key services run no emulated code; they cost,
// on top of the int instruction, what the firmware's handler would take in
// the figures above.
// int 0x29 (AL to the console port, whose transmitter the board always finds
// ready): sti 2, push dx 10, push ax 10, mov ah,al 2, mov dx,imm 4,
// in al,dx 8, test al,imm8 3, jz not taken 4, mov al,ah 2, mov dx,imm 4,
// out dx,al 7, pop ax 10, pop dx 10, iret 28.
constexpr unsigned kConsoleServiceClocks = 104;
// int 0x16 function 0x11 (the first key of the firmware's buffer): sti 2,
// cmp ah,imm 3, jne not taken 4, push ds 9, push bx 10, mov bx,imm 4,
// mov ds,bx 2, mov bx,[head] 9, cmp bx,[tail] 10, je 13 taken (no key) or
// 4 not taken and mov ax,[bx] 9 (a key), pop bx 10, pop ds 8, retf 2 25.
constexpr unsigned kKeyStatusNoKeyClocks = 109;
constexpr unsigned kKeyStatusKeyClocks = 109;

}  // namespace board86
