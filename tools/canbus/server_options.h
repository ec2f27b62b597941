// The bus server's command line: where it listens, the bus (the same bus
// options as a board's), socketcand, and how long a hello may take.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bus_link/net.h"
#include "sim_core/nanos.h"
#include "sim_core/options.h"
#include "virtual_bus/bus_setup.h"

namespace canbus {

using vbus::link::Endpoint;

struct ServerOptions {
    Endpoint listen;
    // The bus: its rate, the server's own peers (none unless told), the recordings.
    vbus::BusSettings bus;
    std::optional<Endpoint> socketcand;
    // A connection that has not completed its hello within this time is closed.
    simcore::Nanos helloTimeout = 1 * simcore::kNanosPerSecond;
};

struct ServerCommand {
    ServerOptions options;
    bool help = false;  // --help or -h was given
};

// The entries of the server's options, bound to `options` and `help`.
std::vector<simcore::Option> ServerOptionTable(ServerOptions& options, bool& help);
// Parses the command line; the reason is one line naming the option.
simcore::Parsed<ServerCommand> ParseServerOptions(const std::vector<std::string>& args);
std::string ServerUsage();

}  // namespace canbus
