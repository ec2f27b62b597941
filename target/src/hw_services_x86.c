/*
 * The hardware and firmware services as real-mode instructions: port I/O,
 * the interrupt flag, the vector table at 0000:0000, far reads through ES,
 * DOS interrupt 0x29 and BIOS interrupt 0x16.
 *
 * Apart from the operand-size prefixes the compiler adds around them, the
 * instructions here are those of an 8086/80186 (no FS/GS, no 32-bit
 * addressing), so a true 16-bit build can keep them.
 */
#include <stdint.h>

#include "crt_vectors.h"
#include "hw_services.h"

#define IVT_SEGMENT 0x0000u
#define VECTOR_BYTES 4u
#define VECTOR_SEGMENT_OFF 2u
#define WORD_BITS 16u
#define WORD_MASK 0xFFFFu
#define DOS_PUTCHAR_INT "0x29"
#define BIOS_KEYBOARD_INT "0x16"
#define BIOS_KEY_STATUS_EXT 0x1100u /* AH = 0x11 */

static uint16_t CodeSegment(void)
{
    uint16_t cs;
    __asm__("movw %%cs, %0" : "=r"(cs));
    return cs;
}

static uint8_t FarReadByte(uint16_t segment, uint16_t offset)
{
    uint8_t value;
    __asm__ volatile("pushw %%es\n\t"
                     "movw %1, %%es\n\t"
                     "movb %%es:(%%bx), %0\n\t"
                     "popw %%es"
                     : "=q"(value)
                     : "r"(segment), "b"(offset)
                     : "memory");
    return value;
}

static uint16_t FarReadWord(uint16_t segment, uint16_t offset)
{
    uint16_t value;
    __asm__ volatile("pushw %%es\n\t"
                     "movw %1, %%es\n\t"
                     "movw %%es:(%%bx), %0\n\t"
                     "popw %%es"
                     : "=r"(value)
                     : "r"(segment), "b"(offset)
                     : "memory");
    return value;
}

static void FarWriteWord(uint16_t segment, uint16_t offset, uint16_t value)
{
    __asm__ volatile("pushw %%es\n\t"
                     "movw %0, %%es\n\t"
                     "movw %2, %%es:(%%bx)\n\t"
                     "popw %%es"
                     :
                     : "r"(segment), "b"(offset), "r"(value)
                     : "memory");
}

static uint16_t StubOffset(uint8_t type)
{
    return (uint16_t)((uintptr_t)CrtVectorStubs + (uint16_t)type * CRT_STUB_BYTES);
}

uint8_t HwInByte(uint16_t port)
{
    uint8_t value;
    __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

void HwOutByte(uint16_t port, uint8_t value)
{
    __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

uint16_t HwInWord(uint16_t port)
{
    uint16_t value;
    __asm__ volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

void HwOutWord(uint16_t port, uint16_t value)
{
    __asm__ volatile("outw %w0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void HwIrqDisable(void)
{
    __asm__ volatile("cli" : : : "memory");
}

void HwIrqEnable(void)
{
    __asm__ volatile("sti" : : : "memory");
}

uint16_t HwIrqSave(void)
{
    uint16_t flags;
    __asm__ volatile("pushfw\n\t"
                     "cli\n\t"
                     "popw %0"
                     : "=r"(flags)
                     :
                     : "memory");
    return flags;
}

void HwIrqRestore(uint16_t flags)
{
    __asm__ volatile("pushw %0\n\t"
                     "popfw"
                     :
                     : "r"(flags)
                     : "memory", "cc");
}

/*
 * A handler of this image is named by its far address CS:handler; installed,
 * the vector table holds this image's stub for the type, which calls the
 * handler, and HwGetVector gives the handler's address back. Any other vector
 * is stored and returned as the far address it is.
 */
HwVector HwHandlerVector(HwHandler handler)
{
    return (uint32_t)CodeSegment() << WORD_BITS | (uint16_t)(uintptr_t)handler;
}

HwVector HwGetVector(uint8_t type)
{
    const uint16_t entry = (uint16_t)(type * VECTOR_BYTES);
    const uint16_t flags = HwIrqSave();
    const uint16_t offset = FarReadWord(IVT_SEGMENT, entry);
    const uint16_t segment = FarReadWord(IVT_SEGMENT, (uint16_t)(entry + VECTOR_SEGMENT_OFF));
    HwIrqRestore(flags);
    if (segment == CodeSegment() && offset == StubOffset(type)) {
        return (uint32_t)segment << WORD_BITS | CrtIsrHandlers[type];
    }
    return (uint32_t)segment << WORD_BITS | offset;
}

void HwSetVector(uint8_t type, HwVector vector)
{
    uint16_t segment = (uint16_t)(vector >> WORD_BITS);
    uint16_t offset = (uint16_t)(vector & WORD_MASK);
    const uint16_t entry = (uint16_t)(type * VECTOR_BYTES);
    const uint16_t flags = HwIrqSave();
    if (segment == CodeSegment()) {
        CrtIsrHandlers[type] = offset;
        offset = StubOffset(type);
    }
    FarWriteWord(IVT_SEGMENT, entry, offset);
    FarWriteWord(IVT_SEGMENT, (uint16_t)(entry + VECTOR_SEGMENT_OFF), segment);
    HwIrqRestore(flags);
}

uint8_t HwPeekByte(uint16_t segment, uint16_t offset)
{
    return FarReadByte(segment, offset);
}

uint16_t HwPeekWord(uint16_t segment, uint16_t offset)
{
    return FarReadWord(segment, offset);
}

void HwDosPutChar(uint8_t c)
{
    uint16_t ax = c;
    __asm__ volatile("int $" DOS_PUTCHAR_INT : "+a"(ax) : : "memory");
}

int HwBiosKeyStatus(uint16_t *keyWord)
{
    uint16_t ax = BIOS_KEY_STATUS_EXT;
    uint8_t none;
    __asm__ volatile("int $" BIOS_KEYBOARD_INT : "+a"(ax), "=@ccz"(none) : : "memory");
    if (none) {
        return 0;
    }
    *keyWord = ax;
    return 1;
}
