#include "virtual_bus/pcap.h"

#include <algorithm>
#include <stdexcept>

namespace vbus {

namespace {

constexpr unsigned kByteBits = 8;
constexpr std::uint32_t kByteMask = 0xFF;
constexpr std::size_t kLengthOffset = 4;
constexpr std::size_t kDataOffset = 8;
constexpr std::uint8_t kMaxDataBytes = 8;

void PutLe(std::ofstream& out, std::uint32_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i) {
        out.put(static_cast<char>((value >> (kByteBits * i)) & kByteMask));
    }
}

}  // namespace

std::array<std::uint8_t, pcap::kCanPacketSize> PcapCanPacket(const Frame& frame)
{
    std::array<std::uint8_t, pcap::kCanPacketSize> packet{};
    std::uint32_t canId = frame.id & pcap::kIdMask;
    if (frame.extended) {
        canId |= pcap::kExtendedFlag;
    }
    if (frame.remote) {
        canId |= pcap::kRemoteFlag;
    }
    for (std::size_t i = 0; i < sizeof canId; ++i) {
        packet[i] = static_cast<std::uint8_t>((canId >> (kByteBits * (sizeof canId - 1 - i))) & kByteMask);
    }
    // SocketCAN's can_dlc: the data length, for a remote frame the requested one.
    packet[kLengthOffset] = frame.remote ? std::min<std::uint8_t>(frame.dlc, kMaxDataBytes) : frame.DataLength();
    for (std::uint8_t i = 0; i < frame.DataLength(); ++i) {
        packet[kDataOffset + i] = frame.data[i];
    }
    return packet;
}

PcapRecorder::PcapRecorder(const std::string& path, Nanos epochOffset)
    : out_(path, std::ios::out | std::ios::trunc | std::ios::binary), epochOffset_(epochOffset)
{
    if (!out_) {
        throw std::runtime_error("cannot write the pcap file " + path);
    }
    PutLe(out_, pcap::kMagicMicros, 4);
    PutLe(out_, pcap::kVersionMajor, 2);
    PutLe(out_, pcap::kVersionMinor, 2);
    PutLe(out_, 0, 4);  // time zone offset
    PutLe(out_, 0, 4);  // timestamp accuracy
    PutLe(out_, pcap::kSnapLength, 4);
    PutLe(out_, pcap::kLinkTypeCanSocketcan, 4);
}

PcapRecorder::~PcapRecorder()
{
    Close();
}

void PcapRecorder::OnBusFrame(Nanos when, const Frame& frame)
{
    if (!out_.is_open()) {
        return;
    }
    const Nanos t = epochOffset_ + when;
    PutLe(out_, static_cast<std::uint32_t>(t / kNanosPerSecond), 4);
    PutLe(out_, static_cast<std::uint32_t>((t % kNanosPerSecond) / kNanosPerMicro), 4);
    PutLe(out_, pcap::kCanPacketSize, 4);  // captured length
    PutLe(out_, pcap::kCanPacketSize, 4);  // length on the wire
    const auto packet = PcapCanPacket(frame);
    out_.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
}

void PcapRecorder::Flush()
{
    if (out_.is_open()) {
        out_.flush();
    }
}

void PcapRecorder::Close()
{
    if (out_.is_open()) {
        out_.close();
    }
}

}  // namespace vbus
