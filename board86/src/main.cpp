// board86 IMAGE.com [--jitter-seed N] [--speed] [board options]: runs a real-mode image of a
// program on the emulated processor, on the same board models as the host build, through the
// same process entry (options, stop signals, terminal, the last flush and the exit status).
// --speed reports at the end, on standard error, the instructions run and the board time
// against the host time the run took.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board86/cpu86.h"
#include "board_binding.h"
#include "sim_core/host_clock.h"
#include "virtual_board/board.h"
#include "virtual_board/process_entry.h"

namespace {

// Returned for bad arguments, and also when the image cannot be read or loaded or the board cannot
// be built, so nothing has run yet.
constexpr int kUsageStatus = 2;
constexpr int kFaultStatus = 3;
constexpr int kTimeLimitStatus = 124;
// The budget of one Run call, 1048576. Between slices the main loop gets to check the time limit,
// so a program that never halts can still be ended.
constexpr uint64_t kSlice = 1u << 20;

struct Run {
    std::string imagePath;
    std::vector<uint8_t> image;
    uint32_t jitterSeed = 0;  // test mode, see BoardBinding::SetJitterSeed
    bool speed = false;
};

void ReportSpeed(const board86::Cpu86& cpu, const vboard::Board& board, simcore::Nanos hostStart)
{
    const double host = double(simcore::MonotonicNanos() - hostStart) / simcore::kNanosPerSecond;
    const double boardSeconds = double(board.Now()) / simcore::kNanosPerSecond;
    std::fprintf(stderr,
                 "board86: %llu instructions in %.3f host s (%.1f million per host s), "
                 "%.3f board s (%.1f board s per host s)\n",
                 static_cast<unsigned long long>(cpu.Instructions()), host, double(cpu.Instructions()) / host / 1e6,
                 boardSeconds, boardSeconds / host);
}

// Runs the image until it exits, faults or passes the time limit.
int RunImage(const Run& run, vboard::Board& board)
{
    board86::BoardBinding binding(board);
    binding.SetJitterSeed(run.jitterSeed);
    board86::Cpu86 cpu(binding, binding, binding);
    const simcore::Parsed<std::monostate> loaded = cpu.LoadCom(run.image, board86::Cpu86::kDefaultSegment);
    if (!loaded) {
        std::fprintf(stderr, "board86: %s: %s\n", run.imagePath.c_str(), loaded.why().c_str());
        return kUsageStatus;
    }
    binding.Attach(cpu);
    const simcore::Nanos hostStart = simcore::MonotonicNanos();
    int status = 0;
    for (;;) {
        const board86::StopReason reason = cpu.Run(kSlice);
        if (binding.TimeLimitPassed()) {
            std::fprintf(stderr, "board: time limit of %llu ms passed, program ended\n",
                         static_cast<unsigned long long>(*board.Config().timeLimitMs));
            status = kTimeLimitStatus;
            break;
        }
        if (reason == board86::StopReason::Budget) {
            board.CheckStop();  // a stop signal reaches a program that makes no access too
            continue;
        }
        if (reason == board86::StopReason::Halted) {
            binding.WaitForEvent();
            continue;
        }
        binding.Settle();
        if (reason == board86::StopReason::Exited) {
            status = cpu.ExitCode();
        } else {
            std::fprintf(stderr, "board86: %s\n", cpu.FaultText().c_str());
            status = kFaultStatus;
        }
        break;
    }
    if (run.speed) {
        ReportSpeed(cpu, board, hostStart);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Run run;
    vboard::BoardProgram program;
    program.name = "board86";
    program.usage = "board86 IMAGE.com [board options]";
    program.options = {
        simcore::Number("--jitter-seed", "N",
                        "vary the clock period and every instruction's cost from this seed, to move\n"
                        "the board's events to other instruction boundaries (a test of races)",
                        run.jitterSeed, 1, UINT32_MAX),
        simcore::Flag("--speed", "report the instructions and the board time per host second at the end", run.speed),
    };
    program.positional = [&run](const std::string& arg) {
        if (!run.imagePath.empty()) {
            return simcore::Applied::Fail("unexpected argument '" + simcore::ShownText(arg) + "'");
        }
        run.imagePath = arg;
        return simcore::Applied::Ok({});
    };
    program.check = [&run] {
        if (run.imagePath.empty()) {
            return simcore::Applied::Fail(
                "an image is needed (usage: board86 IMAGE.com [board options]; --help "
                "lists them)");
        }
        std::ifstream in(run.imagePath, std::ios::binary);
        if (!in) {
            return simcore::Applied::Fail("cannot read the image " + simcore::ShownText(run.imagePath));
        }
        run.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return simcore::Applied::Ok({});
    };
    program.run = [&run](vboard::Board& board) { return RunImage(run, board); };
    return vboard::RunBoardProcess(program, std::vector<std::string>(argv + 1, argv + argc));
}
