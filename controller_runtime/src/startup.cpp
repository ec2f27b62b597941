// Start-up: the system configuration bits and the processor and module
// detection that fixes the runtime's clock settings.
#include "runtime_internal.h"

namespace {

struct ClockSet {
    uint16_t countMs;
    uint16_t count100us;
    uint16_t count10us;
    uint16_t pollMs;
    uint16_t poll100us;
    uint16_t poll10us;
    uint32_t clockDiv16;
    uint16_t clockMHz;
};

// 80 MHz processor, timers at 20 MHz.
const ClockSet kClock80MHz = {20000, 2000, 200, 1600, 160, 16, 5000000u, 80};
// 20.2752 MHz module, timers at 5.0688 MHz.
const ClockSet kClock20MHz = {5069, 507, 50, 500, 50, 5, 1267200u, 20};

void ApplyClockSet(const ClockSet &set)
{
    tmrCountMs = set.countMs;
    tmrCount100us = set.count100us;
    tmrCount10us = set.count10us;
    tmrPollMs = set.pollMs;
    tmrPoll100us = set.poll100us;
    tmrPoll10us = set.poll10us;
    cpuClockDiv16 = set.clockDiv16;
    cpuClockMHz = set.clockMHz;
}

// Module identification bytes.
const uint8_t kId20MHzModules[] = {0x10, 0x40};
const uint8_t kIdPortBModules[] = {0x12, 0x15, 0x30, 0x31, 0x32, 0x33, 0x42, 0x50, 0x60};
const uint8_t kIdPortAModules[] = {0x21, 0x22, 0x24, 0x25, 0x26};

template <unsigned N>
bool IsOneOf(uint8_t id, const uint8_t (&list)[N])
{
    for (uint8_t entry : list) {
        if (entry == id) {
            return true;
        }
    }
    return false;
}

void SysConfigUpdate(uint16_t setBits, uint16_t clearBits)
{
    const uint16_t value = HwInWord(PCB_SYS_CONFIG);
    HwOutWord(PCB_SYS_CONFIG, static_cast<uint16_t>((value | setBits) & static_cast<uint16_t>(~clearBits)));
}

}  // namespace

extern "C" {

uint16_t sysFirstCall = 1;
HwFarAddr sysIdBytePtr = {FW_ROM_SEG, FW_ID_BYTE_OFF};

// Load values: a 40 MHz processor, timers at 10 MHz.
uint16_t tmrCountMs = 10000;
uint16_t tmrCount100us = 1000;
uint16_t tmrCount10us = 100;
uint16_t tmrPollMs = 1000;
uint16_t tmrPoll100us = 100;
uint16_t tmrPoll10us = 10;
uint32_t cpuClockDiv16 = 2500000u;
uint16_t cpuClockMHz = 40;
uint16_t conStatusPort = CON_STATUS_PORT_A;

void SysCtlBitsOn(void)
{
    SysConfigUpdate(SYS_CONFIG_BIT8 | SYS_CONFIG_BIT10, 0);
}

void SysCtlBit8Off(void)
{
    SysConfigUpdate(0, SYS_CONFIG_BIT8);
}

void SysCtlBit10Off(void)
{
    SysConfigUpdate(0, SYS_CONFIG_BIT10);
}

void SysDetectCpu(void)
{
    if (HwInWord(PCB_PROCESSOR_RELEASE) == RELEASE_80MHZ) {
        ApplyClockSet(kClock80MHz);
    }
    // Read whatever the release register said; a 20 MHz module replaces the
    // 80 MHz set.
    const uint8_t id = HwPeekByte(sysIdBytePtr);
    if (IsOneOf(id, kId20MHzModules)) {
        ApplyClockSet(kClock20MHz);
        conStatusPort = CON_STATUS_PORT_B;
    } else if (IsOneOf(id, kIdPortBModules)) {
        conStatusPort = CON_STATUS_PORT_B;
    } else if (IsOneOf(id, kIdPortAModules)) {
        conStatusPort = CON_STATUS_PORT_A;
    }
}

void SysStartup(void)
{
    SysCtlBitsOn();
    if (sysFirstCall != 0) {
        sysFirstCall = 0;
        SysDetectCpu();
    }
}

}  // extern "C"
