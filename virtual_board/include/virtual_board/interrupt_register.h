// The CAN controller's interrupt register and interrupt output as rules,
// apart from the causes that raise its bits (the same in PeliCAN and BasicCAN
// mode, which differ only in their enable bits):
// - a cause sets its bit only while its enable bit is set;
// - RI is not latched: it is set while a message waits in the receive buffer
//   and RIE is set;
// - reading the register clears every bit but RI;
// - the output is active while any bit of the register is set, so writing
//   the enables neither clears a bit that is set nor releases the output
//   (except RI, which follows RIE);
// - DOI is raised when the data overrun status goes from 0 to 1, so once per
//   overrun until a clear-data-overrun command.
#pragma once

#include <cstdint>

#include "virtual_board/controller_regs.h"

namespace vboard {

class InterruptRegister {
public:
    // Causes that arise now, with the enable bits in force.
    void Raise(std::uint8_t causes, std::uint8_t enables)
    {
        latched_ = static_cast<std::uint8_t>(latched_ | (causes & enables & kLatching));
    }

    // The register as a read shows it.
    std::uint8_t Value(bool messageWaiting, std::uint8_t enables) const
    {
        const bool ri = messageWaiting && (enables & canreg::kIrRi) != 0;
        return static_cast<std::uint8_t>(latched_ | (ri ? canreg::kIrRi : 0));
    }

    // A read: the value, then every bit but RI cleared.
    std::uint8_t Read(bool messageWaiting, std::uint8_t enables)
    {
        const std::uint8_t value = Value(messageWaiting, enables);
        latched_ = 0;
        return value;
    }

    bool OutputActive(bool messageWaiting, std::uint8_t enables) const { return Value(messageWaiting, enables) != 0; }

    // Bits cleared without a read (reset mode, hardware reset).
    void Clear(std::uint8_t bits) { latched_ = static_cast<std::uint8_t>(latched_ & ~bits); }

    // The bits set that a read clears.
    std::uint8_t Latched() const { return latched_; }

    // Whether a change of the data overrun status raises DOI.
    static constexpr bool OverrunRaisesDoi(bool dosBefore, bool dosAfter) { return !dosBefore && dosAfter; }

private:
    static constexpr std::uint8_t kLatching = static_cast<std::uint8_t>(~canreg::kIrRi);
    std::uint8_t latched_ = 0;
};

}  // namespace vboard
