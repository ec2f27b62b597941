// The instructions the emulated processor executes: the controller's 80186
// has the 8086's set and the 80186's additions (pusha, popa, push and imul
// with an immediate, shifts by a count, ins, outs, enter, leave, bound), and
// raises its invalid-opcode exception (interrupt 6) for the opcodes it lacks:
// 0F (every two-byte opcode of later processors), 63, the FS and GS segment
// prefixes 64 and 65, the operand- and address-size prefixes 66 and 67, F1,
// and FE and FF with 7 in the ModRM byte's reg field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board86 {

// The interrupt type of the 80186's invalid-opcode exception.
constexpr uint8_t kInvalidOpcodeType = 6;

// For the instruction whose bytes start at `code` (`length` of them
// available): 0 if the 80186 executes it, else the count of its bytes up to
// and including the first one the 80186 does not have (its prefixes, the
// opcode, and for FE and FF the ModRM byte).
size_t BytesTo80186Fault(const uint8_t* code, size_t length);

}  // namespace board86
