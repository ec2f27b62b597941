// The processor's I/O space: which device answers at which port, and how an
// access of the other width reaches it.
#pragma once

#include <cstdint>
#include <vector>

namespace vboard {

enum class PortWidth { Byte, Word };

// A device's ports. A byte device's read and write move bytes, a word
// device's move words; both get the port as the processor addressed it.
// The handlers are plain functions with the device as their context: a port
// access is the busiest path of a program that polls the hardware.
struct PortRange {
    using Reader = std::uint16_t (*)(void* device, std::uint16_t port);
    using Writer = void (*)(void* device, std::uint16_t port, std::uint16_t value);
    std::uint16_t base = 0;
    std::uint32_t size = 0;
    PortWidth width = PortWidth::Byte;
    void* device = nullptr;
    Reader read = nullptr;
    Writer write = nullptr;
};

class PortMap {
public:
    static constexpr std::uint8_t kOpenBus = 0xFF;  // what a read of an unconnected port sees
    static constexpr std::uint16_t kOpenBusWord = 0xFFFF;

    PortMap();

    // A port already mapped keeps its device.
    void Map(PortRange range);

    std::uint8_t Read8(std::uint16_t port) const;
    void Write8(std::uint16_t port, std::uint8_t value) const;
    std::uint16_t Read16(std::uint16_t port) const;
    void Write16(std::uint16_t port, std::uint16_t value) const;

private:
    const PortRange* Find(std::uint16_t port) const
    {
        const std::uint8_t owner = owners_[port];
        return owner == kUnmapped ? nullptr : &ranges_[owner - 1u];
    }

    static constexpr std::uint8_t kUnmapped = 0;
    std::vector<PortRange> ranges_;
    std::vector<std::uint8_t> owners_;  // per port: 1 + its range's index, or kUnmapped
};

}  // namespace vboard
