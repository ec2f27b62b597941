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

// The eight data bytes as one number, the first byte on top (written out,
// so that the compiler makes it one load where the host allows).
std::uint64_t DataWord(const Frame& frame)
{
    static_assert(sizeof(frame.data) * kBitsPerByte == 64, "eight data bytes");
    const auto& d = frame.data;
    auto at = [&d](unsigned i) { return std::uint64_t{d[i]} << (kBitsPerByte * (sizeof(d) - 1 - i)); };
    return at(0) | at(1) | at(2) | at(3) | at(4) | at(5) | at(6) | at(7);
}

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

// The register after one input byte b followed by 8 * k zero bits, starting
// from 0: table k. The CRC is linear and its register (15 bits) is shorter
// than a chunk of 16 or 64 bits, so feeding a chunk to the register is
// feeding chunk ^ (register << (chunk bits - 15)) to a register at 0, which
// splits into one lookup per byte of it.
constexpr unsigned kCrcTableCount = 8;
using CrcTables = std::array<std::array<std::uint16_t, kByteValues>, kCrcTableCount>;
constexpr CrcTables MakeCrcTables()
{
    CrcTables tables{};
    for (unsigned byte = 0; byte < kByteValues; ++byte) {
        std::uint16_t crc = 0;
        for (unsigned i = kBitsPerByte; i-- > 0;) {
            crc = CrcStep(crc, ((byte >> i) & 1u) != 0);
        }
        for (unsigned k = 0; k < kCrcTableCount; ++k) {
            tables[k][byte] = crc;
            for (unsigned i = 0; i < kBitsPerByte; ++i) {
                crc = CrcStep(crc, false);
            }
        }
    }
    return tables;
}
constexpr CrcTables kCrcTables = MakeCrcTables();
constexpr unsigned kByteMask = kByteValues - 1;

// The register after 16 more input bits.
constexpr unsigned kCrcChunkBits = 2 * kBitsPerByte;
std::uint16_t CrcChunk(std::uint16_t crc, unsigned chunk)
{
    const unsigned in = chunk ^ (static_cast<unsigned>(crc) << (kCrcChunkBits - kCrcBits));
    return static_cast<std::uint16_t>(kCrcTables[1][(in >> kBitsPerByte) & kByteMask] ^ kCrcTables[0][in & kByteMask]);
}

// The register after 64 more input bits.
std::uint16_t CrcWord(std::uint16_t crc, std::uint64_t word)
{
    static_assert(std::size_t{kCrcTableCount} * kBitsPerByte == kWordBits, "a table per byte of the word");
    const std::uint64_t in = word ^ (std::uint64_t{crc} << (kWordBits - kCrcBits));
    auto byte = [in](unsigned k) { return kCrcTables[k][(in >> (k * kBitsPerByte)) & kByteMask]; };
    return static_cast<std::uint16_t>(byte(0) ^ byte(1) ^ byte(2) ^ byte(3) ^ byte(4) ^ byte(5) ^ byte(6) ^ byte(7));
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

// The same for a sequence in two words, a word at a time: the words are
// shifted right so that the sequence ends on a word boundary (zeros ahead of
// it, which change nothing).
std::uint16_t Crc15Of(const std::array<std::uint64_t, PackedBits::kWords>& words, std::size_t count)
{
    static_assert(PackedBits::kWords == 2, "two words");
    const std::size_t pad = (kWordBits - count % kWordBits) % kWordBits;
    const std::uint64_t high = words[0] >> pad;
    if (count + pad <= kWordBits) {
        return count == 0 ? 0 : CrcWord(0, high);
    }
    const std::uint64_t low = (words[1] >> pad) | ((words[0] << 1) << (kWordBits - 1 - pad));
    return CrcWord(CrcWord(0, high), low);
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

// Two marks of each bit k of a sequence, from the four bits before it: it
// ends a run of five equal bits (k-4..k), or it ends a run of four (k-3..k)
// that follows a different bit (k-4). Meaningless for k < 4.
struct RunMarks {
    std::uint64_t fiveEqual;
    std::uint64_t fourAfterChange;
};

// The marks of word x, the word before it being `before` (0 for the first).
inline RunMarks RunMarksOf(std::uint64_t x, std::uint64_t before)
{
    static_assert(kStuffRunLength == 5, "the comparisons below");
    // Bit k of `back(n)`: bit k - n of the sequence.
    auto back = [x, before](unsigned n) { return (x >> n) | (before << (kWordBits - n)); };
    const std::uint64_t lastFourDiffer = (x ^ back(1)) | (x ^ back(2)) | (x ^ back(3));
    const std::uint64_t fifthDiffers = x ^ back(4);
    return RunMarks{~(lastFourDiffer | fifthDiffers), ~lastFourDiffer & fifthDiffers};
}

template <typename Words>
RunMarks RunMarksOfWord(const Words& words, std::size_t w)
{
    return RunMarksOf(words[w], w > 0 ? words[w - 1] : 0);
}

bool BitSet(const std::uint64_t* words, std::size_t pos)
{
    return ((words[pos / kWordBits] >> (kWordBits - 1 - pos % kWordBits)) & 1u) != 0;
}

// Index of the first set bit at or after `from`, or `limit` when there is none before it.
std::size_t FirstSetFrom(const std::uint64_t* marks, std::size_t from, std::size_t limit)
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
// bit j + 4 when those four bits are equal and differ from bit j (the stuff
// bit and they make five), and otherwise ends the first run of five real
// bits that begins after j. So the work goes by stuff bits, not by bits.
template <typename Words>
unsigned MarkStuffBits(const Words& words, std::size_t count, std::uint64_t* stuffAfter)
{
    constexpr unsigned kLast = kStuffRunLength - 1;
    Words fiveEqual = words;
    Words fourAfterChange = words;
    for (std::size_t w = 0; w * kWordBits < count; ++w) {
        const RunMarks marks = RunMarksOfWord(words, w);
        fiveEqual[w] = marks.fiveEqual;
        fourAfterChange[w] = marks.fourAfterChange;
    }
    unsigned total = 0;
    std::size_t at = FirstSetFrom(fiveEqual.data(), kLast, count);
    while (at < count) {
        SetBit(stuffAfter, at);
        ++total;
        if (at + kLast < count && BitSet(fourAfterChange.data(), at + kLast)) {
            at += kLast;
        } else {
            at = FirstSetFrom(fiveEqual.data(), at + kStuffRunLength, count);
        }
    }
    return total;
}

// The same for a sequence in two words, the marks held in registers; also
// counts into `before` the stuff bits after bits ahead of `index`.
unsigned MarkStuffBits(const std::array<std::uint64_t, PackedBits::kWords>& words, std::size_t count,
                       std::uint64_t* stuffAfter, std::size_t index, unsigned& before)
{
    static_assert(PackedBits::kWords == 2, "two words");
    constexpr unsigned kLast = kStuffRunLength - 1;
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    // Marks past the sequence's end are found past `count`, which ends the search.
    const RunMarks high = RunMarksOf(words[0], 0);
    const RunMarks low = RunMarksOf(words[1], words[0]);
    const std::uint64_t fiveHigh = high.fiveEqual & (kAll >> kLast);
    const std::uint64_t fiveLow = low.fiveEqual;
    auto nextFive = [&](std::size_t from) -> std::size_t {
        if (from < kWordBits) {
            const std::uint64_t w = fiveHigh & (kAll >> from);
            if (w != 0) {
                return static_cast<std::size_t>(__builtin_clzll(w));
            }
            from = kWordBits;
        }
        if (from < 2 * kWordBits) {
            const std::uint64_t w = fiveLow & (kAll >> (from - kWordBits));
            if (w != 0) {
                return kWordBits + static_cast<std::size_t>(__builtin_clzll(w));
            }
        }
        return count;
    };
    auto fourAfterChange = [&](std::size_t pos) {
        const std::uint64_t w = pos < kWordBits ? high.fourAfterChange : low.fourAfterChange;
        return ((w >> (kWordBits - 1 - pos % kWordBits)) & 1u) != 0;
    };
    unsigned total = 0;
    unsigned ahead = 0;
    std::size_t at = nextFive(kLast);
    while (at < count) {
        SetBit(stuffAfter, at);
        ++total;
        ahead += at < index ? 1 : 0;
        if (at + kLast < count && fourAfterChange(at + kLast)) {
            at += kLast;
        } else {
            at = nextFive(at + kStuffRunLength);
        }
    }
    before = ahead;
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
    unsigned before = 0;
    return MarkStuffBits(bits.Words(), bits.size(), marks.data(), 0, before);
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
        bits.Append(DataWord(frame) >> (kBitsPerByte * (frame.data.size() - length)), length * kBitsPerByte);
    }
    fb.dataBits = length * kBitsPerByte;
    fb.crc = Crc15(bits);
    bits.Append(fb.crc, kCrcBits);
    const unsigned firstAfterControl = kSofBits + fb.arbitrationBits + fb.controlBits;
    unsigned stuffAhead = 0;
    fb.stuffBits = MarkStuffBits(bits.Words(), bits.size(), fb.stuffAfter.data(), firstAfterControl, stuffAhead);
    fb.wireBitsThroughControl = firstAfterControl + 1 + stuffAhead;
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
