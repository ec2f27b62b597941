// An image built by add_realmode_program on the emulated processor: the
// target's services, interrupt entry and C runtime.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "cpu_harness.h"

namespace {

using board86::StopReason;
using board86test::Harness;

constexpr uint16_t kRequestPort = 0x0010;
constexpr uint16_t kStormOnPort = 0x0011;
constexpr uint16_t kStormOffPort = 0x0012;
// Longer than the handler with its entry, so the program moves on between two.
constexpr uint64_t kStormEvery = 211;

std::vector<uint8_t> ReadImage()
{
    std::ifstream in(PROBE_IMAGE, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The probe's computation, as the host computes it.
uint32_t ExpectedSum()
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
        sum += (i * i) / (i + 1u) ^ (sum >> 3) ^ (sum % 1000u);
    }
    return sum;
}

TEST(RealmodeImage, RunsOnTheEmulatedProcessorWithItsServicesAndRuntime)
{
    const auto image = ReadImage();
    ASSERT_GT(image.size(), 0u) << PROBE_IMAGE;
    Harness h;
    h.Load(image);
    h.cpu.SetIdByte(0x10);
    h.cpu.SetTickCounter(0x0001ABCD);
    h.firmware.key = 0x1C0D;
    bool storm = false;
    h.ports.onWrite = [&](uint16_t port, uint16_t) {
        if (port == kRequestPort) {
            h.cpu.SetInterruptRequest(true);
        } else if (port == kStormOnPort) {
            storm = true;
        } else if (port == kStormOffPort) {
            storm = false;
        }
    };
    h.cpu.SetBoundaryHook([&](uint64_t executed) {
        if (storm && executed % kStormEvery == 0) {
            h.cpu.SetInterruptRequest(true);
        }
    });
    ASSERT_EQ(h.cpu.Run(50'000'000), StopReason::Exited) << h.cpu.FaultText() << "\n" << h.firmware.console;
    EXPECT_EQ(h.cpu.ExitCode(), 42) << h.firmware.console;
    char sum[64];
    std::snprintf(sum, sizeof sum, "sum=%08X interrupted=yes\n", ExpectedSum());
    // The rings: 3120 slots (65,520 bytes) cannot fit the image's heap
    // (CAN_ERR_QUEUE_ALLOC, 25), 1000 can (CAN_OK).
    EXPECT_EQ(h.firmware.console,
              std::string("id=10 tick=0001ABCD bss=0 data=1234\nhits=1\n") + sum + "rings 25 0\nkey\n");
    // Every interrupt taken was ended at the controller by the C handler.
    size_t eois = 0;
    for (const auto& a : h.ports.accesses) {
        eois += a.kind == 'w' && a.port == 0xFF22 && a.value == 0x000C;
    }
    EXPECT_EQ(eois, h.controller.acknowledged.size());
    EXPECT_GT(eois, 10u);
}

}  // namespace
