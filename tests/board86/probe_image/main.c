/*
 * A real-mode image that exercises the target side of the services and the C
 * runtime on the emulated processor: start-up (cleared and initialized data),
 * firmware reads, a C interrupt handler installed with HwSetVector and reached
 * through the entry stub, the interrupt flag, the heap and memory functions,
 * the console and the key status. The test's ports raise the interrupt
 * request when this program writes PROBE_REQUEST_PORT and raise it again and
 * again between PROBE_STORM_ON_PORT and PROBE_STORM_OFF_PORT.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "hw_services.h"

#define PROBE_REQUEST_PORT   0x0010u
#define PROBE_STORM_ON_PORT  0x0011u
#define PROBE_STORM_OFF_PORT 0x0012u
#define PCB_EOI              0xFF22u
#define EOI_INT0             0x000Cu
#define SUM_TERMS            3000u

static volatile uint16_t hits;
static volatile uint32_t handlerScratch;
static uint16_t zeroed[4];
static uint16_t initialized = 0x1234;

static void ProbeHandler(void)
{
    /* Multiplication and division (AX, DX and the compiler's other
     * registers) and a 32-bit sum through the compiler's helper (BX, DI):
     * short enough that the storm leaves the program most of its
     * instructions. */
    uint16_t scratch = (uint16_t)(hits * 40503u + (uint16_t)handlerScratch);
    handlerScratch = handlerScratch + (uint32_t)(scratch / 7u + scratch % 13u);
    hits = (uint16_t)(hits + 1u);
    HwOutWord(PCB_EOI, EOI_INT0);
}

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

static int HeapAndMemory(void)
{
    char* a = (char*)malloc(300);
    char* b = (char*)malloc(300);
    char* c;
    if (a == NULL || b == NULL || a == b) {
        return 1;
    }
    memset(a, 'a', 300);
    memcpy(b, a, 300);
    if (memcmp(a, b, 300) != 0 || strlen("probe") != 5) {
        return 2;
    }
    memmove(a + 1, a, 10);
    free(a);
    free(b);
    /* The two freed neighbours serve one larger block at the same place. */
    c = (char*)malloc(600);
    free(c);
    return c == a ? 0 : 3;
}

int main(void)
{
    HwVector previous;
    uint32_t sum = 0;
    uint32_t i;
    uint16_t flags;
    int offInside;
    ConPrintf("id=%02X tick=%08lX bss=%u data=%04X\n", HwPeekByte(0xF000u, 0x0015u), (unsigned long)TickReadIrqSafe(),
              zeroed[0] | zeroed[1] | zeroed[2] | zeroed[3], initialized);

    previous = HwGetVector(HW_INT0_TYPE);
    HwSetVector(HW_INT0_TYPE, HwHandlerVector(ProbeHandler));
    if (HwGetVector(HW_INT0_TYPE) != HwHandlerVector(ProbeHandler)) {
        return 10;
    }
    HwOutByte(PROBE_REQUEST_PORT, 1);
    while (hits == 0) {
    }
    ConPrintf("hits=%u\n", hits);

    /* Interrupts arrive all through a computation that keeps 32-bit values in registers. */
    HwOutByte(PROBE_STORM_ON_PORT, 1);
    for (i = 0; i < SUM_TERMS; ++i) {
        sum += (i * i) / (i + 1u) ^ (sum >> 3) ^ (sum % 1000u);
    }
    HwOutByte(PROBE_STORM_OFF_PORT, 1);
    ConPrintf("sum=%08lX interrupted=%s\n", (unsigned long)sum, hits > 10 ? "yes" : "no");

    HwSetVector(HW_INT0_TYPE, previous);
    if (HwGetVector(HW_INT0_TYPE) != previous) {
        return 11;
    }
    flags = HwIrqSave();
    offInside = (HwIrqSave() & HW_FLAGS_IF) == 0;
    HwIrqRestore(flags);
    if (!offInside || (flags & HW_FLAGS_IF) == 0 || (HwIrqSave() & HW_FLAGS_IF) == 0) {
        return 12;
    }
    HwIrqEnable();
    if (HeapAndMemory() != 0) {
        return 13;
    }
    /* The rings in the tiny model: the largest the driver allows cannot fit
     * what the image leaves of its segment and fails with its code; one of
     * 1000 slots fits. */
    ConPrintf("rings %d %d\n", (int)CAN_AllocQueue(0, 3120u), (int)CAN_AllocQueue(0, 1000u));
    CAN_FreeQueue(0);
    while (!ConKeyReady()) {
    }
    ConPrintf("key\n");
    return 42;
}
