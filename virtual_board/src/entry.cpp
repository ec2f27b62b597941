// The process entry of a board program: the board takes the command line,
// sets itself up and then runs the program's own main().
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "terminal.h"
#include "virtual_board/board.h"
#include "virtual_board/options.h"

extern "C" int __real_main();

extern "C" int __wrap_main(int argc, char** argv)
{
    std::string program = argc > 0 ? argv[0] : "board-program";
    if (auto slash = program.rfind('/'); slash != std::string::npos) {
        program = program.substr(slash + 1);
    }
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    vboard::OptionsOutcome options = vboard::ParseBoardOptions(args);
    if (!options.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), options.error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(vboard::BoardOptionsHelp(program).c_str(), stdout);
        return 0;
    }
    std::unique_ptr<vboard::Board> board;
    try {
        board = std::make_unique<vboard::Board>(*options.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        return 2;
    }
    vboard::InstallStopSignals();
    // The board ends the program from inside a service call: what is left of
    // the program (its atexit handlers) must not run on a board that stopped.
    board->SetStopHandler([](const vboard::BoardStop& stop) {
        std::fputs(stop.message.c_str(), stderr);
        std::_Exit(stop.status);
    });
    // A program that ends with exit() still leaves complete recordings.
    std::atexit([] {
        if (vboard::Board* current = vboard::Board::Current()) {
            current->Flush();
        }
    });
    int status = __real_main();
    board->Flush();
    const bool failed = board->OutputsFailed();
    board.reset();
    return failed ? 1 : status;
}
