// A board program that runs the start-up twice and prints the clock settings
// the detection fixed, and the system configuration register.
#include <stdint.h>

#include "can_driver.h"
#include "controller_runtime.h"
#include "hw_services.h"

void CAN_UserIrq(uint8_t flags)
{
    (void)flags;
}

int main()
{
    SysStartup();
    ConPrintf("tmrCountMs=%u tmrCount100us=%u tmrCount10us=%u\n", tmrCountMs, tmrCount100us, tmrCount10us);
    ConPrintf("tmrPollMs=%u tmrPoll100us=%u tmrPoll10us=%u\n", tmrPollMs, tmrPoll100us, tmrPoll10us);
    ConPrintf("cpuClockDiv16=%lu cpuClockMHz=%u conStatusPort=%x\n", cpuClockDiv16, cpuClockMHz, conStatusPort);
    ConPrintf("sysConfig=%x\n", HwInWord(0xFFF0));
    // A second start-up sets the bits again but does not detect again.
    SysCtlBit8Off();
    SysCtlBit10Off();
    ConPrintf("cleared=%x\n", HwInWord(0xFFF0));
    SysStartup();
    ConPrintf("again=%x\n", HwInWord(0xFFF0));
    return 0;
}
