// What the ring and routine tests share: the peripheral block's writes in a
// trace, whether the controller still holds a frame, and frames delivered one
// at a time as the routine serves them.
#pragma once

#include <vector>

#include "driver_fixture.h"

namespace drvtest {

inline std::vector<iotrace::Access> PcbWrites(const std::vector<iotrace::Access>& trace)
{
    std::vector<iotrace::Access> out;
    for (const iotrace::Access& a : trace) {
        if (a.kind == "W16" && (a.port == vboard::pcb::kEoi || a.port == vboard::pcb::kInt0Control)) {
            out.push_back(a);
        }
    }
    return out;
}

inline bool ControllerHoldsAFrame(vboard::Board& b)
{
    return (b.Can().Read(vboard::canreg::kSr) & vboard::canreg::kSrRbs) != 0;
}

// Delivers frames Numbered(first..first+n-1), each after the routine has served the one before.
inline void DeliverPaced(DriverTest& t, vboard::Board& b, unsigned first, unsigned n)
{
    (void)t;
    for (unsigned i = first; i < first + n; ++i) {
        b.Can().OnRxFrame(b.Now(), Numbered(i));
        b.RunFor(0);
        b.RunFor(100 * kNanosPerMicro);
    }
}

}  // namespace drvtest
