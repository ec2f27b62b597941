// The port map: which device answers where, and how accesses of the other
// width reach a byte device and a word device.
#include <gtest/gtest.h>

#include <string>

#include "port_map.h"

namespace {

using vboard::PortMap;
using vboard::PortRange;
using vboard::PortWidth;

// The byte device answers ports 0x0000 to 0x001F and the word device 0xFF00 to 0xFFFF, so the
// cases can probe both ends of a range and the gap between them. The word range ends at 0x10000,
// one more than 16 bits hold, so its end has to be computed in 32 bits.
constexpr std::uint16_t kByteBase = 0x0000;
constexpr std::uint32_t kBytePorts = 0x20;
constexpr std::uint16_t kWordBase = 0xFF00;
constexpr std::uint32_t kWordPorts = 0x100;

// A byte device that answers a read of port P with P + 0x40 and a word
// device that answers with P itself; each logs what reaches it.
struct Devices {
    // One entry for each callback that runs, in order. The letter gives the device and the case
    // gives the direction, lower for a read and upper for a write; ports and values are decimal.
    std::string log;
    PortMap map;

    // The map hands each callback the context pointer given to Map. The callbacks are lambdas
    // without captures, so this cast is their way back to the log.
    static Devices& Of(void* device) { return *static_cast<Devices*>(device); }

    Devices()
    {
        map.Map({kByteBase, kBytePorts, PortWidth::Byte, this,
                 [](void* d, std::uint16_t port) {
                     Of(d).log += "b" + std::to_string(port) + " ";
                     // The sum is an int, so it is cast back to the callback's return type. The
                     // offset makes each port's answer differ from its number: port 5 gives 0x45,
                     // and a word read at port 4 joins 0x44 and 0x45 into 0x4544.
                     return static_cast<std::uint16_t>(port + 0x40);
                 },
                 [](void* d, std::uint16_t port, std::uint16_t value) {
                     Of(d).log += "B" + std::to_string(port) + "=" + std::to_string(value) + " ";
                 }});
        // The answer is the port the device was asked for, so a byte read shows both the even port
        // used and the lane picked from it.
        map.Map({kWordBase, kWordPorts, PortWidth::Word, this,
                 [](void* d, std::uint16_t port) {
                     Of(d).log += "w" + std::to_string(port) + " ";
                     return port;
                 },
                 [](void* d, std::uint16_t port, std::uint16_t value) {
                     Of(d).log += "W" + std::to_string(port) + "=" + std::to_string(value) + " ";
                 }});
    }
    // The map holds `this` as the context of both devices; a copy's map would still log into the
    // object it was copied from.
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;
};

enum class Op { Read8, Write8, Read16, Write16 };

struct Case {
    const char* name;
    Op op;
    std::uint16_t port;
    // For a write this is only the input; what arrived is checked through the log.
    std::uint16_t value;  // written, or expected to be read
    const char* log;      // what the devices saw
};

// A word write of 0x1234 to byte port 6 arrives as 0x34 (52) at port 6, then 0x12 (18) at port 7.
// A byte write of 0xAB to 0xFF53 arrives at the even port 0xFF52 (65362) as 0xAB00 (43776), the
// other lane zero. Some word device reads expect 0xFF, which is also what the open bus gives, so
// there only the log shows that the device answered.
const Case kCases[] = {
    {"byte device, byte read", Op::Read8, 5, 0x45, "b5 "},
    {"byte device, word read in two bytes, low first", Op::Read16, 4, 0x4544, "b4 b5 "},
    {"byte device, word read past its end goes nowhere", Op::Read16, 0x1F, 0xFFFF, ""},
    {"byte device, word write in two bytes, low first", Op::Write16, 6, 0x1234, "B6=52 B7=18 "},
    {"byte device, word write past its end goes nowhere", Op::Write16, 0x1F, 0x1234, ""},
    {"word device, byte read of the low lane", Op::Read8, 0xFF52, 0x52, "w65362 "},
    {"word device, byte read of the high lane", Op::Read8, 0xFF53, 0xFF, "w65362 "},
    {"word device, byte write to the low lane", Op::Write8, 0xFF52, 0xAB, "W65362=171 "},
    {"word device, byte write to the high lane", Op::Write8, 0xFF53, 0xAB, "W65362=43776 "},
    {"word device, word read", Op::Read16, 0xFF50, 0xFF50, "w65360 "},
    {"word device, word write", Op::Write16, 0xFF50, 0x8001, "W65360=32769 "},
    {"byte device, its last port", Op::Read8, 0x1F, 0x5F, "b31 "},
    {"word device, the top of the I/O space", Op::Read16, 0xFFFE, 0xFFFE, "w65534 "},
    {"word device, the last port's lane", Op::Read8, 0xFFFF, 0xFF, "w65534 "},
    {"unmapped, the port after the byte device", Op::Read8, 0x20, 0xFF, ""},
    {"unmapped, the port before the word device", Op::Read8, 0xFEFF, 0xFF, ""},
    {"unmapped, byte read sees the open bus", Op::Read8, 0x0100, 0xFF, ""},
    {"unmapped, word read sees the open bus", Op::Read16, 0x8000, 0xFFFF, ""},
    {"unmapped, writes go nowhere", Op::Write16, 0x0020, 0x5555, ""},
};

TEST(PortMap, AccessesReachTheirDeviceInItsWidth)
{
    for (const Case& c : kCases) {
        // Every case gets its own devices, so the log holds the accesses of that case alone.
        Devices devices;
        switch (c.op) {
        case Op::Read8:
            EXPECT_EQ(devices.map.Read8(c.port), c.value) << c.name;
            break;
        case Op::Read16:
            EXPECT_EQ(devices.map.Read16(c.port), c.value) << c.name;
            break;
        case Op::Write8:
            devices.map.Write8(c.port, static_cast<std::uint8_t>(c.value));
            break;
        case Op::Write16:
            devices.map.Write16(c.port, c.value);
            break;
        }
        // This is the only check for writes. For reads it also catches a right value that came by
        // a wrong route, such as one port too many or the wrong order.
        EXPECT_EQ(devices.log, c.log) << c.name;
    }
}

// A device mapped over ports that already have one gets only the free ones.
TEST(PortMap, AnOverlappingDeviceGetsOnlyTheFreePorts)
{
    Devices devices;
    constexpr std::uint16_t kLateBase = 0x10;
    constexpr std::uint32_t kLatePorts = 0x20;  // 0x10 to 0x2F, the first half the byte device's
    // The byte device answers 0x50 to 0x5F on the shared ports, so this value cannot be mistaken
    // for one of its answers.
    constexpr std::uint16_t kLateAnswer = 0x77;
    // The late device shares the first one's log, under the letter l, so a single string shows who
    // answered each read.
    devices.map.Map({kLateBase, kLatePorts, PortWidth::Byte, &devices,
                     [](void* d, std::uint16_t port) {
                         Devices::Of(d).log += "l" + std::to_string(port) + " ";
                         return kLateAnswer;
                     },
                     [](void*, std::uint16_t, std::uint16_t) {}});
    // The reads take the first and last port of each half, then the port just past the late
    // device, which must be open bus.
    EXPECT_EQ(devices.map.Read8(0x10), 0x50);
    EXPECT_EQ(devices.map.Read8(0x1F), 0x5F);
    EXPECT_EQ(devices.map.Read8(0x20), kLateAnswer);
    EXPECT_EQ(devices.map.Read8(0x2F), kLateAnswer);
    EXPECT_EQ(devices.map.Read8(0x30), 0xFF);
    // Ports 0x10, 0x1F, 0x20 and 0x2F in decimal. The read of 0x30 reached no device and leaves no
    // entry.
    EXPECT_EQ(devices.log, "b16 b31 l32 l47 ");
}

}  // namespace
