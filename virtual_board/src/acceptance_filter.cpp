#include "virtual_board/acceptance_filter.h"

#include "virtual_board/controller_regs.h"

namespace vboard {

namespace {

// Bits that take part in the comparison, per layout.
constexpr std::uint32_t kSingleExtCare = 0xFFFFFFFCu;    // ID28..0, RTR
constexpr std::uint32_t kSingleStdCare = 0xFFF00000u;    // ID10..0, RTR
constexpr std::uint32_t kSingleData1Care = 0x0000FF00u;  // data byte 1
constexpr std::uint32_t kSingleData2Care = 0x000000FFu;  // data byte 2
constexpr std::uint32_t kStdIdRtrCare = 0xFFF0u;         // dual: ID10..0, RTR in one filter's 16 bits
constexpr unsigned kHalfBits = 16;
constexpr std::uint32_t kHalfMask = 0xFFFFu;
constexpr unsigned kExtDualShift = 13;  // dual filters see ID28..13

// Single filter positions: extended ID28..0 from bit 3, RTR in bit 2; standard
// ID10..0 from bit 21, RTR in bit 20, data byte 1 from bit 8, data byte 2 from bit 0.
constexpr unsigned kSingleExtIdShift = 3;
constexpr unsigned kSingleExtRtrShift = 2;
constexpr unsigned kSingleStdIdShift = 21;
constexpr unsigned kSingleStdRtrShift = 20;
constexpr unsigned kSingleData1Shift = 8;

constexpr unsigned kBasicIdShift = 3;  // BasicCAN compares ID10..3
constexpr std::uint32_t kByteMask = 0xFF;
constexpr std::uint8_t kNibbleMask = 0x0F;
constexpr unsigned kNibbleBits = 4;
constexpr std::size_t kDualLowNibbleByte = 3;  // dual filter 1 takes data byte 1's low nibble from byte 3

std::uint32_t Word(const FilterBytes& b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// A bit pattern matches when every bit that matters and is not masked (mask bit 1) equals the code.
bool Matches(std::uint32_t value, std::uint32_t code, std::uint32_t mask, std::uint32_t care)
{
    return ((value ^ code) & ~mask & care) == 0;
}

bool SingleAccepts(const vbus::Frame& frame, std::uint32_t code, std::uint32_t mask)
{
    const std::uint32_t rtr = frame.remote ? 1u : 0u;
    if (frame.extended) {
        return Matches((frame.id << kSingleExtIdShift) | (rtr << kSingleExtRtrShift), code, mask, kSingleExtCare);
    }
    const std::uint8_t n = frame.DataLength();
    std::uint32_t value = (frame.id << kSingleStdIdShift) | (rtr << kSingleStdRtrShift);
    std::uint32_t care = kSingleStdCare;
    if (n >= 1) {
        value |= std::uint32_t{frame.data[0]} << kSingleData1Shift;
        care |= kSingleData1Care;
    }
    if (n >= 2) {
        value |= frame.data[1];
        care |= kSingleData2Care;
    }
    return Matches(value, code, mask, care);
}

bool DualAccepts(const vbus::Frame& frame, const FilterBytes& codeBytes, const FilterBytes& maskBytes)
{
    // Filter 1 on code/mask bytes 0 and 1 (plus byte 3's low nibble), filter 2 on bytes 2 and 3.
    const std::uint32_t code = Word(codeBytes);
    const std::uint32_t mask = Word(maskBytes);
    const std::uint32_t code1 = code >> kHalfBits;
    const std::uint32_t mask1 = mask >> kHalfBits;
    const std::uint32_t code2 = code & kHalfMask;
    const std::uint32_t mask2 = mask & kHalfMask;
    if (frame.extended) {
        const std::uint32_t id28to13 = frame.id >> kExtDualShift;
        return Matches(id28to13, code1, mask1, kHalfMask) || Matches(id28to13, code2, mask2, kHalfMask);
    }
    const std::uint32_t rtr = frame.remote ? 1u : 0u;
    const std::uint32_t idRtr = (frame.id << canreg::FieldShift(canreg::kStdIdLow)) | (rtr << kNibbleBits);
    bool pass1 = Matches(idRtr, code1, mask1, kStdIdRtrCare);
    if (pass1 && frame.DataLength() >= 1) {
        const std::uint8_t d = frame.data[0];
        pass1 = Matches(d >> kNibbleBits, code1 & kNibbleMask, mask1 & kNibbleMask, kNibbleMask) &&
                Matches(d & kNibbleMask, codeBytes[kDualLowNibbleByte] & kNibbleMask,
                        maskBytes[kDualLowNibbleByte] & kNibbleMask, kNibbleMask);
    }
    const bool pass2 = Matches(idRtr, code2, mask2, kStdIdRtrCare);
    return pass1 || pass2;
}

}  // namespace

bool FilterAccepts(const vbus::Frame& frame, const FilterBytes& code, const FilterBytes& mask, FilterMode mode)
{
    switch (mode) {
    case FilterMode::Basic:
        return !frame.extended && Matches(frame.id >> kBasicIdShift, code[0], mask[0], kByteMask);
    case FilterMode::Single:
        return SingleAccepts(frame, Word(code), Word(mask));
    case FilterMode::Dual:
        return DualAccepts(frame, code, mask);
    }
    return false;
}

}  // namespace vboard
