// What a bus is set up with besides the nodes under test: the built-in peers
// chosen by --peer and the recorders of --record and --pcap. The board and the
// bus server set up their buses through this one place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include "sim_core/nanos.h"
#include "sim_core/parsed.h"

#include "virtual_bus/bus.h"
#include "virtual_bus/bus_stats_reporter.h"
#include "virtual_bus/generator.h"
#include "virtual_bus/recording_file.h"
#include "virtual_bus/vcd.h"

namespace vbus {

// The built-in peers: none, one that acknowledges every frame, the traffic
// generator with its acknowledging partner, or a generator of the user's
// settings (GenSettings) with an acknowledging partner.
enum class PeerKind { None, Ack, Traffic, Gen };

// "none", "ack" or "traffic"; the reason names the three.
simcore::Parsed<PeerKind> ParsePeerKind(std::string_view text);

struct PeerChoice {
    PeerKind kind = PeerKind::None;
    GenSettings gen;  // with Gen
};
// The value of --peer: one of the three words, "gen" or "gen:SETTINGS"
// (ParseGenPeer).
simcore::Parsed<PeerChoice> ParsePeerChoice(std::string_view text);

struct RecordingSettings {
    std::string recordPath;    // candump log, empty for none
    std::string pcapPath;      // pcap capture, empty for none
    bool errorFrames = false;  // the bus's errors go in as SocketCAN error frames
    std::string vcdPath;       // the waveform (VcdWriter), empty for none
    Nanos epoch = 0;           // added to bus time for the recordings' timestamps
    // Hears a recording's failure (the recording then stops).
    RecordingFile::FailureHandler onFailure;
};

// A bus as the command line sets it up (the bus options, vbus::BusOptions):
// the board's and the server's configurations embed it.
struct BusSettings {
    static constexpr std::uint32_t kDefaultBitRate = 125000;
    std::uint32_t bitRate = kDefaultBitRate;
    PeerKind peer = PeerKind::None;
    RecordingSettings recording;
    GenSettings gen;     // the generator of --peer gen:...
    bool stats = false;  // the bus's statistics on standard error, every second of bus time
};

// Owns the peers and recorders of one bus, which must outlive it. On its end
// the recorders are taken off the bus and flushed first, then the peers leave.
class BusSetup {
public:
    explicit BusSetup(Bus& bus) : bus_(bus) {}
    // The peers of `settings`, then its recorders.
    BusSetup(Bus& bus, const BusSettings& settings);
    ~BusSetup();
    BusSetup(const BusSetup&) = delete;
    BusSetup& operator=(const BusSetup&) = delete;

    // Puts the built-in peers of `kind` on the bus (`gen` the generator's settings).
    void AddPeers(PeerKind kind, const GenSettings& gen = {});
    // Takes a node of the caller's (it joined the bus when it was made).
    void AddPeer(std::unique_ptr<Node> node);
    // Opens the recordings (throws when a file cannot be written) and puts
    // their recorders on the bus.
    void Record(const RecordingSettings& settings);
    // Reports the bus's statistics on `out` every second of bus time
    // (BusStatsReporter); the last part of a second when the setup is cleared.
    void ReportStats(std::FILE* out, const std::string& prefix);
    // Writes out what the recorders hold.
    void Flush();
    // Takes the recorders off the bus (flushed) and then the peers.
    void Clear();

private:
    Bus& bus_;
    std::vector<std::unique_ptr<Node>> peers_;
    std::vector<std::unique_ptr<FrameObserver>> recorders_;
    std::unique_ptr<BusStatsReporter> stats_;
    std::unique_ptr<VcdWriter> vcd_;
    RecordingFile::FailureHandler vcdFailure_;
};

}  // namespace vbus
