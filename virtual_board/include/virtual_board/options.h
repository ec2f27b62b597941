// The board options every board program understands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "virtual_board/board.h"

namespace vboard {

struct OptionsOutcome {
    std::optional<BoardConfig> config;  // set when the options are good
    bool help = false;                  // --help was given
    std::string error;                  // one line naming the option, when they are not
};

OptionsOutcome ParseBoardOptions(const std::vector<std::string>& args);
std::string BoardOptionsHelp(const std::string& program);

}  // namespace vboard
