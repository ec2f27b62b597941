/*
 * Equips a bus with peer nodes, recorders and a statistics reporter, and takes them off again in a
 * fixed order. BusSetup owns what it adds, while the bus refers to the recorders as observers, so
 * the bus must outlive the setup. The parse functions turn the text of a peer option into the kind
 * and generator settings that AddPeers acts on.
 */
#include "virtual_bus/bus_setup.h"

#include <utility>

#include "virtual_bus/bus_stats_reporter.h"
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

simcore::Parsed<PeerChoice> ParsePeerChoice(std::string_view text)
{
    using Result = simcore::Parsed<PeerChoice>;
    constexpr std::string_view kGen = "gen";
    PeerChoice choice;
    // The character after "gen" must be ':' or the end of the text, so "generic" falls through to
    // the plain names and is refused there. "gen:g=5" hands "g=5" on, while "gen" and "gen:" both
    // hand on empty settings.
    if (text.substr(0, kGen.size()) == kGen && (text.size() == kGen.size() || text[kGen.size()] == ':')) {
        auto gen = ParseGenPeer(text.size() == kGen.size() ? std::string_view() : text.substr(kGen.size() + 1));
        if (!gen) {
            return Result::Fail("gen: " + gen.why());
        }
        choice.kind = PeerKind::Gen;
        choice.gen = *gen;
        return Result::Ok(choice);
    }
    auto kind = ParsePeerKind(text);
    if (!kind) {
        // ParsePeerKind's own message is dropped because it does not mention gen.
        return Result::Fail("expected none, ack, traffic or gen:SETTINGS");
    }
    choice.kind = *kind;
    return Result::Ok(choice);
}

BusSetup::BusSetup(Bus& bus, const BusSettings& settings) : bus_(bus)
{
    AddPeers(settings.peer, settings.gen);
    Record(settings.recording);
}

BusSetup::~BusSetup()
{
    Clear();
}

void BusSetup::AddPeers(PeerKind kind, const GenSettings& gen)
{
    switch (kind) {
    case PeerKind::Gen:
        peers_.push_back(std::make_unique<GenNode>(bus_, gen));
        // A CAN transmitter needs another node to acknowledge its frames, so the generator comes
        // with an AckNode.
        peers_.push_back(std::make_unique<AckNode>(bus_));
        break;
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
    // Recorders join the bus only after the VCD writer has been constructed too. An exception on
    // the way then leaves the bus with no reference to a destroyed recorder.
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
    if (!settings.vcdPath.empty()) {
        vcd_ = std::make_unique<VcdWriter>(bus_, settings.vcdPath);
        vcdFailure_ = settings.onFailure;
    }
    for (auto& recorder : opened) {
        bus_.AddObserver(*recorder);
        // Moving the unique_ptr leaves the recorder at its address, so the reference given to the
        // bus stays valid.
        recorders_.push_back(std::move(recorder));
    }
}

void BusSetup::ReportStats(std::FILE* out, const std::string& prefix)
{
    stats_ = std::make_unique<BusStatsReporter>(bus_, out, prefix);
}

void BusSetup::Flush()
{
    for (auto& recorder : recorders_) {
        recorder->Flush();
    }
}

// Leaves everything empty, so the destructor can run it again after an explicit call.
void BusSetup::Clear()
{
    // The reporter goes first because its destructor may take one last report from the bus, which
    // should still have its peers.
    stats_.reset();
    // Closing before the reset keeps the writer alive long enough to ask it for its error text.
    if (vcd_ && !vcd_->Close()) {
        if (vcdFailure_) {
            vcdFailure_(vcd_->Error());
        } else {
            std::fprintf(stderr, "%s\n", vcd_->Error().c_str());
        }
    }
    vcd_.reset();
    for (auto& recorder : recorders_) {
        // The bus must let go of the recorder before recorders_.clear() destroys it.
        bus_.RemoveObserver(*recorder);
        recorder->Flush();
    }
    recorders_.clear();
    peers_.clear();
}

}  // namespace vbus
