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

/* The LEDs are lit while their pin is driven low. */
void CAN_Led1On(void)
{
    CanPioUpdate(PCB_PIO_DATA0, 0, ledMask1);
}

void CAN_Led1Off(void)
{
    CanPioUpdate(PCB_PIO_DATA0, ledMask1, 0);
}

void CAN_Led2On(void)
{
    CanPioUpdate(PCB_PIO_DATA0, 0, ledMask2);
}

void CAN_Led2Off(void)
{
    CanPioUpdate(PCB_PIO_DATA0, ledMask2, 0);
}

void CAN_Led3On(void)
{
    CanPioUpdate(PCB_PIO_DATA0, 0, ledMask3);
}

void CAN_Led3Off(void)
{
    CanPioUpdate(PCB_PIO_DATA0, ledMask3, 0);
}

uint16_t CAN_LibVersion(void)
{
    return CAN_LIB_VERSION;
}
