/* Byte order of the frame image's identifier, of the filter values and of the
 * ring slot's timestamps, and the ring index. */
#include "can_internal.h"

uint16_t CanRingNext(uint16_t index, uint16_t capacity)
{
    uint16_t next = (uint16_t)(index + 1u);
    return next == capacity ? (uint16_t)0u : next;
}

uint32_t CanLoadBe32(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

void CanStoreBe32(uint8_t* p, uint32_t value)
{
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

uint16_t CanLoadBe16(const uint8_t* p)
{
    return (uint16_t)((uint16_t)p[0] << 8 | p[1]);
}

void CanStoreBe16(uint8_t* p, uint16_t value)
{
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

uint32_t CanLoadLe32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void CanStoreLe32(uint8_t* p, uint32_t value)
{
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}
