// The realtime pacer and the host display: a wait that ends because the LED
// status line has something to show lets the host draw it at once, so that
// the waits after it do not end at once again and again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "pacer.h"
#include "processor.h"
#include "sim_core/host_clock.h"
#include "virtual_board/firmware.h"
#include "virtual_board/pcb.h"

namespace vboard {
namespace {

// A host whose display has something to show from `dueAt` until it is polled.
class DisplayHost : public HostIo {
public:
    DisplayHost()
    {
        if (pipe(quiet_) != 0) {
            ADD_FAILURE() << "no pipe";
        }
    }
    ~DisplayHost()
    {
        close(quiet_[0]);
        close(quiet_[1]);
    }
    void PollHost() override
    {
        ++polls;
        drawn = true;
    }
    void AddWaitDescriptors(std::vector<struct pollfd>& fds) override { fds.push_back({quiet_[0], POLLIN, 0}); }
    void FlushConsole() override {}
    std::optional<std::uint64_t> NextHostWake() override
    {
        if (drawn) {
            return dueAt + simcore::kNanosPerSecond;  // nothing more to show for a while
        }
        ++askedWhileDue;
        return dueAt;
    }

    std::uint64_t dueAt = 0;
    bool drawn = false;
    unsigned polls = 0;
    unsigned askedWhileDue = 0;

private:
    int quiet_[2] = {-1, -1};  // a descriptor that never becomes readable
};

TEST(RealtimePacer, AWaitThatEndsForTheDisplayLetsTheHostDrawIt)
{
    BoardConfig config;
    config.clock = ClockMode::Realtime;
    simcore::Scheduler scheduler;
    Firmware firmware(scheduler, 0, 0x10);
    Pcb pcb(scheduler, config.cpu);
    Processor processor(pcb, firmware);
    DisplayHost host;
    Pacer pacer(scheduler, firmware, pcb, processor, config, host);
    host.dueAt = simcore::MonotonicNanos();  // due from now on
    // A program that polls a port and sees the same value: idle, nothing due on the board.
    constexpr std::uint64_t kService = 1;
    constexpr std::uint32_t kPort = 0x10;
    for (int call = 0; call < 1000 && host.polls == 0; ++call) {
        pacer.BeginCall(kService);
        pacer.Idle().NoteRead(ReadPlace::Port8, kPort, 0);
    }
    EXPECT_EQ(host.polls, 1u) << "the display was drawn";
    EXPECT_EQ(host.askedWhileDue, 1u) << "by the first wait that ended for it";
}

}  // namespace
}  // namespace vboard
