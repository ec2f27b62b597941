// canbus gen: generated traffic on a bus server's bus, with cangen's options.
#include <cstdio>
#include <limits>

#include "client_bus.h"
#include "tool_options.h"
#include "tools.h"
#include "virtual_bus/generator.h"

namespace canbus {

int RunGen(const std::vector<std::string>& args)
{
    const auto command = CommandToRun(ParseGenCommand(args), GenHelp);
    if (!command) {
        return 0;
    }
    const vbus::GenSettings& settings = command->settings;
    ClientBus client(command->server, "gen");
    vbus::GenNode node(client.Bus(), settings);
    // Declared last, so it is destroyed first: the link closes while the node and the local bus
    // still exist.
    auto joined = client.Join(node);
    client.RunUntil([&node] { return node.Finished(); }, std::numeric_limits<simcore::Nanos>::max() / 2);
    // One more turn of the link: the limit of 0 cannot move local time on, and the condition ends
    // the loop after a single pass.
    client.RunUntil([] { return true; }, 0);
    // Without a count there is no total to fall short of, so a stop is silent.
    if (!node.Finished() && settings.count) {
        std::fprintf(stderr, "canbus gen: stopped after %llu of %llu frames\n",
                     static_cast<unsigned long long>(node.FramesSent()),
                     static_cast<unsigned long long>(*settings.count));
    }
    return 0;
}

}  // namespace canbus
