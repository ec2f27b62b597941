// The board's place on the bus: the built-in peers and the recorders, or the
// bus of a bus server.
#include <errno.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "board_impl.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/pcap.h"
#include "virtual_bus/peers.h"

namespace vboard {

namespace {

// Recordings of a realtime board carry the wall-clock time; virtual time starts at 0.
Nanos RecordingEpoch(const BoardConfig& config)
{
    if (config.clock == ClockMode::Virtual) {
        return 0;
    }
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<Nanos>(tv.tv_sec) * simcore::kNanosPerSecond + static_cast<Nanos>(tv.tv_usec) * 1000;
}

}  // namespace

std::unique_ptr<vbus::LinkClient> ConnectBusServer(const BoardConfig& config)
{
    if (config.busServer.empty()) {
        return nullptr;
    }
    // The shared bus runs on the host's clock; a virtual board would leave it behind.
    if (config.clock != ClockMode::Realtime) {
        throw std::runtime_error("--bus needs --clock realtime");
    }
    if (!config.replayPath.empty()) {
        throw std::runtime_error("--replay cannot be used with --bus (the bus server's nodes are its own)");
    }
    std::string name = std::string(program_invocation_short_name) + "-" + std::to_string(getpid());
    return std::make_unique<vbus::LinkClient>(config.busServer, name);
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
        AddHostInput({link->Fd(), [this] { link->Poll(); }});
    } else {
        SetUpPeers();
    }
    Nanos epoch = RecordingEpoch(config_);
    if (!config_.recordPath.empty()) {
        recorders.push_back(std::make_unique<vbus::CandumpRecorder>(config_.recordPath, epoch));
    }
    if (!config_.pcapPath.empty()) {
        recorders.push_back(std::make_unique<vbus::PcapRecorder>(config_.pcapPath, epoch));
    }
    for (auto& recorder : recorders) {
        bus.AddObserver(*recorder);
    }
}

void Board::Impl::SetUpPeers()
{
    switch (config_.peer) {
    case PeerKind::Ack:
        peers.push_back(std::make_unique<vbus::AckNode>(bus));
        break;
    case PeerKind::Traffic:
        for (auto& node : vbus::MakeTrafficPeers(bus)) {
            peers.push_back(std::move(node));
        }
        break;
    case PeerKind::None:
        break;
    }
    if (!config_.replayPath.empty()) {
        // A malformed line throws with the file name and line number.
        peers.push_back(std::make_unique<vbus::ReplayNode>(bus, vbus::ReadCandumpFile(config_.replayPath)));
    }
}

void Board::Impl::TearDownBusNodes()
{
    for (auto& recorder : recorders) {
        bus.RemoveObserver(*recorder);
        recorder->Flush();
    }
    recorders.clear();
    peers.clear();
    link.reset();  // gives the bus its own arbitration back while it still exists
}

}  // namespace vboard
