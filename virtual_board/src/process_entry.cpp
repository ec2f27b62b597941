#include "virtual_board/process_entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "terminal.h"
#include "virtual_board/options.h"

namespace vboard {

namespace {

constexpr int kUsageStatus = 2;

std::vector<simcore::Option> Table(const BoardProgram& program, BoardConfig& config, bool& help)
{
    std::vector<simcore::Option> table = program.options;
    auto board = BoardOptions(config, help);
    table.insert(table.end(), board.begin(), board.end());
    return table;
}

// The status of a run whose outputs were flushed last: a failed output wins.
int FinalStatus(const Board& board, int status)
{
    return board.OutputsFailed() ? kOutputFailureStatus : status;
}

}  // namespace

std::string BoardProgramHelp(const BoardProgram& program)
{
    BoardConfig config;
    bool help = false;
    return "usage: " + program.usage + "\n" + simcore::OptionsHelp(Table(program, config, help));
}

int RunBoardProcess(const BoardProgram& program, const std::vector<std::string>& args)
{
    BoardConfig config;
    bool help = false;
    auto parsed = simcore::ParseOptions(Table(program, config, help), args, program.positional);
    if (parsed && !help) {
        parsed = CheckBoardConfig(config);
    }
    if (parsed && !help && program.check) {
        parsed = program.check();
    }
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\n", program.name.c_str(), parsed.why().c_str());
        return kUsageStatus;
    }
    if (help) {
        std::fputs(BoardProgramHelp(program).c_str(), stdout);
        return 0;
    }
    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program.name.c_str(), e.what());
        return kUsageStatus;
    }
    InstallStopSignals();
    // The board ends the program from inside a service call: what is left of
    // the program (its atexit handlers) must not run on a board that stopped.
    board->SetStopHandler([](const BoardStop& stop) {
        std::fputs(stop.message.c_str(), stderr);
        std::_Exit(stop.status);
    });
    // A program that ends with exit() still leaves complete recordings.
    std::atexit([] {
        if (Board* current = Board::Current()) {
            current->Flush();
        }
    });
    int status = program.run(*board);
    board->Flush();
    status = FinalStatus(*board, status);
    board.reset();  // restores the terminal
    return status;
}

}  // namespace vboard
