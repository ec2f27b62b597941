// The bits of a CAN frame on the wire: what the bus needs for exact frame
// times, for arbitration and for placing errors inside a frame.
//
// A frame's bits are kept packed in 64-bit words, the first bit sent being the
// most significant bit of the first word; the CRC runs a word at a time
// through byte tables and the stuff bits are found from marks of runs over
// whole words, so that building a frame's bits costs a few dozen word
// operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "virtual_bus/frame.h"

namespace vbus {

using BitStream = std::vector<bool>;  // true = recessive (1), false = dominant (0)

// Field lengths in bits.
constexpr unsigned kSofBits = 1;
constexpr unsigned kStandardArbitrationBits = 13;  // ID10..0, RTR, IDE
constexpr unsigned kExtendedArbitrationBits = 32;  // ID28..18, SRR, IDE, ID17..0, RTR
constexpr unsigned kStandardControlBits = 5;       // r0, DLC3..0 (IDE counts as arbitration)
constexpr unsigned kExtendedControlBits = 6;       // r1, r0, DLC3..0
constexpr unsigned kCrcBits = 15;
constexpr unsigned kCrcDelimiterBits = 1;
constexpr unsigned kAckSlotBits = 1;
constexpr unsigned kAckDelimiterBits = 1;
constexpr unsigned kEndOfFrameBits = 7;
constexpr unsigned kIntermissionBits = 3;
constexpr unsigned kStuffRunLength = 5;  // after 5 equal bits the sender inserts the complement
constexpr std::uint16_t kCrc15Polynomial = 0x4599;

// A bit sequence of at most kCapacity bits packed into words, first bit in
// the top bit of the first word. A value type: no allocation.
class PackedBits {
public:
    static constexpr std::size_t kWordBits = 64;
    static constexpr std::size_t kWords = 2;
    static constexpr std::size_t kCapacity = kWords * kWordBits;  // a frame needs at most 118

    // Appends the low `count` bits of value (1 to 64), most significant first.
    void Append(std::uint64_t value, unsigned count)
    {
        if (count < kWordBits) {
            value &= (std::uint64_t{1} << count) - 1;
        }
        const std::size_t w = size_ / kWordBits;
        const std::size_t room = kWordBits - size_ % kWordBits;
        if (count <= room) {
            words_[w] |= value << (room - count);
        } else {
            words_[w] |= value >> (count - room);
            words_[w + 1] |= value << (kWordBits - (count - room));
        }
        size_ += count;
    }
    std::size_t size() const { return size_; }
    bool operator[](std::size_t i) const
    {
        return ((words_[i / kWordBits] >> (kWordBits - 1 - i % kWordBits)) & 1u) != 0;
    }
    const std::array<std::uint64_t, kWords>& Words() const { return words_; }
    BitStream ToStream() const;

    friend bool operator==(const PackedBits& a, const PackedBits& b)
    {
        return a.size_ == b.size_ && a.words_ == b.words_;
    }
    friend bool operator!=(const PackedBits& a, const PackedBits& b) { return !(a == b); }

private:
    std::array<std::uint64_t, kWords> words_{};
    std::size_t size_ = 0;
};

// CRC-15 of a bit sequence, the register starting at 0.
std::uint16_t Crc15(const BitStream& bits);
std::uint16_t Crc15(const PackedBits& bits);

// Number of stuff bits a sender inserts into these bits (stuff bits take part
// in the following runs).
unsigned StuffBitCount(const BitStream& bits);
unsigned StuffBitCount(const PackedBits& bits);

// The arbitration field as compared on the bus, 0 being the first identifier
// bit. A standard frame includes its IDE bit: it decides against an extended
// frame with the same base identifier when both are remote frames.
BitStream ArbitrationBits(const Frame& frame);

// The arbitration field left-aligned in 32 bits: the lower value wins.
std::uint32_t ArbitrationValue(const Frame& frame);

// Index of the first arbitration bit in which two frames differ (the bit at
// which the higher one loses), or -1 when their arbitration fields are equal.
int FirstArbitrationDifference(const Frame& a, const Frame& b);

struct FrameBits {
    PackedBits unstuffed;  // SOF through CRC sequence, before stuffing
    // Bit j set: a stuff bit follows unstuffed bit j on the wire.
    std::array<std::uint64_t, PackedBits::kWords> stuffAfter{};
    std::uint16_t crc = 0;
    unsigned arbitrationBits = 0;
    unsigned controlBits = 0;
    unsigned dataBits = 0;
    unsigned stuffBits = 0;
    unsigned totalBits = 0;  // as sent: stuffing, delimiters, ACK, EOF and intermission included
    // WireBitsThrough(the first bit after the control field), counted as the
    // stuff bits are found: the bus's first checkpoint of every frame.
    unsigned wireBitsThroughControl = 0;

    // Bits on the wire from SOF through the unstuffed bit `index` (inclusive),
    // stuff bits counted.
    unsigned WireBitsThrough(std::size_t index) const;
    // Bits on the wire from SOF through the ACK slot.
    unsigned WireBitsThroughAckSlot() const;
};

FrameBits BuildFrameBits(const Frame& frame);

}  // namespace vbus
