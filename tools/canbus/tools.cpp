/*
 * Picks a command-line tool by name and runs it, and holds the usage text for them all; RunTool
 * relies on IsTool having accepted the name first.
 */
#include "tools.h"

namespace canbus {

// The match is exact and case-sensitive: "Send" or an empty name gives false.
bool IsTool(const std::string& name)
{
    return name == "send" || name == "gen" || name == "dump" || name == "stats";
}

int RunTool(const std::string& name, const std::vector<std::string>& args)
{
    if (name == "send") {
        return RunSend(args);
    }
    if (name == "gen") {
        return RunGen(args);
    }
    if (name == "dump") {
        return RunDump(args);
    }
    // Reached by any name not matched above, so a tool added to IsTool alone would run as stats.
    return RunStats(args);
}

std::string ToolsUsage()
{
    // Written by hand, unlike each tool's --help, so a changed option must be changed here too.
    return "tools on a running server's bus (HOST:PORT is its --listen address):\n"
           "  canbus send HOST:PORT FRAME                  one frame, as cansend (123#DEADBEEF, 12345678#, 123#R4)\n"
           "  canbus gen HOST:PORT [-g MS] [-I r|i|ID] [-L r|i|LEN] [-D r|i|DATA] [-n COUNT] [-e] [-R] [-m] [--seed "
           "N]\n"
           "                                               generated traffic, as cangen\n"
           "  canbus dump HOST:PORT[,FILTER...] [-L] [-t a|d|z] [-n COUNT] [-e]\n"
           "                                               the frames, as candump (FILTER: ID:MASK, ID~MASK, #ERRMASK, "
           "j)\n"
           "  canbus stats HOST:PORT [-i MS] [-n COUNT]    the exact bus load, as canbusload\n";
}

}  // namespace canbus
