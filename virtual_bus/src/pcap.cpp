#include "virtual_bus/pcap.h"

#include <algorithm>
#include <stdexcept>

#include "virtual_bus/error_frame.h"

namespace vbus {

namespace {

constexpr unsigned kByteBits = 8;
constexpr std::uint32_t kByteMask = 0xFF;
constexpr std::size_t kLengthOffset = 4;
constexpr std::size_t kDataOffset = 8;
constexpr std::uint8_t kMaxDataBytes = 8;

constexpr std::size_t kLen8DlcOffset = 7;

// Appends the lowest byte first whatever the host's byte order: 0x0102 in 2 bytes becomes 02 01.
// At most 4 bytes may be asked for, as a wider shift of a 32-bit value is undefined.
void PutLe(std::string& out, std::uint32_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (kByteBits * i)) & kByteMask));
    }
}

// The identifier goes highest byte first, unlike the pcap headers: 0x123 becomes 00 00 01 23.
void PutCanId(std::array<std::uint8_t, pcap::kCanPacketSize>& packet, std::uint32_t canId)
{
    for (std::size_t i = 0; i < sizeof canId; ++i) {
        packet[i] = static_cast<std::uint8_t>((canId >> (kByteBits * (sizeof canId - 1 - i))) & kByteMask);
    }
}

// A record: its header (the time, the captured and the wire length) and the packet.
void AppendPacket(std::string& out, Nanos time, const std::array<std::uint8_t, pcap::kCanPacketSize>& packet)
{
    PutLe(out, static_cast<std::uint32_t>(time / kNanosPerSecond), 4);
    PutLe(out, static_cast<std::uint32_t>((time % kNanosPerSecond) / kNanosPerMicro), 4);
    PutLe(out, pcap::kCanPacketSize, 4);  // captured length
    PutLe(out, pcap::kCanPacketSize, 4);  // length on the wire
    out.append(reinterpret_cast<const char*>(packet.data()), packet.size());
}

}  // namespace

std::array<std::uint8_t, pcap::kCanPacketSize> PcapErrorPacket(const SocketcanErrorFrame& error)
{
    std::array<std::uint8_t, pcap::kCanPacketSize> packet{};
    PutCanId(packet, error.canId);
    packet[kLengthOffset] = socketcan_error::kDataLength;
    std::copy(error.data.begin(), error.data.end(), packet.begin() + kDataOffset);
    return packet;
}

std::array<std::uint8_t, pcap::kCanPacketSize> PcapCanPacket(const Frame& frame)
{
    // Zeroed at the start, so the bytes after short data and the reserved ones hold no leftovers.
    std::array<std::uint8_t, pcap::kCanPacketSize> packet{};
    std::uint32_t canId = frame.id & pcap::kIdMask;
    if (frame.extended) {
        canId |= pcap::kExtendedFlag;
    }
    if (frame.remote) {
        canId |= pcap::kRemoteFlag;
    }
    PutCanId(packet, canId);
    // SocketCAN's can_dlc: the data length, for a remote frame the requested one.
    packet[kLengthOffset] = frame.remote ? std::min<std::uint8_t>(frame.dlc, kMaxDataBytes) : frame.DataLength();
    // SocketCAN's len8_dlc: the length code of a frame of 8 bytes, when it is above 8.
    if (frame.dlc > kMaxDataBytes) {
        packet[kLen8DlcOffset] = frame.dlc;
    }
    for (std::uint8_t i = 0; i < frame.DataLength(); ++i) {
        packet[kDataOffset + i] = frame.data[i];
    }
    return packet;
}

PcapRecorder::PcapRecorder(const std::string& path, Nanos epochOffset, RecordingFile::FailureHandler onFailure)
    : Recorder(path, "pcap capture", epochOffset, std::move(onFailure))
{
    std::string header;
    PutLe(header, pcap::kMagicMicros, 4);
    PutLe(header, pcap::kVersionMajor, 2);
    PutLe(header, pcap::kVersionMinor, 2);
    PutLe(header, 0, 4);  // time zone offset
    PutLe(header, 0, 4);  // timestamp accuracy
    PutLe(header, pcap::kSnapLength, 4);
    PutLe(header, pcap::kLinkTypeCanSocketcan, 4);
    WriteHeader(header);
}

void PcapRecorder::AppendFrame(std::string& out, Nanos time, const Frame& frame) const
{
    AppendPacket(out, time, PcapCanPacket(frame));
}

void PcapRecorder::AppendErrorFrame(std::string& out, Nanos time, const SocketcanErrorFrame& error) const
{
    AppendPacket(out, time, PcapErrorPacket(error));
}

}  // namespace vbus
