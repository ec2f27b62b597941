// canbus: a bus server. One virtual CAN bus in real time, shared by board
// programs (board option --bus) and socketcand clients.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "server.h"

int main(int argc, char** argv)
{
    auto command = canbus::ParseServerOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!command) {
        std::fprintf(stderr, "canbus: %s\n", command.why().c_str());
        return 2;
    }
    if (command->help) {
        std::fputs(canbus::ServerUsage().c_str(), stdout);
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
