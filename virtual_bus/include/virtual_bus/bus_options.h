// The command-line options of a bus, the same for a board and the bus
// server: --bitrate, --peer, --record, --pcap, --error-frames, read into
// BusSettings.
#pragma once

#include <string>
#include <vector>

#include "sim_core/options.h"
#include "virtual_bus/bus_setup.h"

namespace vbus {

constexpr std::uint32_t kMinBitRate = 5000;
constexpr std::uint32_t kMaxBitRate = 1000000;

// The entries of the bus options, bound to `settings`. `peerHelp` says what
// --peer's nodes are to this program; the defaults are the ones `settings`
// holds.
std::vector<simcore::Option> BusOptions(BusSettings& settings, const std::string& peerHelp);

// What the options cannot refuse one at a time: --record and --pcap naming
// one file (however it is spelt, or through a link).
simcore::Applied CheckBusSettings(const BusSettings& settings);

// Whether two paths name one file: the same inode when it exists, else the
// same directory (resolved) and name.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace vbus
