// Console output through DOS interrupt 0x29 and the key test through BIOS
// interrupt 0x16, with a small formatter that behaves as the controller's C
// library: int is 16 bits, long 32 bits.
#include <stdarg.h>
#include <stddef.h>

#include "runtime_internal.h"

namespace {

const uint16_t kKeyCharMask = 0x00FFu;
const uint16_t kByteMask = 0x00FFu;
const size_t kMaxOutput = CON_FORMAT_BUFFER_SIZE - 1;  // room for the NUL
const unsigned kMaxDigits = 24;                        // 32 bits in octal, with room
const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";
const char kNullText[] = "(null)";

// Output into conFormatBuffer, cut at its end.
struct Sink {
    // Characters stored so far. Emit keeps it at 255 or less, so conFormatBuffer[length] always
    // has room for the closing NUL.
    size_t length;
};

// Characters past the limit are dropped without a signal and not counted, so the length FormatInto
// returns is that of the cut text, not of the full one.
void Emit(Sink &sink, char c)
{
    if (sink.length < kMaxOutput) {
        conFormatBuffer[sink.length++] = c;
    }
}

void EmitRepeat(Sink &sink, char c, int count)
{
    for (int i = 0; i < count; ++i) {
        Emit(sink, c);
    }
}

// One parsed conversion specification. FormatInto folds a negative '*' width into leftAlign and a
// positive width, and a negative '*' precision into -1, so the emitters have no further cases to
// handle.
struct Field {
    bool leftAlign;
    bool plusSign;
    bool spaceSign;
    bool alternate;
    bool zeroPad;
    int width;      // 0: none
    int precision;  // -1: none
    enum { LenDefault, LenShort, LenChar, LenLong } length;
    char conversion;
};

// Emits a formatted number: sign or prefix, precision zeros, digits, padding.
void EmitNumber(Sink &sink, const Field &field, uint32_t magnitude, bool negative, bool isSigned)
{
    unsigned base = 10;
    const char *digitSet = kLowerDigits;
    switch (field.conversion) {
    case 'o':
        base = 8;
        break;
    case 'x':
        base = 16;
        break;
    case 'X':
        base = 16;
        digitSet = kUpperDigits;
        break;
    default:
        break;
    }

    char digits[kMaxDigits];
    int digitCount = 0;
    // Precision 0 with the value 0 gives no digits.
    if (!(magnitude == 0 && field.precision == 0)) {
        uint32_t v = magnitude;
        // Digits are stored lowest first and emitted from the end. The loop body runs once even
        // for 0, so a plain zero prints as 0.
        do {
            digits[digitCount++] = digitSet[v % base];
            v /= base;
        } while (v != 0);
    }

    // Precision is a minimum digit count: 42 under %.5d has two digits and gets three zeros,
    // 00042.
    int zeros = field.precision > digitCount ? field.precision - digitCount : 0;
    // Adds a zero only if the digits would not already start with one: 8 under %#o becomes 010,
    // and 0 under %#.0o, which has no digits, still prints 0.
    if (field.conversion == 'o' && field.alternate && zeros == 0 && (digitCount == 0 || digits[digitCount - 1] != '0')) {
        zeros = 1;  // octal alternate form starts with 0
    }

    char signChar = 0;
    if (isSigned) {
        if (negative) {
            signChar = '-';
        } else if (field.plusSign) {
            signChar = '+';
        } else if (field.spaceSign) {
            signChar = ' ';
        }
    }
    const char *prefix = "";
    if (field.alternate && magnitude != 0) {
        if (field.conversion == 'x') {
            prefix = "0x";
        } else if (field.conversion == 'X') {
            prefix = "0X";
        }
    }
    int prefixLength = 0;
    while (prefix[prefixLength] != '\0') {
        ++prefixLength;
    }

    // Everything but the padding. For 42 under %+6d it is 3, leaving 3 spaces before +42; under
    // %+06d the same 3 become zeros after the sign, giving +00042.
    const int body = (signChar ? 1 : 0) + prefixLength + zeros + digitCount;
    int padding = field.width > body ? field.width - body : 0;
    // The 0 flag pads with zeros after the sign, unless a precision or '-' is given.
    if (field.zeroPad && !field.leftAlign && field.precision < 0) {
        zeros += padding;
        padding = 0;
    }
    if (!field.leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
    if (signChar) {
        Emit(sink, signChar);
    }
    for (int i = 0; i < prefixLength; ++i) {
        Emit(sink, prefix[i]);
    }
    EmitRepeat(sink, '0', zeros);
    while (digitCount > 0) {
        Emit(sink, digits[--digitCount]);
    }
    if (field.leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
}

// Pads only with spaces, so the 0 flag has no effect on %c and %s. The length comes from the
// caller, which is how %c passes a single character without a NUL.
void EmitText(Sink &sink, const Field &field, const char *text, int length)
{
    const int padding = field.width > length ? field.width - length : 0;
    if (!field.leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
    for (int i = 0; i < length; ++i) {
        Emit(sink, text[i]);
    }
    if (field.leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Moves the caller's pointer past the digits and gives 0 when there are none, so a missing width
// means none and a bare '.' means precision 0.
int ParseNumber(const char *&p)
{
    int value = 0;
    while (IsDigit(*p)) {
        value = value * 10 + (*p - '0');
        ++p;
    }
    return value;
}

// Expands the format into conFormatBuffer, taking arguments strictly in format order. The buffer
// is shared, so the text must be used before the next call overwrites it.
size_t FormatInto(const char *format, va_list args)
{
    Sink sink = {0};
    const char *p = format;
    while (*p != '\0') {
        if (*p != '%') {
            Emit(sink, *p++);
            continue;
        }
        const char *start = p++;
        Field field = {false, false, false, false, false, 0, -1, Field::LenDefault, 0};
        // Flags may come in any order and repeat. A leading 0 is taken here, so %08lx is the 0
        // flag followed by width 8.
        for (;; ++p) {
            if (*p == '-') {
                field.leftAlign = true;
            } else if (*p == '+') {
                field.plusSign = true;
            } else if (*p == ' ') {
                field.spaceSign = true;
            } else if (*p == '#') {
                field.alternate = true;
            } else if (*p == '0') {
                field.zeroPad = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            field.width = va_arg(args, int);
            if (field.width < 0) {
                field.leftAlign = true;
                field.width = -field.width;
            }
            ++p;
        } else {
            field.width = ParseNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                field.precision = va_arg(args, int);
                if (field.precision < 0) {
                    field.precision = -1;
                }
                ++p;
            } else {
                field.precision = ParseNumber(p);
            }
        }
        if (*p == 'h') {
            field.length = Field::LenShort;
            ++p;
            if (*p == 'h') {
                field.length = Field::LenChar;
                ++p;
            }
        } else if (*p == 'l') {
            field.length = Field::LenLong;
            ++p;
        }
        field.conversion = *p;
        switch (field.conversion) {
        case 'd':
        case 'i': {
            int32_t value;
            if (field.length == Field::LenLong) {
                value = va_arg(args, int32_t);
            } else if (field.length == Field::LenChar) {
                value = static_cast<int8_t>(va_arg(args, int));
            } else {
                // Cuts to 16 bits whatever the size of int on the host: 40000 under %d prints
                // -25536.
                value = static_cast<int16_t>(va_arg(args, int));
            }
            const bool negative = value < 0;
            // Negating in unsigned arithmetic avoids signed overflow for the lowest value,
            // -2147483648, whose magnitude does not fit int32_t.
            const uint32_t magnitude =
                negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
            EmitNumber(sink, field, magnitude, negative, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint32_t value;
            if (field.length == Field::LenLong) {
                value = va_arg(args, uint32_t);
            } else if (field.length == Field::LenChar) {
                value = static_cast<uint8_t>(va_arg(args, unsigned int));
            } else {
                value = static_cast<uint16_t>(va_arg(args, unsigned int));
            }
            EmitNumber(sink, field, value, false, false);
            break;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            EmitText(sink, field, &c, 1);
            break;
        }
        case 's': {
            const char *text = va_arg(args, const char *);
            if (text == nullptr) {
                text = kNullText;
            }
            int length = 0;
            while (text[length] != '\0' && (field.precision < 0 || length < field.precision)) {
                ++length;
            }
            EmitText(sink, field, text, length);
            break;
        }
        case '%':
            Emit(sink, '%');
            break;
        // Returns at once, because the ++p after the switch would step over the terminator and
        // read on.
        case '\0':
            // A lone '%' at the end: kept as written.
            for (const char *q = start; q < p; ++q) {
                Emit(sink, *q);
            }
            conFormatBuffer[sink.length] = '\0';
            return sink.length;
        // The conversion character itself is included, so %5q comes out as %5q; an argument
        // already taken for '*' stays consumed.
        default:
            // Not a conversion: kept as written.
            for (const char *q = start; q <= p; ++q) {
                Emit(sink, *q);
            }
            break;
        }
        ++p;
    }
    conFormatBuffer[sink.length] = '\0';
    return sink.length;
}

}  // namespace

extern "C" {

uint16_t conExpandLf = 0;
char conFormatBuffer[CON_FORMAT_BUFFER_SIZE];

// Tests without removing the key, so later calls report the same one until something else reads
// it.
uint16_t ConKeyReady(void)
{
    uint16_t key = 0;
    if (!HwBiosKeyStatus(&key)) {
        return 0;
    }
    // A waiting key never reads as 0.
    if ((key & kKeyCharMask) != 0) {
        return key;
    }
    // Reached when the low byte is 0. Subtracting 1 keeps the result nonzero even for the word 0,
    // which becomes 0xFFFF, but changes the code: 0x3B00 is returned as 0x3AFF.
    return static_cast<uint16_t>(key - 1);
}

void ConPutChar(uint16_t c)
{
    if (c == CON_LF && conExpandLf != 0) {
        HwDosPutChar(CON_CR);
    }
    HwDosPutChar(static_cast<uint8_t>(c & kByteMask));
}

uint16_t ConPutString(const char *s)
{
    for (; *s != '\0'; ++s) {
        // The byte as a signed char widened: only 0x0A is a line feed.
        ConPutChar(static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(*s))));
    }
    return 0;
}

// The result counts the characters in the buffer, 255 at most, without the carriage returns
// ConPutChar may add.
int16_t ConPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t length = FormatInto(format, args);
    va_end(args);
    ConPutString(conFormatBuffer);
    return static_cast<int16_t>(length);
}

}  // extern "C"
