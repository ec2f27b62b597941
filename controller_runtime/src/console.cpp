/* Console output through DOS interrupt 0x29 and the key test through BIOS
 * interrupt 0x16, with a small formatter that behaves as the controller's C
 * library: int is 16 bits, long 32 bits. */
#include <stdarg.h>
#include <stddef.h>

#include "runtime_internal.h"

#define KEY_CHAR_MASK 0x00FFu
#define BYTE_MASK     0x00FFu
#define MAX_OUTPUT    (CON_FORMAT_BUFFER_SIZE - 1u) /* room for the NUL */
#define MAX_DIGITS    24                            /* 32 bits in octal, with room */
#define NO_PRECISION  (-1)
#define WORD_MAX      0xFFFFu
#define DECIMAL_BASE  10u
#define HEX_BITS      4 /* a hexadecimal digit's bits */
#define HEX_MASK      0x000Fu
#define OCTAL_BITS    3 /* an octal digit's bits */
#define OCTAL_MASK    0x0007u

/* What a conversion prints: no number, a signed or an unsigned one. */
#define NUMBER_NONE     0
#define NUMBER_SIGNED   1
#define NUMBER_UNSIGNED 2

/* Length modifiers. */
#define LEN_DEFAULT 0
#define LEN_SHORT   1
#define LEN_CHAR    2
#define LEN_LONG    3

static const char lowerDigits[] = "0123456789abcdef";
static const char upperDigits[] = "0123456789ABCDEF";
static const char nullText[] = "(null)";

/* Output into SysState.conFormatBuffer, cut at its end. */
typedef struct Sink {
    char* next; /* where the next character goes */
    char* end;  /* the place of the NUL when the text is cut */
} Sink;

/* One conversion of the format: flags, width, precision, length and kind.
 * A plain conversion has no flag, width or precision, and only its
 * precision, length and kind are set. */
typedef struct Field {
    int plain;
    int leftAlign;
    int plusSign;
    int spaceSign;
    int alternate;
    int zeroPad;
    int width;     /* 0: none */
    int precision; /* NO_PRECISION: none */
    int length;    /* LEN_... */
    char conversion;
} Field;

static void Emit(Sink* sink, char c)
{
    if (sink->next != sink->end) {
        *sink->next = c;
        ++sink->next;
    }
}

/* The length characters at text, as far as there is room. */
static void EmitRun(Sink* sink, const char* text, int length)
{
    char* out = sink->next;
    int room = (int)(sink->end - out);
    if (length > room) {
        length = room;
    }
    while (length > 0) {
        *out = *text;
        ++out;
        ++text;
        --length;
    }
    sink->next = out;
}

static void EmitRepeat(Sink* sink, char c, int count)
{
    int i;
    for (i = 0; i < count; ++i) {
        Emit(sink, c);
    }
}

/* Writes the digits of magnitude in the base of the conversion backwards,
 * ending before end; returns where they begin. The digits above 16 bits take
 * 32-bit arithmetic, the rest 16-bit (one instruction each on the controller);
 * the bases 16 and 8 take shifts instead of divisions. */
static char* WriteDigits(char* end, uint32_t magnitude, char conversion)
{
    char* d = end;
    const char* digitSet = conversion == 'X' ? upperDigits : lowerDigits;
    uint32_t v = magnitude;
    uint16_t low;

    if (conversion == 'x' || conversion == 'X') {
        while (v > WORD_MAX) {
            --d;
            *d = digitSet[(uint16_t)v & HEX_MASK];
            v >>= HEX_BITS;
        }
        low = (uint16_t)v;
        do {
            --d;
            *d = digitSet[low & HEX_MASK];
            low = (uint16_t)(low >> HEX_BITS);
        } while (low != 0);
    } else if (conversion == 'o') {
        while (v > WORD_MAX) {
            --d;
            *d = digitSet[(uint16_t)v & OCTAL_MASK];
            v >>= OCTAL_BITS;
        }
        low = (uint16_t)v;
        do {
            --d;
            *d = digitSet[low & OCTAL_MASK];
            low = (uint16_t)(low >> OCTAL_BITS);
        } while (low != 0);
    } else {
        while (v > WORD_MAX) {
            --d;
            *d = digitSet[(uint16_t)(v % DECIMAL_BASE)];
            v /= DECIMAL_BASE;
        }
        low = (uint16_t)v;
        do {
            --d;
            *d = digitSet[low % DECIMAL_BASE];
            low = (uint16_t)(low / DECIMAL_BASE);
        } while (low != 0);
    }
    return d;
}

/* A plain conversion's number at out, as far as end: its sign and digits.
 * Returns the place after it. */
static char* EmitPlainNumber(char* out, const char* end, uint32_t magnitude, int negative, char conversion)
{
    char digitBuffer[MAX_DIGITS];
    char* digitsEnd = digitBuffer + MAX_DIGITS;
    const char* digits = WriteDigits(digitsEnd, magnitude, conversion);
    if (negative && out != end) {
        *out = '-';
        ++out;
    }
    while (digits != digitsEnd && out != end) {
        *out = *digits;
        ++out;
        ++digits;
    }
    return out;
}

/* Emits a formatted number of a conversion that is not plain: sign or
 * prefix, precision zeros, digits, padding. */
static void EmitNumber(Sink* sink, const Field* field, uint32_t magnitude, int negative, int isSigned)
{
    char digitBuffer[MAX_DIGITS];
    char* digitsEnd = digitBuffer + MAX_DIGITS;
    char* digits = digitsEnd;
    int digitCount;
    int zeros;
    char signChar = 0;
    const char* prefix = "";
    int prefixLength = 0;
    int body;
    int padding;

    /* Precision 0 with the value 0 gives no digits. */
    if (!(magnitude == 0 && field->precision == 0)) {
        digits = WriteDigits(digitsEnd, magnitude, field->conversion);
    }
    digitCount = (int)(digitsEnd - digits);

    zeros = field->precision > digitCount ? field->precision - digitCount : 0;
    if (field->conversion == 'o' && field->alternate && zeros == 0 && (digitCount == 0 || digits[0] != '0')) {
        zeros = 1; /* octal alternate form starts with 0 */
    }

    if (isSigned) {
        if (negative) {
            signChar = '-';
        } else if (field->plusSign) {
            signChar = '+';
        } else if (field->spaceSign) {
            signChar = ' ';
        }
    }
    if (field->alternate && magnitude != 0) {
        if (field->conversion == 'x') {
            prefix = "0x";
            prefixLength = 2;
        } else if (field->conversion == 'X') {
            prefix = "0X";
            prefixLength = 2;
        }
    }

    body = (signChar ? 1 : 0) + prefixLength + zeros + digitCount;
    padding = field->width > body ? field->width - body : 0;
    /* The 0 flag pads with zeros after the sign, unless a precision or '-' is given. */
    if (field->zeroPad && !field->leftAlign && field->precision < 0) {
        zeros += padding;
        padding = 0;
    }
    if (!field->leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
    if (signChar) {
        Emit(sink, signChar);
    }
    EmitRun(sink, prefix, prefixLength);
    EmitRepeat(sink, '0', zeros);
    EmitRun(sink, digits, digitCount);
    if (field->leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
}

static void EmitText(Sink* sink, const Field* field, const char* text, int length)
{
    int padding;
    if (field->plain) {
        EmitRun(sink, text, length);
        return;
    }
    padding = field->width > length ? field->width - length : 0;
    if (!field->leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
    EmitRun(sink, text, length);
    if (field->leftAlign) {
        EmitRepeat(sink, ' ', padding);
    }
}

static int IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* Reads a decimal number at *p and moves *p past it. */
static int ParseNumber(const char** p)
{
    int value = 0;
    while (IsDigit(**p)) {
        value = value * 10 + (**p - '0');
        ++*p;
    }
    return value;
}

/* The flags, width and precision of the conversion at *p (just past the
 * '%'); *p is left past them. */
static void ParseLayout(const char** p, Field* field, va_list* args)
{
    field->plain = 0;
    field->leftAlign = 0;
    field->plusSign = 0;
    field->spaceSign = 0;
    field->alternate = 0;
    field->zeroPad = 0;
    for (;; ++*p) {
        if (**p == '-') {
            field->leftAlign = 1;
        } else if (**p == '+') {
            field->plusSign = 1;
        } else if (**p == ' ') {
            field->spaceSign = 1;
        } else if (**p == '#') {
            field->alternate = 1;
        } else if (**p == '0') {
            field->zeroPad = 1;
        } else {
            break;
        }
    }
    if (**p == '*') {
        field->width = va_arg(*args, int);
        if (field->width < 0) {
            field->leftAlign = 1;
            field->width = -field->width;
        }
        ++*p;
    } else {
        field->width = ParseNumber(p);
    }
    if (**p == '.') {
        ++*p;
        if (**p == '*') {
            field->precision = va_arg(*args, int);
            if (field->precision < 0) {
                field->precision = NO_PRECISION;
            }
            ++*p;
        } else {
            field->precision = ParseNumber(p);
        }
    }
}

/* The flags, width, precision and length of the conversion at *p (just past
 * the '%'); *p is left at the conversion character. */
static void ParseField(const char** p, Field* field, va_list* args)
{
    field->plain = 1;
    field->precision = NO_PRECISION;
    field->length = LEN_DEFAULT;
    /* Every flag, '*', '.' and digit sorts at or below '9': a letter right
     * after the '%' has none of them. */
    if (**p <= '9') {
        ParseLayout(p, field, args);
    }
    if (**p == 'h') {
        field->length = LEN_SHORT;
        ++*p;
        if (**p == 'h') {
            field->length = LEN_CHAR;
            ++*p;
        }
    } else if (**p == 'l') {
        field->length = LEN_LONG;
        ++*p;
    }
    field->conversion = **p;
}

/* The signed argument of %d or %i, by its length modifier. */
static int32_t SignedArgument(const Field* field, va_list* args)
{
    if (field->length == LEN_LONG) {
        return va_arg(*args, int32_t);
    }
    if (field->length == LEN_CHAR) {
        return (int8_t)va_arg(*args, int);
    }
    return (int16_t)va_arg(*args, int);
}

/* The unsigned argument of %u, %x, %X or %o, by its length modifier. */
static uint32_t UnsignedArgument(const Field* field, va_list* args)
{
    if (field->length == LEN_LONG) {
        return va_arg(*args, uint32_t);
    }
    if (field->length == LEN_CHAR) {
        return (uint8_t)va_arg(*args, unsigned int);
    }
    return (uint16_t)va_arg(*args, unsigned int);
}

/* args points at the caller's own va_list (a parameter of type va_list is
 * an array's pointer on some hosts). */
static uint16_t FormatInto(const char* format, va_list* args)
{
    Sink sink;
    Field field;
    const char* p = format;
    const char* start;
    const char* text;
    char* out;
    char* end;
    int32_t value;
    uint32_t magnitude = 0;
    int negative = 0;
    int number;
    char c;
    int length;

    sink.next = SysState.conFormatBuffer;
    sink.end = SysState.conFormatBuffer + MAX_OUTPUT;
    for (;;) {
        /* The text up to the next conversion, in locals of its own (a store
         * through the buffer could change the sink as far as the compiler
         * knows). */
        out = sink.next;
        end = sink.end;
        c = *p;
        while (c != '%' && c != '\0') {
            if (out != end) {
                *out = c;
                ++out;
            }
            ++p;
            c = *p;
        }
        sink.next = out;
        if (c == '\0') {
            break;
        }
        start = p;
        ++p;
        ParseField(&p, &field, args);
        number = NUMBER_NONE;
        switch (field.conversion) {
        case 'd':
        case 'i':
            value = SignedArgument(&field, args);
            negative = value < 0;
            magnitude = negative ? 0UL - (uint32_t)value : (uint32_t)value;
            number = NUMBER_SIGNED;
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            magnitude = UnsignedArgument(&field, args);
            negative = 0;
            number = NUMBER_UNSIGNED;
            break;
        case 'c':
            c = (char)va_arg(*args, int);
            EmitText(&sink, &field, &c, 1);
            break;
        case 's':
            text = va_arg(*args, const char*);
            if (text == NULL) {
                text = nullText;
            }
            length = 0;
            while (text[length] != '\0' && (field.precision < 0 || length < field.precision)) {
                ++length;
            }
            EmitText(&sink, &field, text, length);
            break;
        case '%':
            Emit(&sink, '%');
            break;
        case '\0':
            /* A lone '%' at the end: kept as written. */
            EmitRun(&sink, start, (int)(p - start));
            *sink.next = '\0';
            return (uint16_t)(sink.next - SysState.conFormatBuffer);
        default:
            /* Not a conversion: kept as written. */
            EmitRun(&sink, start, (int)(p - start) + 1);
            break;
        }
        if (number != NUMBER_NONE) {
            if (field.plain) {
                sink.next = EmitPlainNumber(sink.next, sink.end, magnitude, negative, field.conversion);
            } else {
                EmitNumber(&sink, &field, magnitude, negative, number == NUMBER_SIGNED);
            }
        }
        ++p;
    }
    *sink.next = '\0';
    return (uint16_t)(sink.next - SysState.conFormatBuffer);
}

uint16_t conExpandLf = 0;

uint16_t ConKeyReady(void)
{
    uint16_t key = 0;
    if (!HwBiosKeyStatus(&key)) {
        return 0;
    }
    /* A waiting key never reads as 0. */
    if ((key & KEY_CHAR_MASK) != 0) {
        return key;
    }
    return (uint16_t)(key - 1u);
}

void ConPutChar(uint16_t c)
{
    if (c == CON_LF && conExpandLf != 0) {
        HwDosPutChar(CON_CR);
    }
    HwDosPutChar((uint8_t)(c & BYTE_MASK));
}

uint16_t ConPutString(const char* s)
{
    for (; *s != '\0'; ++s) {
        /* The byte as a signed char widened: only 0x0A is a line feed. */
        ConPutChar((uint16_t)(int16_t)(int8_t)*s);
    }
    return 0;
}

int16_t ConPrintf(const char* format, ...)
{
    va_list args;
    uint16_t length;
    va_start(args, format);
    length = FormatInto(format, &args);
    va_end(args);
    ConPutString(SysState.conFormatBuffer);
    return (int16_t)length;
}
