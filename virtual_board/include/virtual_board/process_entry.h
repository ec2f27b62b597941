// The process entry of every program that runs on a board: the host build of
// a program (board/src/entry.cpp) and board86 alike. One place reads the
// command line, sets the board up, installs the stop signals, owns the
// terminal, flushes the outputs at the end and chooses the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim_core/options.h"
#include "virtual_board/board.h"

namespace vboard {

// What a program adds to the board's entry.
struct BoardProgram {
    std::string name;   // before every error line ("recv_irq: ...")
    std::string usage;  // the help's first line after "usage: "
    // Options of the program's own, listed before the board's.
    std::vector<simcore::Option> options;
    // Takes an argument that is no option (nullptr: none is allowed).
    std::function<simcore::Applied(const std::string&)> positional;
    // Checks the command line once it is read (an argument that is missing).
    std::function<simcore::Applied()> check;
    // Runs the program on the board; returns its exit status.
    std::function<int(Board&)> run;
};

// Runs `program` with the command line `args` (without the program's name);
// returns the exit status: 2 for a bad command line or a board that cannot be
// set up, 1 when an output failed (whatever ended the run: the status is
// chosen after the last flush), else the program's own. A stop the board
// reports (a stop signal, the time limit, a failed output) ends the process
// where it happens, with its outputs complete and the terminal restored.
int RunBoardProcess(const BoardProgram& program, const std::vector<std::string>& args);

// The help text of `program`: its usage line, its options, the board's.
std::string BoardProgramHelp(const BoardProgram& program);

}  // namespace vboard
