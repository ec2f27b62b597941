/* Start-up: the system configuration bits and the processor and module
 * detection that fixes the runtime's clock settings. */
#include "runtime_internal.h"

/* One set of clock settings. */
typedef struct ClockSet {
    uint16_t countMs;
    uint16_t count100us;
    uint16_t count10us;
    uint16_t pollMs;
    uint16_t poll100us;
    uint16_t poll10us;
    uint32_t clockDiv16;
    uint16_t clockMHz;
} ClockSet;

/* 80 MHz processor, timers at 20 MHz. */
static const ClockSet clock80MHz = {20000u, 2000u, 200u, 1600u, 160u, 16u, 5000000UL, 80u};
/* 20.2752 MHz module, timers at 5.0688 MHz. */
static const ClockSet clock20MHz = {5069u, 507u, 50u, 500u, 50u, 5u, 1267200UL, 20u};

#define ID_20MHZ_COUNT  2u
#define ID_PORT_B_COUNT 9u
#define ID_PORT_A_COUNT 5u

/* Module identification bytes. */
static const uint8_t id20MHzModules[ID_20MHZ_COUNT] = {0x10, 0x40};
static const uint8_t idPortBModules[ID_PORT_B_COUNT] = {0x12, 0x15, 0x30, 0x31, 0x32, 0x33, 0x42, 0x50, 0x60};
static const uint8_t idPortAModules[ID_PORT_A_COUNT] = {0x21, 0x22, 0x24, 0x25, 0x26};

static void ApplyClockSet(const ClockSet* set)
{
    tmrCountMs = set->countMs;
    tmrCount100us = set->count100us;
    tmrCount10us = set->count10us;
    tmrPollMs = set->pollMs;
    tmrPoll100us = set->poll100us;
    tmrPoll10us = set->poll10us;
    cpuClockDiv16 = set->clockDiv16;
    cpuClockMHz = set->clockMHz;
}

static int IsOneOf(uint8_t id, const uint8_t* list, uint16_t count)
{
    uint16_t i;
    for (i = 0; i < count; ++i) {
        if (list[i] == id) {
            return 1;
        }
    }
    return 0;
}

static void SysConfigUpdate(uint16_t setBits, uint16_t clearBits)
{
    uint16_t value = HwInWord(PCB_SYS_CONFIG);
    HwOutWord(PCB_SYS_CONFIG, (uint16_t)((value | setBits) & (uint16_t)~clearBits));
}

SysRuntimeState SysState = {1, {FW_ROM_SEG, FW_ID_BYTE_OFF}, {FW_BIOS_DATA_SEG, FW_TICK_LOW_OFF}, PCB_TIMER0, {0}};

/* Load values: a 40 MHz processor, timers at 10 MHz. */
uint16_t tmrCountMs = 10000u;
uint16_t tmrCount100us = 1000u;
uint16_t tmrCount10us = 100u;
uint16_t tmrPollMs = 1000u;
uint16_t tmrPoll100us = 100u;
uint16_t tmrPoll10us = 10u;
uint32_t cpuClockDiv16 = 2500000UL;
uint16_t cpuClockMHz = 40u;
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
    uint8_t id;
    if (HwInWord(PCB_PROCESSOR_RELEASE) == RELEASE_80MHZ) {
        ApplyClockSet(&clock80MHz);
    }
    /* Read whatever the release register said; a 20 MHz module replaces the
     * 80 MHz set. */
    id = HwPeekByte(SysState.sysIdBytePtr.segment, SysState.sysIdBytePtr.offset);
    if (IsOneOf(id, id20MHzModules, ID_20MHZ_COUNT)) {
        ApplyClockSet(&clock20MHz);
        conStatusPort = CON_STATUS_PORT_B;
    } else if (IsOneOf(id, idPortBModules, ID_PORT_B_COUNT)) {
        conStatusPort = CON_STATUS_PORT_B;
    } else if (IsOneOf(id, idPortAModules, ID_PORT_A_COUNT)) {
        conStatusPort = CON_STATUS_PORT_A;
    }
}

void SysStartup(void)
{
    SysCtlBitsOn();
    if (SysState.sysFirstCall != 0) {
        SysState.sysFirstCall = 0;
        SysDetectCpu();
    }
}
