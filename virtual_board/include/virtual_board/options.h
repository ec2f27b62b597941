// The board options every board program understands.
#pragma once

#include <string>
#include <vector>

#include "sim_core/options.h"
#include "sim_core/parsed.h"
#include "virtual_board/board.h"

namespace vboard {

// A board program's command line: the board it asks for, or help.
struct BoardCommand {
    BoardConfig config;
    bool help = false;  // --help or -h was given
};

// The entries of the board options, bound to `config` and `help` (the bus's
// own among them, vbus::BusOptions).
std::vector<simcore::Option> BoardOptions(BoardConfig& config, bool& help);
// What the options cannot refuse one at a time (two recordings in one file).
simcore::Applied CheckBoardConfig(const BoardConfig& config);

// The board options alone, as a board program built for the host takes them;
// the reason is one line naming the option.
simcore::Parsed<BoardCommand> ParseBoardOptions(const std::vector<std::string>& args);
// "usage: PROGRAM [board options]" and a line for each option.
std::string BoardOptionsHelp(const std::string& program);

}  // namespace vboard
