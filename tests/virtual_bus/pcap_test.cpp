/*
 * Checks the capture files that PcapRecorder writes by reading them back as raw bytes. Frames
 * reach the recorder either by a direct call or as an observer of a simulated bus. A file is a
 * 24-byte header followed by 32 bytes a packet: a 16-byte record header, then a 16-byte SocketCAN
 * packet with the identifier at 0, the length at 4 and the data at 8. The recorders live in inner
 * blocks, so they are destroyed, and their output is complete, before the file is read. Bus errors
 * take a second path, from event to SocketCAN error frame to packet.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_node.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/error_frame.h"
#include "virtual_bus/pcap.h"

namespace {

using simcore::Nanos;
using vbus::Frame;
using vbustest::MakeFrame;

// A file that cannot be opened gives an empty vector, which the size checks of the callers then
// catch.
std::vector<std::uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads without a range check, so the tests assert the file size first. The top byte is widened
// before its shift because 24 places would push it into the sign bit of an int.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// The packet's identifier field is big-endian, while the pcap headers around it are read with
// Le32.
std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

TEST(PcapRecorder, WritesSocketcanPackets)
{
    // The process id keeps test processes that run side by side from sharing a file.
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_pcap_test.pcap";
    // The offset ends 1 us short of a full second, so small bus times carry into the seconds
    // field. The second frame, at 1500999 ns, lands on second 1700000001 with 1499999 ns left
    // over, which is stored as 1499 us: cut off, not rounded.
    const Nanos offset = 1700000000ULL * simcore::kNanosPerSecond + 999999000ULL;
    struct Expect {
        Frame frame;
        std::uint32_t canId;
        std::uint8_t length;
        // Holds the raw DLC when it is above 8, since the length byte stops at 8. DLC 12 gives
        // length 8 and 12 here; DLCs up to 8 leave it 0.
        std::uint8_t len8Dlc = 0;
    };
    // Bit 31 of the identifier marks an extended frame and bit 30 a remote one; an extended remote
    // frame has both.
    const std::vector<Expect> expects = {
        {MakeFrame(0x123, false, {0xAB, 0xCD}), 0x123, 2},
        {MakeFrame(0x12345678, true, {1, 2, 3, 4, 5, 6, 7, 8}), 0x80000000u | 0x12345678u, 8},
        {MakeFrame(0x1ABCDEF0, true, {}, true, 4), 0x80000000u | 0x40000000u | 0x1ABCDEF0u, 4},
        {MakeFrame(0x7FF, false, {}, true, 0), 0x40000000u | 0x7FFu, 0},
        {MakeFrame(0x001, false, {9, 8, 7, 6, 5, 4, 3, 2}, false, 12), 0x001, 8, 12},
        {MakeFrame(0x002, false, {}, true, 9), 0x40000000u | 0x002u, 8, 9},
    };
    const std::vector<Nanos> times = {5,
                                      1500 * simcore::kNanosPerMicro + 999,
                                      2 * simcore::kNanosPerSecond,
                                      3 * simcore::kNanosPerSecond + 1000,
                                      4 * simcore::kNanosPerSecond,
                                      5 * simcore::kNanosPerSecond};
    {
        vbus::PcapRecorder recorder(path, offset);
        for (std::size_t i = 0; i < expects.size(); ++i) {
            recorder.OnBusFrame(times[i], expects[i].frame);
        }
    }
    std::vector<std::uint8_t> b = ReadBytes(path);
    // Six frames make 24 + 6 * 32 = 216 bytes.
    ASSERT_EQ(b.size(), 24 + expects.size() * (16 + 16));
    // This magic number, read as little-endian, announces timestamps in microseconds; format
    // version 2.4 follows it.
    EXPECT_EQ(Le32(b, 0), 0xA1B2C3D4u);
    EXPECT_EQ(b[4] | (b[5] << 8), 2);
    EXPECT_EQ(b[6] | (b[7] << 8), 4);
    EXPECT_EQ(Le32(b, 8), 0u);
    EXPECT_EQ(Le32(b, 12), 0u);
    // The snapshot length must cover a whole 16-byte packet, or readers could take the packets as
    // cut short.
    EXPECT_GE(Le32(b, 16), 16u);
    // Link type 227 is SocketCAN; it tells a reader how to decode the packets.
    EXPECT_EQ(Le32(b, 20), 227u);
    for (std::size_t i = 0; i < expects.size(); ++i) {
        const std::size_t rec = 24 + i * 32;
        const Nanos t = offset + times[i];
        EXPECT_EQ(Le32(b, rec), t / simcore::kNanosPerSecond) << i;
        EXPECT_EQ(Le32(b, rec + 4), (t % simcore::kNanosPerSecond) / simcore::kNanosPerMicro) << i;
        EXPECT_EQ(Le32(b, rec + 8), 16u);
        EXPECT_EQ(Le32(b, rec + 12), 16u);
        const std::size_t pkt = rec + 16;
        EXPECT_EQ(Be32(b, pkt), expects[i].canId) << i;
        EXPECT_EQ(b[pkt + 4], expects[i].length) << i;
        EXPECT_EQ(b[pkt + 5], 0);
        EXPECT_EQ(b[pkt + 6], 0);
        EXPECT_EQ(b[pkt + 7], expects[i].len8Dlc) << i;
        const Frame& f = expects[i].frame;
        for (std::size_t k = 0; k < 8; ++k) {
            // Eight data bytes are written whatever the length, with zeros after the payload. The
            // remote frame with length 4 has eight zeros.
            EXPECT_EQ(b[pkt + 8 + k], k < f.DataLength() ? f.data[k] : 0) << i << " byte " << k;
        }
    }
}

TEST(PcapRecorder, RecordsWhatTheBusCarries)
{
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_pcap_bus.pcap";
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    vbustest::TestNode tx(bus, "tx"), rx(bus, "rx");
    vbustest::FrameLog log(bus);
    {
        vbus::PcapRecorder recorder(path);
        bus.AddObserver(recorder);
        tx.Send(MakeFrame(0x321, false, {0x55}));
        sched.AdvanceTo(simcore::kNanosPerSecond);
        // The bus outlives the recorder, so the recorder must be taken off before the block
        // destroys it.
        bus.RemoveObserver(recorder);
    }
    std::vector<std::uint8_t> b = ReadBytes(path);
    ASSERT_EQ(log.frames.size(), 1u);
    ASSERT_EQ(b.size(), 24u + 32u);
    // The record starts at 24 and its microseconds at 28. No offset was given and the frame ends
    // within the first second, so this field holds the whole bus time.
    EXPECT_EQ(Le32(b, 28), log.frames[0].when / simcore::kNanosPerMicro);
    EXPECT_EQ(Be32(b, 40), 0x321u);
    EXPECT_EQ(b[44], 1);
    EXPECT_EQ(b[48], 0x55);
}

TEST(PcapRecorder, AFailedWriteIsReportedOnceWithTheFileAndReason)
{
    std::vector<std::string> reports;
    {
        // On Linux /dev/full can be opened but refuses writes for lack of space, so the
        // constructor succeeds and the failure comes later. The callback refers to reports, which
        // has to outlive the recorder.
        vbus::PcapRecorder recorder("/dev/full", 0, [&reports](const std::string& m) { reports.push_back(m); });
        recorder.OnBusFrame(1, MakeFrame(0x1, false, {1}));
        recorder.Flush();
        EXPECT_TRUE(recorder.Failed());
        recorder.OnBusFrame(2, MakeFrame(0x1, false, {1}));
        recorder.Flush();
    }
    // Counted after the recorder is gone, so a second report from its destructor would show as
    // well.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("pcap capture /dev/full: No space left on device"), std::string::npos) << reports[0];
}

// The error frames as SocketCAN's drivers fill them (linux/can/error.h), with the figures written out.
TEST(PcapErrorFrames, CarryTheErrorFlagTheClassAndTheDetails)
{
    struct Case {
        vbus::BusErrorEvent::Kind kind;
        vbus::ErrorType type;
        std::uint8_t segment;
        bool byTransmitter;
        std::uint32_t canId;
        std::array<std::uint8_t, 8> data;
    };
    using K = vbus::BusErrorEvent::Kind;
    // Bit 29 of canId is the error flag and the low bits are the classes: A8 is bus error 80, no
    // acknowledge 20 and protocol 08. In data byte 2, 81 is a bit error (01) while sending (80),
    // and byte 3 is the place in the frame. NoAck gives 80 and 19 whatever the event's segment and
    // byTransmitter say. For ErrorPassive, byTransmitter picks 20 or 10 in byte 1.
    const Case cases[] = {
        {K::NoAck, vbus::ErrorType::Form, 0, false, 0x200000A8, {0, 0, 0x80, 0x19, 0, 0, 0, 0}},
        {K::Protocol, vbus::ErrorType::Stuff, 0x0A, false, 0x20000088, {0, 0, 0x04, 0x0A, 0, 0, 0, 0}},
        {K::Protocol, vbus::ErrorType::Bit, 0x08, true, 0x20000088, {0, 0, 0x81, 0x08, 0, 0, 0, 0}},
        {K::ErrorPassive, vbus::ErrorType::Stuff, 0, true, 0x20000004, {0, 0x20, 0, 0, 0, 0, 0, 0}},
        {K::ErrorPassive, vbus::ErrorType::Stuff, 0, false, 0x20000004, {0, 0x10, 0, 0, 0, 0, 0, 0}},
        {K::BusOff, vbus::ErrorType::Stuff, 0, true, 0x20000040, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        vbus::BusErrorEvent e;
        e.kind = c.kind;
        e.type = c.type;
        e.segment = c.segment;
        e.byTransmitter = c.byTransmitter;
        const auto packet = vbus::PcapErrorPacket(vbus::ToSocketcanErrorFrame(e));
        std::vector<std::uint8_t> b(packet.begin(), packet.end());
        EXPECT_EQ(Be32(b, 0), c.canId) << static_cast<int>(c.kind);
        // The length is 8 even where all the data bytes are zero, as for BusOff.
        EXPECT_EQ(b[4], 8);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(b[8 + k], c.data[k]) << static_cast<int>(c.kind) << " byte " << k;
        }
        // candump shows it with 8 identifier digits and 8 data bytes, and reads it back as a line to skip.
        const std::string frame = vbus::FormatCandumpFrame(vbus::CandumpErrorFrame(vbus::ToSocketcanErrorFrame(e)));
        // 8 identifier digits, one separator and 16 data digits.
        EXPECT_EQ(frame.size(), 8u + 1u + 16u) << frame;
        EXPECT_EQ(vbus::ParseCandumpLine("(1.000000) can0 " + frame).kind, vbus::CandumpLine::Kind::Unsendable);
    }
}

TEST(PcapErrorFrames, AreWrittenOnlyWhenAskedFor)
{
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_pcap_errors.pcap";
    simcore::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    vbustest::TestNode tx(bus, "tx");  // alone: nobody acknowledges
    // Without retries the one send fails once, which gives exactly one error record.
    tx.retry = false;
    {
        vbus::PcapRecorder with(path);
        vbus::PcapRecorder without(path + ".none");
        with.RecordErrorFrames(true);
        bus.AddObserver(with);
        bus.AddObserver(without);
        tx.Send(MakeFrame(0x321, false, {0x55}));
        sched.AdvanceTo(simcore::kNanosPerSecond);
        bus.RemoveObserver(with);
        bus.RemoveObserver(without);
    }
    std::vector<std::uint8_t> b = ReadBytes(path);
    ASSERT_EQ(b.size(), 24u + 32u);
    EXPECT_EQ(Be32(b, 40), 0x200000A8u);
    // The recorder that was not asked has seen the same error but written nothing after the file
    // header.
    EXPECT_EQ(ReadBytes(path + ".none").size(), 24u);
}

TEST(PcapRecorder, UnwritablePathThrows)
{
    // A path that cannot be opened fails in the constructor, unlike a later write error, which
    // goes to the callback.
    EXPECT_THROW(vbus::PcapRecorder("/nonexistent/dir/x.pcap"), std::runtime_error);
}

}  // namespace
