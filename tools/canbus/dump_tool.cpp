// canbus dump: the frames on a bus server's bus, as candump shows them.
//
// The tool's node listens only (no acknowledge, no error flags), so it
// changes nothing on the bus; it sees what a listening controller sees: every
// frame, including one that nobody acknowledged, and, asked with -e or an
// error mask, an error frame for each frame it saw destroyed.
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <optional>

#include "client_bus.h"
#include "frame_filter.h"
#include "tool_options.h"
#include "tools.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/error_frame.h"

namespace canbus {

namespace {

constexpr const char* kInterface = "can0";

using Stamp = DumpStamp;

// candump's human format: "  can0  123   [4]  DE AD BE EF".
std::string HumanLine(const vbus::Frame& frame, bool error)
{
    char head[64];
    std::snprintf(head, sizeof head, frame.extended ? "  %s  %08" PRIX32 "   [%u] " : "  %s  %03" PRIX32 "   [%u] ",
                  kInterface, frame.id, static_cast<unsigned>(frame.dlc));
    std::string out = head;
    if (frame.remote) {
        out += " remote request";
    } else {
        for (unsigned i = 0; i < frame.DataLength(); ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02X", frame.data[i]);
            out += byte;
        }
    }
    if (error) {
        out += "   ERRORFRAME";
    }
    return out;
}

class DumpNode : public ListeningNode {
public:
    DumpNode(ClientBus& client, FrameFilter filter, bool logFormat, Stamp stamp, std::optional<std::uint64_t> count)
        : ListeningNode("dump"), client_(client), filter_(filter), logFormat_(logFormat), stamp_(stamp), count_(count)
    {
        client_.Bus().Attach(*this);
    }
    ~DumpNode() override { client_.Bus().Detach(*this); }

    bool Done() const { return count_ && shown_ >= *count_; }

    void OnRxFrame(simcore::Nanos when, const vbus::Frame& frame) override
    {
        if (filter_.Passes(frame)) {
            Show(when, frame, false);
        }
    }
    void OnRxError(simcore::Nanos when, const vbus::BusError& error) override
    {
        vbus::BusErrorEvent event;
        // An error flag at the ACK delimiter is an error-active transmitter's
        // answer to a missing acknowledge.
        const bool noAck = error.type == vbus::ErrorType::Form && error.segment == vbus::segment::kAckDelimiter;
        event.kind = noAck ? vbus::BusErrorEvent::Kind::NoAck : vbus::BusErrorEvent::Kind::Protocol;
        event.type = error.type;
        event.segment = error.segment;
        const vbus::SocketcanErrorFrame e = vbus::ToSocketcanErrorFrame(event);
        if (filter_.PassesError(e.canId & ~socketcan_id::kErrorFlag)) {
            Show(when, vbus::CandumpErrorFrame(e), true);
        }
    }

private:
    void Show(simcore::Nanos when, const vbus::Frame& frame, bool error)
    {
        if (Done()) {
            return;
        }
        ++shown_;
        const simcore::Nanos wall = client_.Wall(when);
        std::string line;
        if (logFormat_) {
            line = vbus::FormatCandumpLine(wall, kInterface, frame);
        } else {
            simcore::Nanos t = wall;
            if (stamp_ == Stamp::Delta) {
                t = last_ ? wall - *last_ : 0;
            } else if (stamp_ == Stamp::Zero) {
                t = first_ ? wall - *first_ : 0;
            }
            if (stamp_ != Stamp::None) {
                char stamp[48];
                std::snprintf(stamp, sizeof stamp, " (%010" PRIu64 ".%06" PRIu64 ")", t / simcore::kNanosPerSecond,
                              (t % simcore::kNanosPerSecond) / simcore::kNanosPerMicro);
                line = stamp;
            }
            line += HumanLine(frame, error);
        }
        if (!first_) {
            first_ = wall;
        }
        last_ = wall;
        line += '\n';
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }

    ClientBus& client_;
    FrameFilter filter_;
    bool logFormat_;
    Stamp stamp_;
    std::optional<std::uint64_t> count_;
    std::uint64_t shown_ = 0;
    std::optional<simcore::Nanos> first_;
    std::optional<simcore::Nanos> last_;
};

}  // namespace

int RunDump(const std::vector<std::string>& args)
{
    const auto command = CommandToRun(ParseDumpCommand(args), DumpHelp);
    if (!command) {
        return 0;
    }
    const DumpCommand& c = *command;
    ClientBus client(c.server, "dump");
    DumpNode node(client, c.filter, c.logFormat, c.stamp, c.count);
    auto joined = client.Join(node);
    client.RunUntil([&node] { return node.Done(); }, std::numeric_limits<simcore::Nanos>::max() / 2);
    return 0;
}

}  // namespace canbus
