#include "virtual_bus/frame_bits.h"

namespace vbus {

namespace {

constexpr unsigned kStandardIdBits = 11;
constexpr unsigned kExtendedLowIdBits = 18;  // ID17..0, after SRR and IDE
constexpr unsigned kDlcBits = 4;
constexpr unsigned kBitsPerByte = 8;
constexpr std::uint16_t kCrc15Mask = 0x7FFF;
constexpr unsigned kCrc15TopBit = 14;

constexpr bool kDominant = false;
constexpr bool kRecessive = true;

void Append(BitStream& bits, std::uint32_t value, unsigned count)
{
    for (unsigned i = count; i-- > 0;) {
        bits.push_back(((value >> i) & 1u) != 0);
    }
}

}  // namespace

std::uint16_t Crc15(const BitStream& bits)
{
    std::uint16_t crc = 0;
    for (bool bit : bits) {
        bool feedback = bit != (((crc >> kCrc15TopBit) & 1u) != 0);
        crc = static_cast<std::uint16_t>((crc << 1) & kCrc15Mask);
        if (feedback) {
            crc ^= kCrc15Polynomial;
        }
    }
    return crc;
}

namespace {

// Calls onStuff(j) for every unstuffed index j after which a stuff bit goes on the wire.
template <typename F>
void ForEachStuffBit(const BitStream& bits, F onStuff)
{
    unsigned run = 0;
    bool last = kDominant;
    for (std::size_t j = 0; j < bits.size(); ++j) {
        if (run != 0 && bits[j] == last) {
            ++run;
        } else {
            last = bits[j];
            run = 1;
        }
        if (run == kStuffRunLength) {
            onStuff(j);
            last = !last;  // the stuff bit starts the next run
            run = 1;
        }
    }
}

}  // namespace

unsigned StuffBitCount(const BitStream& bits)
{
    unsigned count = 0;
    ForEachStuffBit(bits, [&count](std::size_t) { ++count; });
    return count;
}

BitStream ArbitrationBits(const Frame& frame)
{
    BitStream bits;
    if (frame.extended) {
        Append(bits, frame.id >> kExtendedLowIdBits, kStandardIdBits);
        bits.push_back(kRecessive);  // SRR
        bits.push_back(kRecessive);  // IDE
        Append(bits, frame.id, kExtendedLowIdBits);
    } else {
        Append(bits, frame.id, kStandardIdBits);
    }
    bits.push_back(frame.remote ? kRecessive : kDominant);  // RTR
    if (!frame.extended) {
        bits.push_back(kDominant);  // IDE
    }
    return bits;
}

std::uint32_t ArbitrationValue(const Frame& frame)
{
    std::uint32_t value = 0;
    unsigned shift = kExtendedArbitrationBits;
    for (bool bit : ArbitrationBits(frame)) {
        --shift;
        if (bit) {
            value |= std::uint32_t{1} << shift;
        }
    }
    return value;
}

int FirstArbitrationDifference(const Frame& a, const Frame& b)
{
    std::uint32_t diff = ArbitrationValue(a) ^ ArbitrationValue(b);
    for (unsigned i = 0; i < kExtendedArbitrationBits; ++i) {
        if ((diff >> (kExtendedArbitrationBits - 1 - i)) & 1u) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

FrameBits BuildFrameBits(const Frame& frame)
{
    FrameBits fb;
    BitStream& bits = fb.unstuffed;
    bits.push_back(kDominant);  // SOF
    BitStream arbitration = ArbitrationBits(frame);
    bits.insert(bits.end(), arbitration.begin(), arbitration.end());
    fb.arbitrationBits = static_cast<unsigned>(arbitration.size());
    if (frame.extended) {
        bits.push_back(kDominant);  // r1
    }
    bits.push_back(kDominant);  // r0
    Append(bits, frame.dlc, kDlcBits);
    fb.controlBits = frame.extended ? kExtendedControlBits : kStandardControlBits;
    const std::uint8_t length = frame.DataLength();
    for (std::uint8_t i = 0; i < length; ++i) {
        Append(bits, frame.data[i], kBitsPerByte);
    }
    fb.dataBits = length * kBitsPerByte;
    fb.crc = Crc15(bits);
    Append(bits, fb.crc, kCrcBits);
    fb.stuffBits = StuffBitCount(bits);
    fb.totalBits = static_cast<unsigned>(bits.size()) + fb.stuffBits + kCrcDelimiterBits + kAckSlotBits +
                   kAckDelimiterBits + kEndOfFrameBits + kIntermissionBits;
    return fb;
}

unsigned FrameBits::WireBitsThrough(std::size_t index) const
{
    unsigned before = 0;
    ForEachStuffBit(unstuffed, [&before, index](std::size_t j) {
        if (j < index) {
            ++before;
        }
    });
    return static_cast<unsigned>(index + 1) + before;
}

unsigned FrameBits::WireBitsThroughAckSlot() const
{
    return static_cast<unsigned>(unstuffed.size()) + stuffBits + kCrcDelimiterBits + kAckSlotBits;
}

}  // namespace vbus
