// The words and fields of the bus link's messages, shared by their encoder
// and their parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus_link/message.h"

namespace vbus {

namespace link {

namespace fields {

constexpr const char* kHello = "HELLO";
constexpr const char* kError = "ERROR";
constexpr const char* kState = "STATE";
constexpr const char* kBus = "BUS";
constexpr const char* kTxStart = "TXSTART";
constexpr const char* kTxEnd = "TXEND";
constexpr const char* kRxStart = "RXSTART";
constexpr const char* kRxFrame = "RXFRAME";
constexpr const char* kRxError = "RXERROR";
constexpr const char* kFrame = "FRAME";
constexpr const char* kRingOffer = "RINGOFFER";
constexpr const char* kRingUse = "RINGUSE";
constexpr const char* kRingFrom = "RINGFROM";
constexpr const char* kWake = "WAKE";
constexpr const char* kNodes = "NODES";
constexpr const char* kNode = "NODE";
constexpr const char* kNodesEnd = "NODESEND";
// NODE states, in the order of NodeStatus::State.
constexpr const char* kNodeStateNames[] = {"active", "passive", "bus-off", "off"};
constexpr std::size_t kNodeStateCount = sizeof kNodeStateNames / sizeof kNodeStateNames[0];
constexpr std::uint64_t kMaxErrorCount = 65535;
constexpr std::uint64_t kMaxNodes = 65535;
constexpr const char* kNoCounters = "-";
constexpr const char* kNoRequest = "-";

// TXEND results, in the order of TxResult.
constexpr const char* kResultNames[] = {"ok", "arb", "ack", "destroyed"};
constexpr std::size_t kResultCount = sizeof kResultNames / sizeof kResultNames[0];
constexpr std::size_t kStateFlags = 5;    // active, listen-only, self-test, error passive, timing fits
constexpr std::size_t kRequestFlags = 2;  // self reception, single shot
constexpr unsigned kMaxErrorType = 3;
constexpr unsigned kMaxSegment = 0x1F;
constexpr unsigned kMaxArbitrationBit = 31;
constexpr std::uint64_t kMaxSeq = UINT64_MAX;
constexpr std::uint64_t kMaxVersion = UINT32_MAX;
constexpr std::uint64_t kMaxToken = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t kMaxSlot = 63;
constexpr std::size_t kMaxPathLength = 128;

// The fields of a line, split at single spaces; a space at the end leaves an
// empty last field, which no field takes.
std::vector<std::string_view> Split(std::string_view line);
// Every number on the link is decimal digits within the range the field can mean.
std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t high);
std::optional<Nanos> Time(std::string_view text);
// A one-character field or flag: 0 or 1.
std::optional<bool> Flag(char c);
std::optional<bool> FlagField(std::string_view text);
std::optional<Frame> ParseFrame(std::string_view text);

}  // namespace fields

}  // namespace link

}  // namespace vbus
