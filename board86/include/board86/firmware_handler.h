// What the firmware's console and keyboard services reach on the board: DOS
// interrupt 0x29 hands over one byte, BIOS interrupt 0x16 function 0x11 asks
// for the first waiting key word without taking it.
#pragma once

#include <cstdint>
#include <optional>

namespace board86 {

class FirmwareHandler {
public:
    virtual ~FirmwareHandler() = default;
    virtual void ConsoleByte(uint8_t byte) = 0;
    virtual std::optional<uint16_t> WaitingKey() = 0;
};

}  // namespace board86
