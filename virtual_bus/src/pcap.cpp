/*
 * Turns bus frames and bus errors into pcap records that carry a fixed-size SocketCAN packet. The
 * constructor puts the file header into the output before a record can be written. Frames and
 * errors are each packed by their own function, then meet in WritePacket, which adds the timestamp
 * and lengths. Buffering, disk writes and failure reports are left to file_.
 */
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
    : file_(path, "pcap capture", std::move(onFailure)), epochOffset_(epochOffset)
{
    std::string header;
    PutLe(header, pcap::kMagicMicros, 4);
    PutLe(header, pcap::kVersionMajor, 2);
    PutLe(header, pcap::kVersionMinor, 2);
    PutLe(header, 0, 4);  // time zone offset
    PutLe(header, 0, 4);  // timestamp accuracy
    PutLe(header, pcap::kSnapLength, 4);
    PutLe(header, pcap::kLinkTypeCanSocketcan, 4);
    file_.Write(header);
}

void PcapRecorder::OnBusFrame(Nanos when, const Frame& frame)
{
    WritePacket(when, PcapCanPacket(frame));
}

void PcapRecorder::OnBusError(Nanos when, const BusErrorEvent& event)
{
    // Bus errors leave no trace in the capture unless errorFrames_ is set.
    if (errorFrames_) {
        WritePacket(when, PcapErrorPacket(ToSocketcanErrorFrame(event)));
    }
}

void PcapRecorder::WritePacket(Nanos when, const std::array<std::uint8_t, pcap::kCanPacketSize>& packet)
{
    // Bus time is shifted by the fixed offset, so all records share one time base.
    const Nanos t = epochOffset_ + when;
    std::string record;
    record.reserve(pcap::kRecordHeaderSize + pcap::kCanPacketSize);
    PutLe(record, static_cast<std::uint32_t>(t / kNanosPerSecond), 4);
    // The part below a microsecond is cut, not rounded: 1,500,000,750 ns is stored as 1 s and
    // 500,000 us.
    PutLe(record, static_cast<std::uint32_t>((t % kNanosPerSecond) / kNanosPerMicro), 4);
    // Both lengths are equal because a packet is never truncated.
    PutLe(record, pcap::kCanPacketSize, 4);  // captured length
    PutLe(record, pcap::kCanPacketSize, 4);  // length on the wire
    record.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    file_.Write(record);
}

void PcapRecorder::Flush()
{
    file_.Flush();
}

void PcapRecorder::Close()
{
    file_.Close();
}

}  // namespace vbus
