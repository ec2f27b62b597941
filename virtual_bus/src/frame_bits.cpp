#include "virtual_bus/frame_bits.h"

#include <algorithm>

namespace vbus {

namespace {

constexpr unsigned kStandardIdBits = 11;
constexpr unsigned kExtendedLowIdBits = 18;  // ID17..0, after SRR and IDE
constexpr std::uint8_t kDlcMask = 0x0F;
constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kByteValues = 256;
constexpr std::uint16_t kCrc15Mask = 0x7FFF;
constexpr unsigned kCrc15TopBit = 14;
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

// The register after eight input bits, starting from 0 (low table), and the
// same followed by eight zero bits (high table).
struct CrcTables {
    std::array<std::uint16_t, kByteValues> low{};
    std::array<std::uint16_t, kByteValues> high{};
};
constexpr CrcTables MakeCrcTables()
{
    CrcTables tables{};
    for (unsigned byte = 0; byte < kByteValues; ++byte) {
        std::uint16_t crc = 0;
        for (unsigned i = kBitsPerByte; i-- > 0;) {
            crc = CrcStep(crc, ((byte >> i) & 1u) != 0);
        }
        tables.low[byte] = crc;
        for (unsigned i = 0; i < kBitsPerByte; ++i) {
            crc = CrcStep(crc, false);
        }
        tables.high[byte] = crc;
    }
    return tables;
}
constexpr CrcTables kCrcTables = MakeCrcTables();

// The register after 16 more input bits. The CRC is linear and its register
// (15 bits) is shorter than the chunk: feeding `chunk` to `crc` is feeding
// chunk ^ (crc << 1) to a register at 0, which splits into one lookup per byte.
constexpr unsigned kCrcChunkBits = 2 * kBitsPerByte;
constexpr unsigned kByteMask = kByteValues - 1;
std::uint16_t CrcChunk(std::uint16_t crc, unsigned chunk)
{
    const unsigned in = chunk ^ (static_cast<unsigned>(crc) << 1);
    return static_cast<std::uint16_t>(kCrcTables.high[(in >> kBitsPerByte) & kByteMask] ^ kCrcTables.low[in & kByteMask]);
}

// `count` bits (1 to 64) from bit position pos of packed words.
template <typename Words>
std::uint64_t BitsAt(const Words& words, std::size_t pos, unsigned count)
{
    const std::size_t w = pos / kWordBits;
    const std::size_t offset = pos % kWordBits;
    std::uint64_t top = words[w] << offset;
    if (offset + count > kWordBits) {
        top |= words[w + 1] >> (kWordBits - offset);
    }
    return top >> (kWordBits - count);
}

template <typename Words>
std::uint16_t Crc15Of(const Words& words, std::size_t count)
{
    // Leading zero bits leave a register at 0 as it is: the first chunk is
    // the odd bits at the head, as if zeros went before them.
    std::uint16_t crc = 0;
    std::size_t pos = count % kCrcChunkBits;
    if (pos != 0) {
        crc = CrcChunk(crc, static_cast<unsigned>(BitsAt(words, 0, static_cast<unsigned>(pos))));
    }
    for (; pos < count; pos += kCrcChunkBits) {
        crc = CrcChunk(crc, static_cast<unsigned>(BitsAt(words, pos, kCrcChunkBits)));
    }
    return crc;
}

// Set bits of a word, without the library call a plain build makes of the builtin.
unsigned PopCount(std::uint64_t word)
{
    constexpr std::uint64_t kPairs = 0x5555555555555555ULL;
    constexpr std::uint64_t kNibblePairs = 0x3333333333333333ULL;
    constexpr std::uint64_t kNibbles = 0x0F0F0F0F0F0F0F0FULL;
    constexpr std::uint64_t kByteSum = 0x0101010101010101ULL;
    constexpr unsigned kTopByte = kWordBits - kBitsPerByte;
    word -= (word >> 1) & kPairs;
    word = (word & kNibblePairs) + ((word >> 2) & kNibblePairs);
    word = (word + (word >> 4)) & kNibbles;
    return static_cast<unsigned>((word * kByteSum) >> kTopByte);
}

void SetBit(std::uint64_t* words, std::size_t pos)
{
    words[pos / kWordBits] |= std::uint64_t{1} << (kWordBits - 1 - pos % kWordBits);
}

// Bit k of the result set: the sequence's bits k-4..k are equal, a run of
// five ending at k (meaningless for k < 4). One word of it, from word w of
// the sequence and the four bits before it.
template <typename Words>
std::uint64_t RunsOfFiveEndingIn(const Words& words, std::size_t w)
{
    static_assert(kStuffRunLength == 5, "the four comparisons below");
    const std::uint64_t x = words[w];
    const std::uint64_t before = w > 0 ? words[w - 1] : 0;
    // Bit k of `back(n)`: bit k - n of the sequence.
    auto back = [x, before](unsigned n) { return (x >> n) | (before << (kWordBits - n)); };
    return ~((x ^ back(1)) | (x ^ back(2)) | (x ^ back(3)) | (x ^ back(4)));
}

// Index of the first set bit at or after `from`, or `limit` when there is none before it.
template <typename Words>
std::size_t FirstSetFrom(const Words& marks, std::size_t from, std::size_t limit)
{
    for (std::size_t w = from / kWordBits; w * kWordBits < limit; ++w) {
        std::uint64_t word = marks[w];
        if (w == from / kWordBits) {
            word &= ~std::uint64_t{0} >> (from % kWordBits);
        }
        if (word != 0) {
            return std::min<std::size_t>(w * kWordBits + static_cast<std::size_t>(__builtin_clzll(word)), limit);
        }
    }
    return limit;
}

// Marks in `stuffAfter` every bit after which a stuff bit goes on the wire;
// returns how many. A run of five equal bits ends in a stuff bit, which
// starts the next run: after a stuff bit behind bit j the next one follows
// bit j + 4 when those four bits all differ from bit j (the stuff bit and
// they make five), and otherwise ends the first run of five real bits that
// begins after j. So the work goes by stuff bits, not by bits.
template <typename Words>
unsigned MarkStuffBits(const Words& words, std::size_t count, std::uint64_t* stuffAfter)
{
    constexpr unsigned kRunBits = kStuffRunLength;
    constexpr unsigned kLast = kRunBits - 1;
    constexpr std::uint64_t kZeroThenOnes = (std::uint64_t{1} << kLast) - 1;  // 0 1111
    constexpr std::uint64_t kOneThenZeros = std::uint64_t{1} << kLast;        // 1 0000
    Words runEnds = words;
    for (std::size_t w = 0; w * kWordBits < count; ++w) {
        runEnds[w] = RunsOfFiveEndingIn(words, w);
    }
    unsigned total = 0;
    std::size_t at = FirstSetFrom(runEnds, kLast, count);
    while (at < count) {
        SetBit(stuffAfter, at);
        ++total;
        if (at + kRunBits <= count) {
            const std::uint64_t next = BitsAt(words, at, kRunBits);
            if (next == kZeroThenOnes || next == kOneThenZeros) {
                at += kLast;
                continue;
            }
        }
        at = FirstSetFrom(runEnds, at + kRunBits, count);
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
    if (length > 0) {
        std::uint64_t data = 0;
        for (std::uint8_t i = 0; i < length; ++i) {
            data = data << kBitsPerByte | frame.data[i];
        }
        bits.Append(data, length * kBitsPerByte);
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
