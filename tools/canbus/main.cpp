// canbus: a bus server. One virtual CAN bus in real time, shared by board
// programs (board option --bus) and socketcand clients; and, as its
// subcommands, the tools that work on a running server's bus (tools.h).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "server.h"
#include "tools.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && canbus::IsTool(args[0])) {
        const std::string tool = args[0];
        try {
            return canbus::RunTool(tool, std::vector<std::string>(args.begin() + 1, args.end()));
        } catch (const canbus::UsageError& e) {
            std::fprintf(stderr, "canbus %s: %s\n", tool.c_str(), e.what());
            return 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "canbus %s: %s\n", tool.c_str(), e.what());
            return 1;
        }
    }
    auto command = canbus::ParseServerOptions(args);
    if (!command) {
        std::fprintf(stderr, "canbus: %s\n", command.why().c_str());
        return 2;
    }
    if (command->help) {
        std::fputs(canbus::ServerUsage().c_str(), stdout);
        std::fputs(canbus::ToolsUsage().c_str(), stdout);
        return 0;
    }
    try {
        canbus::Server server(command->options);
        return server.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "canbus: %s\n", e.what());
        return 1;
    }
}
