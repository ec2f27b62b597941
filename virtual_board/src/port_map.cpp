#include "port_map.h"

#include <stdexcept>

namespace vboard {

namespace {

constexpr std::uint32_t kPortCount = 0x10000;  // the processor's 16-bit I/O space
constexpr std::size_t kMaxRanges = 255;        // an owner is a byte, 0 meaning none
constexpr std::uint16_t kLaneBit = 1;          // the address bit that picks a byte lane of a word device
constexpr unsigned kHighLaneShift = 8;
constexpr std::uint16_t kByteMask = 0xFF;

bool Contains(const PortRange& range, std::uint32_t port)
{
    return port >= range.base && port - range.base < range.size;
}

std::uint16_t EvenPort(std::uint16_t port)
{
    return static_cast<std::uint16_t>(port & ~kLaneBit);
}

bool HighLane(std::uint16_t port)
{
    return (port & kLaneBit) != 0;
}

}  // namespace

PortMap::PortMap() : owners_(kPortCount, kUnmapped) {}

void PortMap::Map(PortRange range)
{
    if (ranges_.size() >= kMaxRanges) {
        throw std::length_error("port map: too many devices");
    }
    ranges_.push_back(std::move(range));
    const PortRange& added = ranges_.back();
    const auto owner = static_cast<std::uint8_t>(ranges_.size());
    for (std::uint32_t port = added.base; port < kPortCount && Contains(added, port); ++port) {
        if (owners_[port] == kUnmapped) {
            owners_[port] = owner;
        }
    }
}

std::uint8_t PortMap::Read8(std::uint16_t port) const
{
    const PortRange* range = Find(port);
    if (!range) {
        return kOpenBus;
    }
    if (range->width == PortWidth::Byte) {
        return static_cast<std::uint8_t>(range->read(range->device, port));
    }
    // A word device answers on both lanes: a byte read takes one half.
    const std::uint16_t word = range->read(range->device, EvenPort(port));
    return static_cast<std::uint8_t>(HighLane(port) ? word >> kHighLaneShift : word);
}

void PortMap::Write8(std::uint16_t port, std::uint8_t value) const
{
    const PortRange* range = Find(port);
    if (!range) {
        return;
    }
    if (range->width == PortWidth::Byte) {
        range->write(range->device, port, value);
        return;
    }
    range->write(range->device, EvenPort(port),
                 static_cast<std::uint16_t>(HighLane(port) ? value << kHighLaneShift : value));
}

// A word access to a byte device is two byte accesses, low byte first; both
// ports must belong to the device, or the access goes nowhere.
std::uint16_t PortMap::Read16(std::uint16_t port) const
{
    const PortRange* range = Find(port);
    if (!range) {
        return kOpenBusWord;
    }
    if (range->width == PortWidth::Word) {
        return range->read(range->device, port);
    }
    const std::uint32_t high = port + 1u;
    if (!Contains(*range, high)) {
        return kOpenBusWord;
    }
    const std::uint16_t low = range->read(range->device, port);
    return static_cast<std::uint16_t>((low & kByteMask) |
                                      (range->read(range->device, static_cast<std::uint16_t>(high)) & kByteMask)
                                          << kHighLaneShift);
}

void PortMap::Write16(std::uint16_t port, std::uint16_t value) const
{
    const PortRange* range = Find(port);
    if (!range) {
        return;
    }
    if (range->width == PortWidth::Word) {
        range->write(range->device, port, value);
        return;
    }
    const std::uint32_t high = port + 1u;
    if (!Contains(*range, high)) {
        return;
    }
    range->write(range->device, port, static_cast<std::uint8_t>(value));
    range->write(range->device, static_cast<std::uint16_t>(high), static_cast<std::uint8_t>(value >> kHighLaneShift));
}

}  // namespace vboard
