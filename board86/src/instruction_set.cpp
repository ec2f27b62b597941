// The opcodes the 80186 lacks; see instruction_set.h.
#include "board86/instruction_set.h"

namespace board86 {

namespace {

// Tells whether the 80186 refuses an instruction: the scan skips the prefixes that processor has,
// then tests the opcode and, for FE and FF, the ModRM reg field; the result counts the bytes up to
// the deciding one, 0 for none.
constexpr uint8_t kOpTwoByte = 0x0F;
constexpr uint8_t kOpArpl = 0x63;
constexpr uint8_t kPrefixFs = 0x64, kPrefixGs = 0x65;
constexpr uint8_t kPrefixOperandSize = 0x66, kPrefixAddressSize = 0x67;
constexpr uint8_t kOpUndefinedF1 = 0xF1;
constexpr uint8_t kOpGroup4 = 0xFE, kOpGroup5 = 0xFF;
constexpr unsigned kModRmRegShift = 3, kModRmRegMask = 7;
constexpr unsigned kUndefinedGroupReg = 7;  // FE /7, FF /7

// The prefixes the 80186 has: segment overrides, lock, the repeats.
bool Is80186Prefix(uint8_t b)
{
    switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0xF0:
    case 0xF2:
    case 0xF3:
        return true;
    default:
        return false;
    }
}

// The prefixes 64 to 67 count as opcodes here, because the scan in BytesTo80186Fault stops at
// them: 26 66 gives 2.
bool Undefined(uint8_t op)
{
    return op == kOpTwoByte || op == kOpArpl || op == kPrefixFs || op == kPrefixGs || op == kPrefixOperandSize ||
           op == kPrefixAddressSize || op == kOpUndefinedF1;
}

}  // namespace

size_t BytesTo80186Fault(const uint8_t* code, size_t length)
{
    size_t at = 0;
    while (at < length && Is80186Prefix(code[at])) {
        ++at;
    }
    // Nothing but prefixes within `length`: no opcode to judge, so no refusal.
    if (at >= length) {
        return 0;
    }
    const uint8_t op = code[at];
    if (Undefined(op)) {
        return at + 1;
    }
    // The ModRM byte decides, so it is counted too: FF F8 has reg 7 and gives 2.
    if ((op == kOpGroup4 || op == kOpGroup5) && at + 1 < length &&
        ((code[at + 1] >> kModRmRegShift) & kModRmRegMask) == kUndefinedGroupReg) {
        return at + 2;
    }
    return 0;
}

}  // namespace board86
