/*
 * Turns the command line into a ServerCommand, or into a reason why it can't be used.
 * ServerOptionTable describes the options and binds them to fields; ParseServerOptions runs that
 * table over the arguments and then checks what no single option can decide. ServerUsage prints
 * its help from the same table, so the descriptions can't drift from what is parsed.
 */
#include "server_options.h"

#include "virtual_bus/bus_options.h"

namespace canbus {

namespace {

constexpr std::uint64_t kMaxHelloTimeoutMs = std::uint64_t{3600} * 1000;

}  // namespace

// The entries refer to `o` and `help`, so both must outlive the table and stay where they are.
std::vector<simcore::Option> ServerOptionTable(ServerOptions& o, bool& help)
{
    const simcore::ValueParser<Endpoint> endpoint = [](std::string_view text) {
        return vbus::link::ParseEndpoint(std::string(text));
    };
    std::vector<simcore::Option> table = {
        simcore::Value("--listen", "[HOST:]PORT",
                       "where boards join the bus (--bus HOST:PORT); HOST defaults to 127.0.0.1", o.listen, endpoint),
    };
    auto bus = vbus::BusOptions(o.bus, "the server's own nodes");
    table.insert(table.end(), bus.begin(), bus.end());
    table.push_back(simcore::Value("--socketcand", "[HOST:]PORT", "serve socketcand clients (raw mode) there",
                                   o.socketcand, endpoint));
    // The table is built before parsing, so this shows the default of ServerOptions, 1000 ms, not
    // a value just given.
    const std::string helloHelp =
        "close a connection that has not completed its hello\n(link HELLO, socketcand open) within MS milliseconds "
        "(default " +
        std::to_string(o.helloTimeout / simcore::kNanosPerMilli) + ")";
    table.push_back(
        simcore::Value("--hello-timeout", "MS", helloHelp, o.helloTimeout,
                       simcore::ValueParser<simcore::Nanos>([](std::string_view text) {
                           // Zero and anything above an hour are refused, and the refusal is
                           // passed on with its reason; 250 becomes 250,000,000 ns.
                           auto ms = simcore::NumberIn<simcore::Nanos>(1, kMaxHelloTimeoutMs, "milliseconds")(text);
                           return ms ? simcore::Parsed<simcore::Nanos>::Ok(*ms * simcore::kNanosPerMilli) : ms;
                       })));
    table.push_back(simcore::Flag("--help", "list the options and exit (also -h)", help, "-h"));
    return table;
}

simcore::Parsed<ServerCommand> ParseServerOptions(const std::vector<std::string>& args)
{
    using Result = simcore::Parsed<ServerCommand>;
    ServerCommand command;
    bool listen = false;
    auto table = ServerOptionTable(command.options, command.help);
    // --listen is required: note that it was given.
    for (simcore::Option& option : table) {
        if (option.name == "--listen") {
            // The old apply is copied into the capture before the assignment replaces it. `listen`
            // is held by reference, which is sound because the table never leaves this function.
            option.apply = [apply = option.apply, &listen](std::string_view text) {
                listen = true;
                return apply(text);
            };
        }
    }
    if (auto parsed = simcore::ParseOptions(table, args); !parsed) {
        return Result::Fail(parsed.why());
    }
    // Help is answered before the checks below, so that --help works without --listen.
    if (command.help) {
        return Result::Ok(std::move(command));
    }
    if (!listen) {
        return Result::Fail("--listen is required");
    }
    if (auto checked = vbus::CheckBusSettings(command.options.bus); !checked) {
        return Result::Fail(checked.why());
    }
    return Result::Ok(std::move(command));
}

std::string ServerUsage()
{
    // Nothing is parsed into these; their defaults feed the help text. The synopsis below is
    // written by hand and needs new options added.
    ServerOptions options;
    bool help = false;
    return "usage: canbus --listen [HOST:]PORT [--bitrate BPS] [--peer none|ack|traffic|gen:SETTINGS]\n"
           "              [--record FILE] [--pcap FILE] [--error-frames] [--vcd FILE] [--stats]\n"
           "              [--socketcand [HOST:]PORT] [--hello-timeout MS]\n" +
           simcore::OptionsHelp(ServerOptionTable(options, help)) +
           "A port of 0 takes any free port; the ports taken are printed on standard output.\n";
}

}  // namespace canbus
