/* A program whose globals have the names the driver and the runtime use for
 * their own state: it must link against both libraries and keep its own. */
#include <stdio.h>

#include "can_driver.h"
#include "controller_runtime.h"

unsigned rxCount = 11u;
unsigned txIdle = 22u;
unsigned usDivisor = 33u;
unsigned ledMask1 = 44u;
unsigned rxQueue = 55u;
unsigned isrInstalled = 66u;
unsigned sysFirstCall = 77u;
unsigned tickCounter = 88u;
unsigned delayTimerPort = 99u;

/* Every program defines the driver's hook. */
void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main(void)
{
    /* Taking the routines' addresses brings in the driver's state and the
     * runtime's timing, start-up and console objects. */
    uint16_t (*volatile pending)(void) = CAN_RxPending;
    void (*volatile delay)(uint16_t) = TmrDelayMs;
    void (*volatile startup)(void) = SysStartup;
    unsigned sum =
        rxCount + txIdle + usDivisor + ledMask1 + rxQueue + isrInstalled + sysFirstCall + tickCounter + delayTimerPort;
    printf("library %u, globals %u, %d\n", (unsigned)CAN_LibVersion(), sum, pending != 0 && delay != 0 && startup != 0);
    return sum == 495u ? 0 : 1;
}
