// What a bus is set up with besides the nodes under test: the built-in peers
// chosen by --peer and the recorders of --record and --pcap. The board and the
// bus server set up their buses through this one place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_core/nanos.h"
#include "sim_core/parsed.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/recording_file.h"

namespace vbus {

// The built-in peers: none, one that acknowledges every frame, or the
// traffic generator with its acknowledging partner.
enum class PeerKind { None, Ack, Traffic };

// "none", "ack" or "traffic"; the reason names the three.
simcore::Parsed<PeerKind> ParsePeerKind(std::string_view text);

struct RecordingSettings {
    std::string recordPath;    // candump log, empty for none
    std::string pcapPath;      // pcap capture, empty for none
    bool errorFrames = false;  // the bus's errors go in as SocketCAN error frames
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

    // Puts the built-in peers of `kind` on the bus.
    void AddPeers(PeerKind kind);
    // Takes a node of the caller's (it joined the bus when it was made).
    void AddPeer(std::unique_ptr<Node> node);
    // Opens the recordings (throws when a file cannot be written) and puts
    // their recorders on the bus.
    void Record(const RecordingSettings& settings);
    // Writes out what the recorders hold.
    void Flush();
    // Takes the recorders off the bus (flushed) and then the peers.
    void Clear();

private:
    Bus& bus_;
    std::vector<std::unique_ptr<Node>> peers_;
    std::vector<std::unique_ptr<FrameObserver>> recorders_;
};

}  // namespace vbus
