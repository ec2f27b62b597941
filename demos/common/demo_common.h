/*
 * Pieces shared by the demonstration programs: the test frame, the console
 * reports of configuration and transmission, the received-frame line, the key
 * step and the LED-blinking interrupt hook body.
 */
#ifndef DEMO_COMMON_H
#define DEMO_COMMON_H

#include <stdint.h>

#include "can_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CAN_Setup arguments common to every program. */
#define DEMO_CLOCK_SELECT    0u
#define DEMO_BIT_RATE        125000UL
#define DEMO_RAW_BTR0        0u
#define DEMO_RAW_BTR1        0u
#define DEMO_ACCEPT_ALL_CODE 0x00000000UL
#define DEMO_ACCEPT_ALL_MASK 0xFFFFFFFFUL

/* Interrupt enable values handed to CAN_Setup. */
#define DEMO_IRQ_NONE  0u
#define DEMO_IRQ_RX    1u
#define DEMO_IRQ_TX    2u
#define DEMO_IRQ_RX_TX 3u

/* Ring directions and size. */
#define DEMO_RING_RX    0u
#define DEMO_RING_TX    1u
#define DEMO_RING_SLOTS 1000u

/* Exit statuses of the programs (main's result, which the board passes on as
 * the process's status): ended by a key, configuration failed, a transmission
 * failed. */
#define DEMO_EXIT_KEY           0
#define DEMO_EXIT_CONFIG_FAILED 3
#define DEMO_EXIT_TX_FAILED     4

/* The test frame. */
#define DEMO_MODE_STANDARD 0u
#define DEMO_MODE_EXTENDED 1u
#define DEMO_TEST_ID       0x12345678UL
#define DEMO_TEST_RTR      0u
#define DEMO_TEST_LEN      8u
#define DEMO_DATA_BYTES    8u

/* Writes the eight test bytes into an 8-byte buffer. */
void DemoFillTestBytes(uint8_t* data);

/* Prints the report for a CAN_Setup result; returns 1 when the program may go
 * on, 0 when it has to end. */
int DemoConfigReport(CanResult result);

/* Prints the report for a CAN_WriteFrame result; returns 1 when the program
 * may go on, 0 when it has to shut down. */
int DemoTransmitReport(CanResult result);

/* Prints the line of one received frame. */
void DemoPrintFrame(uint32_t frameCount, uint8_t mode, uint32_t id, uint8_t rtr, uint8_t len, const uint8_t* data,
                    uint32_t seconds, uint32_t microseconds);

/* The key step: returns 1 (after the exit text) when a key is waiting. */
int DemoKeyStep(void);

/* All three LEDs dark. */
void DemoLedsOff(void);

/* Body of the LED-blinking CAN_UserIrq: LED 3 for a receive interrupt, LED 2
 * for a transmit interrupt, and both dark again 3 ms later, or when the next
 * flash begins, whichever comes first. The hook does not
 * wait: it starts the runtime's alarm, and DemoBlinkStep in the main program
 * darkens the LEDs once it has run out, so the interrupt routine keeps
 * interrupts off for microseconds, not for the flash. */
void DemoBlinkActivity(uint8_t flags);

/* The main program's half of the flash: LEDs 2 and 3 dark once the last
 * flash's 3 ms are over. Cheap when nothing is lit. */
void DemoBlinkStep(void);

/* TickDelayMs(n), making DemoBlinkStep meanwhile. */
void DemoDelayMs(uint16_t n);

#ifdef __cplusplus
}
#endif

#endif /* DEMO_COMMON_H */
