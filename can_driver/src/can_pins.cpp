/* The pins the driver owns: the CAN controller's reset line and the LEDs. */
#include "can_internal.h"

void CanPioUpdate(uint16_t port, uint16_t setBits, uint16_t clearBits)
{
    uint16_t value = HwInWord(port);
    HwOutWord(port, (uint16_t)((value | setBits) & (uint16_t)~clearBits));
}

void CAN_PulseReset(void)
{
    CanPioUpdate(PCB_PIO_MODE0, CAN_PIO_RESET_PIN, 0);
    CanPioUpdate(PCB_PIO_DIRECTION0, 0, CAN_PIO_RESET_PIN);
    /* Low holds the controller in hardware reset; the pulse lasts one
     * read-modify-write. */
    CanPioUpdate(PCB_PIO_DATA0, 0, CAN_PIO_RESET_PIN);
    CanPioUpdate(PCB_PIO_DATA0, CAN_PIO_RESET_PIN, 0);
}

/* The LEDs are lit while their pin is driven low. The switches run in the
 * main program and in CAN_UserIrq alike, so the read-modify-write of the PIO
 * data register is made with interrupts off: an interrupt between its read
 * and its write would have its own change of the register undone. */
static void LedUpdate(uint16_t darken, uint16_t light)
{
    uint16_t flags;

    flags = HwIrqSave();
    HwIrqDisable();
    CanPioUpdate(PCB_PIO_DATA0, darken, light);
    HwIrqRestore(flags);
}

void CAN_Led1On(void)
{
    LedUpdate(0, CanState.ledMask1);
}

void CAN_Led1Off(void)
{
    LedUpdate(CanState.ledMask1, 0);
}

void CAN_Led2On(void)
{
    LedUpdate(0, CanState.ledMask2);
}

void CAN_Led2Off(void)
{
    LedUpdate(CanState.ledMask2, 0);
}

void CAN_Led3On(void)
{
    LedUpdate(0, CanState.ledMask3);
}

void CAN_Led3Off(void)
{
    LedUpdate(CanState.ledMask3, 0);
}

uint16_t CAN_LibVersion(void)
{
    return CAN_LIB_VERSION;
}
