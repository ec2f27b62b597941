// canbus: a bus server. One virtual CAN bus in real time, shared by board
// programs (board option --bus) and socketcand clients.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "server.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(canbus::ServerUsage().c_str(), stdout);
        return 0;
    }
    std::string error;
    auto options = canbus::ParseServerOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "canbus: %s\n", error.c_str());
        return 2;
    }
    try {
        canbus::Server server(*options);
        return server.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "canbus: %s\n", e.what());
        return 1;
    }
}
