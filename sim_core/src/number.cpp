/*
 * Turns text into an unsigned 64-bit number in one pass over its digits, after settling the base
 * from the form and an optional 0x prefix. Malformed text and out-of-range values fail with
 * different messages, and a malformed character takes precedence over a value that is too large.
 */
#include "sim_core/number.h"

#include <string>

namespace simcore {

namespace {

int DigitValue(char c, unsigned base)
{
    const int value = HexDigitValue(c);
    // The cast turns -1 into the largest unsigned value, so one comparison rejects both non-digits
    // and digits too big for the base, such as F (15) in base 10.
    return static_cast<unsigned>(value) < base ? value : -1;
}

std::string Expected(NumberForm form)
{
    switch (form) {
    case NumberForm::Decimal:
        return "expected decimal digits";
    case NumberForm::Hex:
        return "expected hexadecimal digits";
    case NumberForm::DecimalOrHex:
        break;
    }
    return "expected decimal digits, or 0x and hexadecimal digits";
}

}  // namespace

Parsed<std::uint64_t> ParseNumber(std::string_view text, NumberForm form, std::uint64_t low, std::uint64_t high)
{
    using Result = Parsed<std::uint64_t>;
    unsigned base = form == NumberForm::Hex ? 16 : 10;
    std::string_view digits = text;
    // Only DecimalOrHex accepts the prefix; in the Hex form the x of 0x1F is a bad character. A
    // bare 0x leaves no digits and fails just below.
    if (form == NumberForm::DecimalOrHex && digits.size() >= 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) {
        return Result::Fail(Expected(form));
    }
    std::uint64_t value = 0;
    bool tooLarge = false;
    for (char c : digits) {
        const int digit = DigitValue(c, base);
        if (digit < 0) {
            return Result::Fail(Expected(form));
        }
        // Overflow checked without a division per digit (a replayed log parses two numbers a line).
        std::uint64_t next = 0;
        if (tooLarge || __builtin_mul_overflow(value, base, &next) ||
            __builtin_add_overflow(next, static_cast<unsigned>(digit), &next)) {
            tooLarge = true;  // keep going: a bad character later is the better message
        } else {
            value = next;
        }
    }
    // Both bounds are inclusive: with low 1 and high 8, the text 8 passes and 9 fails.
    if (tooLarge || value < low || value > high) {
        return Result::Fail("expected a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return Result::Ok(value);
}

}  // namespace simcore
