// Host time of one hardware service call on the virtual clock when no event
// is due: a busy program's port writes and interrupt-flag calls. Not a test.
//   ./build/bench/cck_bench_calls
#include <cstdio>

#include "hw_services.h"
#include "sim_core/host_clock.h"
#include "virtual_board/board.h"
#include "virtual_board/pcb.h"

namespace {

constexpr unsigned kCalls = 2000000;
constexpr unsigned kRuns = 15;

template <typename Body>
double NanosPerCall(Body body)
{
    double best = 0;
    for (unsigned run = 0; run < kRuns; ++run) {
        vboard::BoardConfig config;
        config.clock = vboard::ClockMode::Virtual;
        config.bus.peer = vboard::PeerKind::None;
        config.consoleToStdout = false;
        config.terminalKeys = false;
        vboard::Board board(config);
        const simcore::Nanos start = simcore::MonotonicNanos();
        for (unsigned i = 0; i < kCalls; ++i) {
            body(i);
        }
        const double perCall = double(simcore::MonotonicNanos() - start) / kCalls;
        if (run == 0 || perCall < best) {
            best = perCall;
        }
    }
    return best;
}

}  // namespace

int main()
{
    constexpr std::uint16_t kPort = vboard::pcb::kTimer1 + vboard::pcb::kTimerMaxA;
    // The firmware timer's count moves with every call, so its reads never
    // look like idle polling; nothing answers at kUnconnected.
    constexpr std::uint16_t kCount = vboard::pcb::kTimer2 + vboard::pcb::kTimerCount;
    constexpr std::uint16_t kUnconnected = 0x8000;
    const double write = NanosPerCall([](unsigned i) { HwOutWord(kPort, static_cast<std::uint16_t>(i)); });
    const double open = NanosPerCall([](unsigned i) { HwOutWord(kUnconnected, static_cast<std::uint16_t>(i)); });
    unsigned sum = 0;
    const double read = NanosPerCall([&sum](unsigned) { sum += HwInWord(kCount); });
    const double flags = NanosPerCall([](unsigned) { HwIrqRestore(HwIrqSave()); });
    std::printf("service call, no event due (best of %u runs of %u calls):\n", kRuns, kCalls);
    std::printf("  HwOutWord to a timer register      %.1f ns\n", write);
    std::printf("  HwOutWord to an unconnected port   %.1f ns\n", open);
    std::printf("  HwInWord of the timer 2 count      %.1f ns%s\n", read, sum == 0 ? " (all 0?)" : "");
    std::printf("  HwIrqSave + HwIrqRestore           %.1f ns per call\n", flags / 2);
    return 0;
}
