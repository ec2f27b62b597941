#include "virtual_board/bit_timing.h"

#include <algorithm>

#include "sim_core/nanos.h"
#include "virtual_board/controller_regs.h"

namespace vboard {

using namespace canreg;

BitTiming DecodeBitTiming(std::uint8_t btr0, std::uint8_t btr1)
{
    BitTiming t;
    t.prescaler = FieldGet(kBtr0Brp, btr0) + 1u;
    t.jumpWidth = FieldGet(kBtr0Sjw, btr0) + 1u;
    t.phase1 = FieldGet(kBtr1Tseg1, btr1) + 1u;
    t.phase2 = FieldGet(kBtr1Tseg2, btr1) + 1u;
    t.tripleSampling = (btr1 & kBtr1Sam) != 0;
    return t;
}

bool TimingFits(const BitTiming& timing, std::uint32_t busBitRate)
{
    if (busBitRate == 0) {
        return false;
    }
    const std::uint64_t ps1 = timing.phase1;
    const std::uint64_t ps2 = timing.phase2;
    const std::uint64_t q = timing.QuantaPerBit();

    // The node's bit time is p x q x 125 ns. Its rate fits the bus when
    //   |f_node - f_bus| / f_bus <= min(min(PS1, PS2) / (2 x (13 x q - PS2)), SJW / (20 x q)).
    // With T = the node's bit time in ns, |f_node - f_bus| / f_bus = |1e9 - f_bus x T| / (f_bus x T);
    // both sides are compared as exact integer fractions.
    const std::uint64_t t = std::uint64_t{timing.prescaler} * q * kQuantumUnitNanos;
    const std::uint64_t busTimesT = std::uint64_t{busBitRate} * t;
    const std::uint64_t second = simcore::kNanosPerSecond;
    const std::uint64_t deviation = busTimesT > second ? busTimesT - second : second - busTimesT;
    const std::uint64_t phaseLimitDen = 2 * (13 * q - ps2);
    const std::uint64_t jumpLimitDen = 20 * q;
    return deviation * phaseLimitDen <= std::min(ps1, ps2) * busTimesT &&
           deviation * jumpLimitDen <= timing.jumpWidth * busTimesT;
}

}  // namespace vboard
