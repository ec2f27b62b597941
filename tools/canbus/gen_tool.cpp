// canbus gen: generated traffic on a bus server's bus, with cangen's options.
#include <cstdio>
#include <limits>

#include "client_bus.h"
#include "tools.h"
#include "virtual_bus/generator.h"

namespace canbus {

namespace {

const char* const kGenUsage =
    "usage: canbus gen HOST:PORT [-g MS] [-I r|i|ID] [-L r|i|LEN] [-D r|i|DATA] [-n COUNT] [-e] [-R] [-m] [--seed N]";

}  // namespace

int RunGen(const std::vector<std::string>& args)
{
    if (args.empty() || args[0].empty() || args[0][0] == '-') {
        throw UsageError(kGenUsage);
    }
    vbus::GenSettings settings;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string key;
        if (a == "--seed") {
            key = "seed";
        } else if (a.size() == 2 && a[0] == '-') {
            key = a.substr(1);
        } else {
            throw UsageError("unexpected argument '" + a + "'; " + kGenUsage);
        }
        std::string value;
        if (vbus::GenSettingTakesValue(key)) {
            if (i + 1 >= args.size()) {
                throw UsageError("option " + a + " needs a value");
            }
            value = args[++i];
        }
        auto applied = vbus::ApplyGenSetting(settings, key, value);
        if (!applied) {
            throw UsageError(value.empty() ? "unknown option " + a
                                           : "bad value '" + value + "' for " + a + ": " + applied.why());
        }
        settings = *applied;
    }
    ClientBus client(args[0], "gen");
    vbus::GenNode node(client.Bus(), settings);
    auto joined = client.Join(node);
    client.RunUntil([&node] { return node.Finished(); }, std::numeric_limits<simcore::Nanos>::max() / 2);
    client.RunUntil([] { return true; }, 0);
    if (!node.Finished() && settings.count) {
        std::fprintf(stderr, "canbus gen: stopped after %llu of %llu frames\n",
                     static_cast<unsigned long long>(node.FramesSent()),
                     static_cast<unsigned long long>(*settings.count));
    }
    return 0;
}

}  // namespace canbus
