// pcap captures of bus traffic, link type 227 (LINKTYPE_CAN_SOCKETCAN): each
// packet is SocketCAN's 16-byte can_frame: the identifier word big-endian (ID
// in bits 0..28, 0x80000000 extended, 0x40000000 remote), the length byte (the
// DLC for a remote frame, at most 8), two zero bytes, len8_dlc (a length code
// 9 to 15 of a frame of length 8, else 0) and 8 data bytes padded with 0.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"
#include "virtual_bus/recorder.h"
#include "virtual_bus/recording_file.h"

namespace vbus {

namespace pcap {
constexpr std::uint32_t kMagicMicros = 0xA1B2C3D4;
constexpr std::uint16_t kVersionMajor = 2;
constexpr std::uint16_t kVersionMinor = 4;
constexpr std::uint32_t kLinkTypeCanSocketcan = 227;
constexpr std::uint32_t kSnapLength = 65535;
constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kCanPacketSize = 16;
constexpr std::uint32_t kIdMask = 0x1FFFFFFF;
constexpr std::uint32_t kExtendedFlag = 0x80000000;
constexpr std::uint32_t kRemoteFlag = 0x40000000;
constexpr std::uint32_t kErrorFlag = 0x20000000;
}  // namespace pcap

struct SocketcanErrorFrame;

// The 16-byte packet of one frame, and of one SocketCAN error frame.
std::array<std::uint8_t, pcap::kCanPacketSize> PcapCanPacket(const Frame& frame);
std::array<std::uint8_t, pcap::kCanPacketSize> PcapErrorPacket(const SocketcanErrorFrame& error);

// A pcap capture of the bus (see Recorder): a packet per frame and per error
// frame, the time at microsecond resolution, written little-endian. Throws
// std::runtime_error if the file cannot be created.
class PcapRecorder : public Recorder {
public:
    explicit PcapRecorder(const std::string& path, Nanos epochOffset = 0, RecordingFile::FailureHandler onFailure = {});

private:
    void AppendFrame(std::string& out, Nanos time, const Frame& frame) const override;
    void AppendErrorFrame(std::string& out, Nanos time, const SocketcanErrorFrame& error) const override;
};

}  // namespace vbus
