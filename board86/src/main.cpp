// board86 IMAGE.com [--jitter-seed N] [--speed] [board options]: runs a real-mode image of a
// program on the emulated processor, on the same board models as the host build. --speed
// reports at the end, on standard error, the instructions run and the board time against
// the host time the run took.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board86/cpu86.h"
#include "board_binding.h"
#include "sim_core/host_clock.h"
#include "sim_core/number.h"
#include "virtual_board/board.h"
#include "virtual_board/options.h"

namespace {

// Returned for bad arguments, and also when the image cannot be read or loaded or the board cannot
// be built, so nothing has run yet.
constexpr int kUsageStatus = 2;
constexpr int kFaultStatus = 3;
constexpr int kTimeLimitStatus = 124;
// The budget of one Run call, 1048576. Between slices the main loop gets to check the time limit,
// so a program that never halts can still be ended.
constexpr uint64_t kSlice = 1u << 20;

int Usage(const char* why)
{
    std::fprintf(stderr, "board86: %s\nusage: board86 IMAGE.com [board options] (--help lists them)\n", why);
    return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage("an image is needed");
    }
    if (args[0] == "--help") {
        std::fputs(vboard::BoardOptionsHelp("board86 IMAGE.com").c_str(), stdout);
        return 0;
    }
    const std::string imagePath = args[0];
    args.erase(args.begin());
    // --jitter-seed N (test mode, see BoardBinding::SetJitterSeed), before the board options.
    uint32_t jitterSeed = 0;
    // The seed is taken only as the first option and with a value behind it; otherwise the word
    // stays in args for the board's option parser. Zero is refused as a value, since 0 is what is
    // passed on when no seed was given.
    if (args.size() >= 2 && args[0] == "--jitter-seed") {
        const auto seed = simcore::ParseNumber(args[1], simcore::NumberForm::DecimalOrHex, 1, UINT32_MAX);
        if (!seed) {
            std::fprintf(stderr, "board86: bad value '%s' for --jitter-seed: %s\n", args[1].c_str(), seed.why().c_str());
            return kUsageStatus;
        }
        jitterSeed = uint32_t(*seed);
        args.erase(args.begin(), args.begin() + 2);
    }
    bool speed = false;
    if (!args.empty() && args[0] == "--speed") {
        speed = true;
        args.erase(args.begin());
    }
    // By now args holds neither the image path nor the options handled above. The configuration is
    // read only after the error and help outcomes have returned.
    vboard::OptionsOutcome options = vboard::ParseBoardOptions(args);
    if (!options.error.empty()) {
        std::fprintf(stderr, "board86: %s\n", options.error.c_str());
        return kUsageStatus;
    }
    if (options.help) {
        std::fputs(vboard::BoardOptionsHelp("board86 IMAGE.com").c_str(), stdout);
        return 0;
    }
    std::ifstream in(imagePath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "board86: cannot read the image %s\n", imagePath.c_str());
        return kUsageStatus;
    }
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::unique_ptr<vboard::Board> board;
    try {
        board = std::make_unique<vboard::Board>(*options.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board86: %s\n", e.what());
        return kUsageStatus;
    }
    // A stop the board reports (the time limit, a stop signal, a failed
    // output) ends the process where it happens, its outputs complete.
    board->SetStopHandler([](const vboard::BoardStop& stop) {
        std::fputs(stop.message.c_str(), stderr);
        // _Exit runs no destructors or exit handlers, so neither the flush nor the board's
        // teardown at the end of main happens on this path.
        std::_Exit(stop.status);
    });
    board86::BoardBinding binding(*board);
    binding.SetJitterSeed(jitterSeed);
    board86::Cpu86 cpu(binding, binding, binding);
    std::string why;
    if (!cpu.LoadCom(image, board86::Cpu86::kDefaultSegment, why)) {
        std::fprintf(stderr, "board86: %s: %s\n", imagePath.c_str(), why.c_str());
        return kUsageStatus;
    }
    // Attached only once the image has loaded, and before the first Run. The host clock starts
    // after this, so the speed report leaves out loading and set-up.
    binding.Attach(cpu);
    const simcore::Nanos hostStart = simcore::MonotonicNanos();

    int status = 0;
    for (;;) {
        const board86::StopReason reason = cpu.Run(kSlice);
        // Checked before the stop reason, so a passed time limit decides the status even if the
        // program exited or faulted in the same slice.
        if (binding.TimeLimitPassed()) {
            std::fprintf(stderr, "board: time limit of %llu ms passed, program ended\n",
                         static_cast<unsigned long long>(*board->Config().timeLimitMs));
            status = kTimeLimitStatus;
            break;
        }
        if (reason == board86::StopReason::Budget) {
            continue;
        }
        // A halted processor is not the end of the program: the binding waits for an event, and
        // the next Run carries on.
        if (reason == board86::StopReason::Halted) {
            binding.WaitForEvent();
            continue;
        }
        // Reached only for an exit or a fault, the two reasons that end the loop here; the
        // program's exit code then becomes the status of the process.
        binding.Settle();
        if (reason == board86::StopReason::Exited) {
            status = cpu.ExitCode();
        } else {
            std::fprintf(stderr, "board86: %s\n", cpu.FaultText().c_str());
            status = kFaultStatus;
        }
        break;
    }
    if (speed) {
        // Converting to double before dividing keeps the fraction of a second. As an example, 50
        // million instructions in 2 host seconds that cover 10 board seconds print as 25.0 million
        // per host s and 5.0 board s per host s.
        const double host = double(simcore::MonotonicNanos() - hostStart) / simcore::kNanosPerSecond;
        const double boardSeconds = double(board->Now()) / simcore::kNanosPerSecond;
        std::fprintf(stderr,
                     "board86: %llu instructions in %.3f host s (%.1f million per host s), "
                     "%.3f board s (%.1f board s per host s)\n",
                     static_cast<unsigned long long>(cpu.Instructions()), host, double(cpu.Instructions()) / host / 1e6,
                     boardSeconds, boardSeconds / host);
    }
    // The report above reads the board's clock, so it has to come before the board is destroyed.
    // The binding and the processor go only when main returns, so their destructors must not rely
    // on the board.
    board->Flush();
    board.reset();  // restores the terminal
    return status;
}
