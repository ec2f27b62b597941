// The processor's I/O space as the emulated board sees it: byte and word
// accesses of a 16-bit port number.
#pragma once

#include <cstdint>

namespace board86 {

class PortHandler {
public:
    virtual ~PortHandler() = default;
    virtual uint8_t Read8(uint16_t port) = 0;
    virtual void Write8(uint16_t port, uint8_t value) = 0;
    virtual uint16_t Read16(uint16_t port) = 0;
    virtual void Write16(uint16_t port, uint16_t value) = 0;
};

}  // namespace board86
