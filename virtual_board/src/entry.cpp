// The process entry of a board program built for the host: the board takes
// the command line, sets itself up and then runs the program's own main().
#include <string>
#include <vector>

#include "virtual_board/process_entry.h"

// The linker's --wrap=main names these two.
extern "C" int __real_main();  // NOLINT(bugprone-reserved-identifier)

extern "C" int __wrap_main(int argc, char** argv)  // NOLINT(bugprone-reserved-identifier)
{
    std::string name = argc > 0 ? argv[0] : "board-program";
    if (auto slash = name.rfind('/'); slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    vboard::BoardProgram program;
    program.name = name;
    program.usage = name + " [board options]";
    program.run = [](vboard::Board&) { return __real_main(); };
    return vboard::RunBoardProcess(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
