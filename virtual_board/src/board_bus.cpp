// The board's place on the bus: the built-in peers and the recorders, or the
// bus of a bus server.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "board_impl.h"
#include "sim_core/host_clock.h"
#include "virtual_bus/candump_reader.h"
#include "virtual_bus/peers.h"

namespace vboard {

namespace {

// Recordings of a realtime board carry the wall-clock time; on the virtual
// clock board time counts from a fixed moment, so that runs compare exactly.
Nanos RecordingEpoch(const BoardConfig& config)
{
    return config.clock == ClockMode::Virtual ? vbus::kVirtualClockEpoch : simcore::WallNanos();
}

const std::string kStandardOutput = vbus::RecordingFile::kStandardOutput;

}  // namespace

bool StandardOutputTaken(const BoardConfig& config)
{
    return config.bus.recording.recordPath == kStandardOutput || config.bus.recording.pcapPath == kStandardOutput ||
           config.traceIoPath == kStandardOutput;
}

vbus::RecordingFile::FailureHandler Board::Impl::OutputFailureHandler()
{
    return [this](const std::string& message) {
        std::fprintf(stderr, "board: %s\n", message.c_str());
        NoteOutputFailed();
    };
}

std::unique_ptr<vbus::link::LinkClient> ConnectBusServer(const BoardConfig& config)
{
    if (config.busServer.empty()) {
        return nullptr;
    }
    // The shared bus runs on the host's clock; a virtual board would leave it behind.
    if (config.clock != ClockMode::Realtime) {
        throw std::runtime_error("--bus needs --clock realtime");
    }
    if (!config.bus.recording.vcdPath.empty()) {
        throw std::runtime_error("--vcd cannot be used with --bus (the bus server draws the waveform: canbus --vcd)");
    }
    if (!config.replayPath.empty()) {
        throw std::runtime_error("--replay cannot be used with --bus (the bus server's nodes are its own)");
    }
    std::string name = std::string(program_invocation_short_name) + "-" + std::to_string(getpid());
    return std::make_unique<vbus::link::LinkClient>(config.busServer, name);
}

void Board::Impl::SetUpBusNodes()
{
    if (link) {
        // On the server's bus the other nodes are the server's and its clients';
        // the recorders here write what this board hears of that bus.
        link->SetLostListener([](const std::string& why) {
            std::fprintf(stderr, "board: %s; the controller is alone on its bus now\n", why.c_str());
        });
        link->Attach(bus, can);
        AddHostInput({link->Fd(), [this] { link->Poll(); }, [this] { return !link->PrepareSleep(); }});
    } else {
        SetUpPeers();
    }
    const vbus::RecordingSettings& recordings = config_.bus.recording;
    const std::string* outputs[] = {&recordings.recordPath, &recordings.pcapPath, &config_.traceIoPath};
    for (const std::string* a : outputs) {
        for (const std::string* b : outputs) {
            if (a < b && !a->empty() && *a == *b) {
                throw std::runtime_error("two outputs would write to " + *a);
            }
        }
    }
    vbus::RecordingSettings recording = config_.bus.recording;
    recording.epoch = RecordingEpoch(config_);
    recording.onFailure = OutputFailureHandler();
    busNodes.Record(recording);
    if (config_.bus.stats) {
        busNodes.ReportStats(stderr, "board: ");
    }
}

void Board::Impl::SetUpPeers()
{
    busNodes.AddPeers(config_.bus.peer, config_.bus.gen);
    if (!config_.replayPath.empty()) {
        SetUpReplay();
    }
}

// A log that can be read twice is checked whole before the program runs, so a
// bad line ends the board at once with its place (exit status 2); a stream
// (a pipe) is read only as the replay goes, and a bad line there stops the
// replay and ends the board like a failed recording. The entries of a checked
// log are kept as they are read, so that the replay parses no line twice;
// those of a log too long to keep are read again as the replay goes.
void Board::Impl::SetUpReplay()
{
    // What the replay takes of an entry (it has no use for the interface): 40 bytes, 8 MB at most.
    struct Kept {
        Nanos time;
        vbus::Frame frame;
        std::uint64_t line;
    };
    auto reader = std::make_shared<vbus::CandumpReader>(config_.replayPath, config_.replayChannel);
    const bool checked = reader->Rewindable();
    auto kept = std::make_shared<std::vector<Kept>>();
    bool keeping = checked;
    if (checked) {
        std::uint64_t frames = 0;
        vbus::CandumpEntry entry;
        while (reader->Next(entry)) {
            ++frames;
            if (keeping && kept->size() == kReplayKeptEntries) {
                keeping = false;
                std::vector<Kept>().swap(*kept);
            }
            if (keeping) {
                kept->push_back({entry.time, entry.frame, entry.line});
            }
        }
        if (!reader->SkipSummary().empty()) {
            std::fprintf(stderr, "board: %s\n", reader->SkipSummary().c_str());
        }
        if (frames == 0 && !config_.replayChannel.empty()) {
            std::fprintf(stderr, "board: %s: no frames of interface %s\n", config_.replayPath.c_str(),
                         config_.replayChannel.c_str());
        }
        if (keeping) {
            reader.reset();
        } else {
            reader->Rewind();
        }
    }
    using Fetched = vbus::CandumpReader::Fetched;
    vbus::ReplayNode::Source next;
    if (keeping) {
        next = [kept, at = std::size_t{0}](vbus::CandumpEntry& entry) mutable {
            if (at == kept->size()) {
                return Fetched::End;
            }
            const Kept& k = (*kept)[at++];
            entry.time = k.time;
            entry.frame = k.frame;
            entry.line = k.line;
            return Fetched::Entry;
        };
    } else {
        // A stream waits for its writer. On the realtime clock the board runs
        // on meanwhile and the replay asks again; on the virtual clock nothing
        // may happen before the next frame is known, so the board waits for
        // it, and says so once.
        const bool realtime = config_.clock == ClockMode::Realtime;
        next = [reader, checked, realtime, path = config_.replayPath, said = false](vbus::CandumpEntry& entry) mutable {
            for (;;) {
                const Fetched got = reader->TryNext(entry);
                if (got == Fetched::End && !checked && !reader->SkipSummary().empty()) {
                    std::fprintf(stderr, "board: %s\n", reader->SkipSummary().c_str());
                }
                if (got != Fetched::Waiting || realtime) {
                    return got;
                }
                if (!said) {
                    std::fprintf(stderr, "board: %s: the replay waits for input\n", path.c_str());
                    said = true;
                }
                struct pollfd p {
                    reader->Fd(), POLLIN, 0
                };
                if (poll(&p, 1, -1) < 0) {
                    return Fetched::Waiting;  // a signal: the board looks whether it is to stop
                }
            }
        };
    }
    auto report = [this](const std::string& message, bool fatal) {
        if (fatal) {
            std::fprintf(stderr, "board: %s; the replay stopped\n", message.c_str());
            NoteOutputFailed();
        } else {
            std::fprintf(stderr, "board: %s: %s\n", config_.replayPath.c_str(), message.c_str());
        }
    };
    busNodes.AddPeer(
        std::make_unique<vbus::ReplayNode>(bus, std::move(next), vbus::ReplayNode::kDefaultFirstAt, report));
}

void Board::Impl::TearDownBusNodes()
{
    busNodes.Clear();
    link.reset();  // gives the bus its own arbitration back while it still exists
}

}  // namespace vboard
