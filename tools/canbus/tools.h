// The command-line tools of canbus, in the manner of can-utils: each takes
// the bus server's link address where the can-utils command takes the
// interface.
//   canbus send HOST:PORT FRAME          (cansend)
//   canbus gen HOST:PORT [options]       (cangen)
//   canbus dump HOST:PORT[,FILTERS] [options]  (candump)
//   canbus stats HOST:PORT [options]     (canbusload)
#pragma once

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_core/parsed.h"

namespace canbus {

// A command line a tool cannot take: its message is one line for the user,
// and the tool ends with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A tool's command line as parsed: the command to run, or none once `help`'s
// text is printed for --help; a command line refused throws UsageError.
template <typename Command>
std::optional<Command> CommandToRun(const simcore::Parsed<Command>& command, std::string (*help)())
{
    if (!command) {
        throw UsageError(command.why());
    }
    if (command->help) {
        std::fputs(help().c_str(), stdout);
        return std::nullopt;
    }
    return *command;
}

// Each returns the exit status; throws UsageError for a bad command line and
// std::runtime_error when the server cannot be reached or is lost.
int RunSend(const std::vector<std::string>& args);
int RunGen(const std::vector<std::string>& args);
int RunDump(const std::vector<std::string>& args);
int RunStats(const std::vector<std::string>& args);

// Whether `name` is one of the tools.
bool IsTool(const std::string& name);
int RunTool(const std::string& name, const std::vector<std::string>& args);
std::string ToolsUsage();

}  // namespace canbus
