/*
 * Hardware and firmware services of the controller.
 *
 * The driver and the runtime reach the hardware only through these calls: port
 * I/O, the processor's interrupt flag, the interrupt vector table, firmware
 * memory, and the DOS and BIOS console services. On the controller they are
 * port instructions and software interrupts; on a host they are provided by a
 * simulation of the board. They are bound at link time.
 */
#ifndef HW_SERVICES_H
#define HW_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interrupt flag (IF) in the processor's flags word, as saved by HwIrqSave. */
#define HW_FLAGS_IF 0x0200u

/* Interrupt type of INT0, to which the CAN controller's interrupt output is wired. */
#define HW_INT0_TYPE 12u

/* A real-mode far address. */
typedef struct HwFarAddr {
    uint16_t segment;
    uint16_t offset;
} HwFarAddr;

/* An interrupt handler of the program: a plain C function. */
typedef void (*HwHandler)(void);

/* An entry of the vector table: a far code address, the segment in the high
 * word and the offset in the low word, as the table holds it. A foreign
 * handler (the firmware's, another program's) is kept and put back as the
 * address it is. */
typedef uint32_t HwVector;

/* 8-bit and 16-bit port I/O. */
uint8_t HwInByte(uint16_t port);
void HwOutByte(uint16_t port, uint8_t value);
uint16_t HwInWord(uint16_t port);
void HwOutWord(uint16_t port, uint16_t value);

/* The interrupt flag: cli, sti, pushf+cli, popf. */
void HwIrqDisable(void);
void HwIrqEnable(void);
uint16_t HwIrqSave(void);
void HwIrqRestore(uint16_t flags);

/* Entries of the real-mode interrupt vector table. HwHandlerVector gives the
 * vector through which a handler of the program is called: HwSetVector with it
 * installs the handler (with the entry code that saves and restores what the
 * C code may change and returns with iret), and HwGetVector then gives that
 * vector back, so a saved vector restores whatever handler it was. */
HwVector HwHandlerVector(HwHandler handler);
HwVector HwGetVector(uint8_t type);
void HwSetVector(uint8_t type, HwVector vector);

/* Reads of memory the firmware owns (the millisecond counter, the ROM), at
 * segment:offset. */
uint8_t HwPeekByte(uint16_t segment, uint16_t offset);
uint16_t HwPeekWord(uint16_t segment, uint16_t offset);

/* DOS interrupt 0x29: write one character to the console. */
void HwDosPutChar(uint8_t c);

/* BIOS interrupt 0x16 function 0x11: nonzero when a key waits (the key word is
 * stored), 0 when none does. The key stays in the keyboard buffer. */
int HwBiosKeyStatus(uint16_t* keyWord);

#ifdef __cplusplus
}
#endif

#endif /* HW_SERVICES_H */
