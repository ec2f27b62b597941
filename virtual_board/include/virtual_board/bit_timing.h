// The bit timing set in BTR0 and BTR1, and whether a node with it can take
// part on a bus of a given rate.
#pragma once

#include <cstdint>

namespace vboard {

struct BitTiming {
    unsigned prescaler = 1;  // BRP + 1: one quantum is this many 125 ns units
    unsigned jumpWidth = 1;  // SJW + 1, in quanta
    unsigned phase1 = 1;     // TSEG1 + 1, in quanta
    unsigned phase2 = 1;     // TSEG2 + 1, in quanta
    bool tripleSampling = false;

    unsigned QuantaPerBit() const { return 1 + phase1 + phase2; }  // with the sync segment
};

BitTiming DecodeBitTiming(std::uint8_t btr0, std::uint8_t btr1);

// True when the node's bit rate lies within the tolerance its phase segments
// and jump width allow around `busBitRate`; never for a rate of 0.
bool TimingFits(const BitTiming& timing, std::uint32_t busBitRate);

}  // namespace vboard
