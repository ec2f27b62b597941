/*
 * Puts simulated peers and frame recorders on a bus and owns them until they are cleared. The
 * constructor adds the peers and then attaches the recorders as observers, keeping each one in
 * recorders_ so that Flush and Clear can reach it. Clear takes the recorders off the bus before it
 * destroys them, and the destructor calls it, so the bus must outlive this object.
 */
#include "virtual_bus/bus_setup.h"

#include <utility>

#include "virtual_bus/candump.h"
#include "virtual_bus/pcap.h"
#include "virtual_bus/peers.h"

namespace vbus {

simcore::Parsed<PeerKind> ParsePeerKind(std::string_view text)
{
    using Result = simcore::Parsed<PeerKind>;
    if (text == "none") {
        return Result::Ok(PeerKind::None);
    }
    if (text == "ack") {
        return Result::Ok(PeerKind::Ack);
    }
    if (text == "traffic") {
        return Result::Ok(PeerKind::Traffic);
    }
    return Result::Fail("expected none, ack or traffic");
}

BusSetup::BusSetup(Bus& bus, const BusSettings& settings) : bus_(bus)
{
    AddPeers(settings.peer);
    Record(settings.recording);
}

BusSetup::~BusSetup()
{
    Clear();
}

void BusSetup::AddPeers(PeerKind kind)
{
    switch (kind) {
    case PeerKind::Ack:
        peers_.push_back(std::make_unique<AckNode>(bus_));
        break;
    case PeerKind::Traffic:
        for (auto& node : MakeTrafficPeers(bus_)) {
            peers_.push_back(std::move(node));
        }
        break;
    case PeerKind::None:
        break;
    }
}

void BusSetup::AddPeer(std::unique_ptr<Node> node)
{
    peers_.push_back(std::move(node));
}

void BusSetup::Record(const RecordingSettings& settings)
{
    // Recorders wait here until the enabled ones are built. If building the second throws, the bus
    // has not yet been given a reference to the first.
    std::vector<std::unique_ptr<FrameObserver>> opened;
    if (!settings.recordPath.empty()) {
        auto log = std::make_unique<CandumpRecorder>(settings.recordPath, settings.epoch, "can0", settings.onFailure);
        log->RecordErrorFrames(settings.errorFrames);
        opened.push_back(std::move(log));
    }
    if (!settings.pcapPath.empty()) {
        auto capture = std::make_unique<PcapRecorder>(settings.pcapPath, settings.epoch, settings.onFailure);
        capture->RecordErrorFrames(settings.errorFrames);
        opened.push_back(std::move(capture));
    }
    for (auto& recorder : opened) {
        bus_.AddObserver(*recorder);
        recorders_.push_back(std::move(recorder));
    }
}

void BusSetup::Flush()
{
    for (auto& recorder : recorders_) {
        recorder->Flush();
    }
}

void BusSetup::Clear()
{
    // Detaching comes first, so the bus keeps no reference to a recorder that recorders_.clear()
    // destroys. With both lists empty, a repeated call does nothing.
    for (auto& recorder : recorders_) {
        bus_.RemoveObserver(*recorder);
        recorder->Flush();
    }
    recorders_.clear();
    peers_.clear();
}

}  // namespace vbus
