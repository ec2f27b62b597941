// The board settings of tests that call the driver and the runtime directly:
// virtual clock, console kept in memory, no terminal, no peer on the bus.
#pragma once

#include "virtual_board/board.h"

namespace testsupport {

inline vboard::BoardConfig VirtualConfig(vboard::CpuProfile cpu = vboard::CpuProfile::Mhz40)
{
    vboard::BoardConfig cfg;
    cfg.clock = vboard::ClockMode::Virtual;
    cfg.cpu = cpu;
    cfg.consoleToStdout = false;
    cfg.terminalKeys = false;
    cfg.bus.peer = vboard::PeerKind::None;
    return cfg;
}

}  // namespace testsupport
