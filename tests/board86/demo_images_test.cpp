// Every demonstration program's image on the emulated processor, with no CAN
// controller on the ports (every read floats high), prints the same bytes and
// ends with the same status as the host build of the program on the virtual
// board with --fault no-controller.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu_harness.h"

namespace {

using board86::StopReason;
using board86test::Harness;

const char* const kDemos[] = {"autobaud",  "leds",     "recv_filter", "recv_irq",
                              "recv_poll", "send_irq", "send_poll",   "transceive"};

struct HostRun {
    std::string output;
    int status = -1;
};

HostRun RunHost(const std::string& program)
{
    HostRun run;
    const std::string command = program + " --clock virtual --fault no-controller --time-limit 60000";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DemoImages, WithoutAControllerPrintTheSameAsTheHostBuild)
{
    for (const char* demo : kDemos) {
        const std::string dir = std::string(DEMO_BUILD_DIR) + "/" + demo + "/";
        const HostRun host = RunHost(dir + demo);
        ASSERT_FALSE(host.output.empty()) << demo;

        const auto image = ReadFile(dir + demo + ".com");
        ASSERT_FALSE(image.empty()) << demo;
        Harness h;
        h.ports.readValue = 0xFFFF;
        h.Load(image);
        ASSERT_EQ(h.cpu.Run(100'000'000), StopReason::Exited) << demo << ": " << h.cpu.FaultText();
        EXPECT_EQ(h.firmware.console, host.output) << demo;
        EXPECT_EQ(h.cpu.ExitCode(), host.status) << demo;
    }
}

}  // namespace
