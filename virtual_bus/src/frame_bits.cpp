#include "virtual_bus/frame_bits.h"

namespace vbus {

namespace {

constexpr unsigned kStandardIdBits = 11;
constexpr unsigned kExtendedLowIdBits = 18;  // ID17..0, after SRR and IDE
constexpr std::uint8_t kDlcMask = 0x0F;
constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kByteValues = 256;
constexpr std::uint16_t kCrc15Mask = 0x7FFF;
constexpr unsigned kCrc15TopBit = 14;
constexpr unsigned kCrc15ByteShift = kCrcBits - kBitsPerByte;  // the register's top byte
constexpr std::size_t kWordBits = PackedBits::kWordBits;

constexpr std::uint32_t kStandardIdMask = (1u << kStandardIdBits) - 1;
constexpr std::uint32_t kExtendedLowIdMask = (1u << kExtendedLowIdBits) - 1;

// Positions in the left-aligned 32-bit arbitration value.
constexpr unsigned kArbitrationTop = kExtendedArbitrationBits;
constexpr unsigned kBaseIdShift = kArbitrationTop - kStandardIdBits;  // ID28..18 or ID10..0
constexpr std::uint32_t kSrrOrStandardRtr = 1u << (kBaseIdShift - 1);
constexpr std::uint32_t kIdeBit = 1u << (kBaseIdShift - 2);
constexpr unsigned kLowIdShift = 1;  // ID17..0 sit above the extended RTR bit
constexpr std::uint32_t kExtendedRtr = 1u;

std::uint32_t Bit(bool set, std::uint32_t bit)
{
    return set ? bit : 0u;
}

// One step of the CRC register.
constexpr std::uint16_t CrcStep(std::uint16_t crc, bool bit)
{
    const bool feedback = bit != (((crc >> kCrc15TopBit) & 1u) != 0);
    crc = static_cast<std::uint16_t>((crc << 1) & kCrc15Mask);
    return feedback ? static_cast<std::uint16_t>(crc ^ kCrc15Polynomial) : crc;
}

// The register after eight input bits, starting from 0. The CRC is linear, so
// a byte step is (crc << 8) ^ table[top byte of crc ^ input byte].
constexpr std::array<std::uint16_t, kByteValues> MakeCrcTable()
{
    std::array<std::uint16_t, kByteValues> table{};
    for (unsigned byte = 0; byte < kByteValues; ++byte) {
        std::uint16_t crc = 0;
        for (unsigned i = kBitsPerByte; i-- > 0;) {
            crc = CrcStep(crc, ((byte >> i) & 1u) != 0);
        }
        table[byte] = crc;
    }
    return table;
}
constexpr std::array<std::uint16_t, kByteValues> kCrcTable = MakeCrcTable();

// The sender's stuffing as a state machine. A state is the length of the
// current run on the wire (stuff bits included, 1 to 4) with the run's bit
// value, or 0 before the first bit.
constexpr unsigned kStuffStates = 1 + 2 * (kStuffRunLength - 1);
constexpr unsigned StuffState(unsigned run, bool value)
{
    return run == 0 ? 0 : 1 + 2 * (run - 1) + (value ? 1 : 0);
}
constexpr unsigned StuffRun(unsigned state)
{
    return state == 0 ? 0 : 1 + (state - 1) / 2;
}
constexpr bool StuffValue(unsigned state)
{
    return state != 0 && ((state - 1) % 2) != 0;
}

struct StuffStep {
    unsigned state = 0;
    bool stuff = false;  // a stuff bit follows this bit
};

constexpr StuffStep StepStuffing(unsigned state, bool bit)
{
    unsigned run = StuffRun(state);
    bool last = StuffValue(state);
    if (run != 0 && bit == last) {
        ++run;
    } else {
        last = bit;
        run = 1;
    }
    if (run == kStuffRunLength) {
        return StuffStep{StuffState(1, !last), true};  // the stuff bit starts the next run
    }
    return StuffStep{StuffState(run, last), false};
}

// For each state and input byte: the state after it (high byte) and the
// stuff bits it produces (low byte, bit 7 for the byte's first bit).
constexpr unsigned kStuffStateShift = 8;
constexpr std::uint16_t kStuffMaskBits = 0xFF;
constexpr std::array<std::array<std::uint16_t, kByteValues>, kStuffStates> MakeStuffTable()
{
    std::array<std::array<std::uint16_t, kByteValues>, kStuffStates> table{};
    for (unsigned s = 0; s < kStuffStates; ++s) {
        for (unsigned byte = 0; byte < kByteValues; ++byte) {
            unsigned state = s;
            unsigned mask = 0;
            for (unsigned i = kBitsPerByte; i-- > 0;) {
                StuffStep step = StepStuffing(state, ((byte >> i) & 1u) != 0);
                state = step.state;
                if (step.stuff) {
                    mask |= 1u << i;
                }
            }
            table[s][byte] = static_cast<std::uint16_t>((state << kStuffStateShift) | mask);
        }
    }
    return table;
}
constexpr auto kStuffTable = MakeStuffTable();

// `count` bits (1 to 8) from bit position pos of packed words.
template <typename Words>
unsigned BitsAt(const Words& words, std::size_t pos, unsigned count)
{
    const std::size_t w = pos / kWordBits;
    const std::size_t offset = pos % kWordBits;
    std::uint64_t top = words[w] << offset;
    if (offset + count > kWordBits) {
        top |= words[w + 1] >> (kWordBits - offset);
    }
    return static_cast<unsigned>(top >> (kWordBits - count));
}

template <typename Words>
std::uint16_t Crc15Of(const Words& words, std::size_t count)
{
    std::uint16_t crc = 0;
    std::size_t pos = 0;
    for (const std::size_t head = count % kBitsPerByte; pos < head; ++pos) {
        crc = CrcStep(crc, BitsAt(words, pos, 1) != 0);
    }
    for (; pos < count; pos += kBitsPerByte) {
        const unsigned index = ((crc >> kCrc15ByteShift) ^ BitsAt(words, pos, kBitsPerByte)) & (kByteValues - 1);
        crc = static_cast<std::uint16_t>(((crc << kBitsPerByte) ^ kCrcTable[index]) & kCrc15Mask);
    }
    return crc;
}

unsigned PopCount(std::uint64_t word)
{
    return static_cast<unsigned>(__builtin_popcountll(word));
}

void SetBit(std::uint64_t* words, std::size_t pos)
{
    words[pos / kWordBits] |= std::uint64_t{1} << (kWordBits - 1 - pos % kWordBits);
}

// Marks in `stuffAfter` every bit after which a stuff bit goes on the wire;
// returns how many.
template <typename Words>
unsigned MarkStuffBits(const Words& words, std::size_t count, std::uint64_t* stuffAfter)
{
    unsigned state = 0;
    unsigned total = 0;
    std::size_t pos = 0;
    for (; pos + kBitsPerByte <= count; pos += kBitsPerByte) {
        const std::uint16_t entry = kStuffTable[state][BitsAt(words, pos, kBitsPerByte)];
        state = entry >> kStuffStateShift;
        const unsigned mask = entry & kStuffMaskBits;
        if (mask != 0) {
            // The mask is laid out as the bits are (first bit on top) and a
            // byte never straddles two words: it goes in as it is.
            stuffAfter[pos / kWordBits] |= std::uint64_t{mask} << (kWordBits - kBitsPerByte - pos % kWordBits);
            total += PopCount(mask);
        }
    }
    for (; pos < count; ++pos) {
        StuffStep step = StepStuffing(state, BitsAt(words, pos, 1) != 0);
        state = step.state;
        if (step.stuff) {
            SetBit(stuffAfter, pos);
            ++total;
        }
    }
    return total;
}

std::vector<std::uint64_t> Pack(const BitStream& bits)
{
    std::vector<std::uint64_t> words((bits.size() + kWordBits - 1) / kWordBits + 1, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) {
            SetBit(words.data(), i);
        }
    }
    return words;
}

}  // namespace

void PackedBits::Append(std::uint64_t value, unsigned count)
{
    if (count < kWordBits) {
        value &= (std::uint64_t{1} << count) - 1;
    }
    const std::size_t w = size_ / kWordBits;
    const std::size_t used = size_ % kWordBits;
    const std::size_t room = kWordBits - used;
    if (count <= room) {
        words_[w] |= value << (room - count);
    } else {
        words_[w] |= value >> (count - room);
        words_[w + 1] |= value << (kWordBits - (count - room));
    }
    size_ += count;
}

BitStream PackedBits::ToStream() const
{
    BitStream out(size_);
    for (std::size_t i = 0; i < size_; ++i) {
        out[i] = (*this)[i];
    }
    return out;
}

std::uint16_t Crc15(const BitStream& bits)
{
    return Crc15Of(Pack(bits), bits.size());
}

std::uint16_t Crc15(const PackedBits& bits)
{
    return Crc15Of(bits.Words(), bits.size());
}

unsigned StuffBitCount(const BitStream& bits)
{
    std::vector<std::uint64_t> marks(bits.size() / kWordBits + 1, 0);
    return MarkStuffBits(Pack(bits), bits.size(), marks.data());
}

unsigned StuffBitCount(const PackedBits& bits)
{
    std::array<std::uint64_t, PackedBits::kWords> marks{};
    return MarkStuffBits(bits.Words(), bits.size(), marks.data());
}

std::uint32_t ArbitrationValue(const Frame& frame)
{
    if (frame.extended) {
        return ((frame.id >> kExtendedLowIdBits) & kStandardIdMask) << kBaseIdShift | kSrrOrStandardRtr | kIdeBit |
               (frame.id & kExtendedLowIdMask) << kLowIdShift | Bit(frame.remote, kExtendedRtr);
    }
    // IDE dominant: no bit.
    return (frame.id & kStandardIdMask) << kBaseIdShift | Bit(frame.remote, kSrrOrStandardRtr);
}

BitStream ArbitrationBits(const Frame& frame)
{
    const unsigned count = frame.extended ? kExtendedArbitrationBits : kStandardArbitrationBits;
    const std::uint32_t value = ArbitrationValue(frame);
    BitStream bits(count);
    for (unsigned i = 0; i < count; ++i) {
        bits[i] = ((value >> (kArbitrationTop - 1 - i)) & 1u) != 0;
    }
    return bits;
}

int FirstArbitrationDifference(const Frame& a, const Frame& b)
{
    const std::uint32_t diff = ArbitrationValue(a) ^ ArbitrationValue(b);
    return diff == 0 ? -1 : __builtin_clz(diff);
}

FrameBits BuildFrameBits(const Frame& frame)
{
    FrameBits fb;
    PackedBits& bits = fb.unstuffed;
    fb.arbitrationBits = frame.extended ? kExtendedArbitrationBits : kStandardArbitrationBits;
    fb.controlBits = frame.extended ? kExtendedControlBits : kStandardControlBits;
    // SOF (dominant) and the arbitration field in one go.
    bits.Append(ArbitrationValue(frame) >> (kArbitrationTop - fb.arbitrationBits), kSofBits + fb.arbitrationBits);
    // r1 (extended) and r0 are dominant, ahead of the DLC.
    bits.Append(frame.dlc & kDlcMask, fb.controlBits);
    const std::uint8_t length = frame.DataLength();
    for (std::uint8_t i = 0; i < length; ++i) {
        bits.Append(frame.data[i], kBitsPerByte);
    }
    fb.dataBits = length * kBitsPerByte;
    fb.crc = Crc15(bits);
    bits.Append(fb.crc, kCrcBits);
    fb.stuffBits = MarkStuffBits(bits.Words(), bits.size(), fb.stuffAfter.data());
    fb.totalBits = static_cast<unsigned>(bits.size()) + fb.stuffBits + kCrcDelimiterBits + kAckSlotBits +
                   kAckDelimiterBits + kEndOfFrameBits + kIntermissionBits;
    return fb;
}

unsigned FrameBits::WireBitsThrough(std::size_t index) const
{
    // Stuff bits after the bits before `index`.
    unsigned before = 0;
    for (std::size_t w = 0; w < stuffAfter.size() && w * kWordBits < index; ++w) {
        const std::size_t left = index - w * kWordBits;
        const std::uint64_t word = stuffAfter[w];
        before += left >= kWordBits ? PopCount(word) : PopCount(word >> (kWordBits - left));
    }
    return static_cast<unsigned>(index + 1) + before;
}

unsigned FrameBits::WireBitsThroughAckSlot() const
{
    return static_cast<unsigned>(unstuffed.size()) + stuffBits + kCrcDelimiterBits + kAckSlotBits;
}

}  // namespace vbus
