/* The driver's global state, shared by its operations and CanIsr. */
#include <stddef.h>

#include "can_internal.h"

volatile uint8_t isrInstalled = 0;
volatile uint8_t txIdle = 1;
volatile uint8_t rxOverrun = 0;
volatile uint8_t txQueueFull = 0;
CanQueueSlot* rxQueue = NULL;
volatile uint16_t rxCapacity = 0;
volatile uint16_t rxHead = 0;
volatile uint16_t rxTail = 0;
volatile uint16_t rxCount = 0;
CanQueueSlot* txQueue = NULL;
volatile uint16_t txCapacity = 0;
volatile uint16_t txHead = 0;
volatile uint16_t txTail = 0;
uint16_t usDivisor = 1;
uint16_t ledMask1 = 0;
uint16_t ledMask2 = 0;
uint16_t ledMask3 = 0;
HwVector prevInt0Vector = 0;
uint16_t prevInt0Control = 0;
volatile uint16_t searchGotFrame = 0;
volatile uint16_t searchBusError = 0;
volatile uint8_t ierConfigured = 0;
volatile uint8_t rxIrqHeld = 0;
volatile uint8_t txFlushedBusy = 0;
volatile uint8_t txStaleTiPossible = 0;
