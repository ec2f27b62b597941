// The host side of a running board: keys from the terminal, host inputs,
// console and LED output, and the stops the board reports to its process.
#include <csignal>
#include <stdexcept>

#include "board_impl.h"
#include "led_display.h"
#include "sim_core/host_clock.h"
#include "terminal.h"

namespace vboard {

void Board::Impl::PollHost()
{
    if (terminal_) {
        for (std::uint16_t key : terminal_->ReadKeys()) {
            // Ctrl-C while a key is still unread: the program is not reading
            // keys, and Ctrl-C ends the board instead.
            std::uint16_t unread = 0;
            if (key == kKeyCtrlC && firmware.KeyWaiting(unread)) {
                RequestStop(SIGINT);
                break;
            }
            firmware.PressKey(key);
        }
    }
    for (const HostInput& input : hostInputs_) {
        if (input.poll) {
            input.poll();
        }
    }
    FlushConsole();
    if (ledDisplay_) {
        ledDisplay_->Refresh(simcore::MonotonicNanos());
    }
}

void Board::Impl::AddWaitDescriptors(std::vector<struct pollfd>& fds)
{
    if (terminal_ && terminal_->Active()) {
        fds.push_back({terminal_->Fd(), POLLIN, 0});
    }
    for (const HostInput& input : hostInputs_) {
        if (input.fd >= 0) {
            fds.push_back({input.fd, POLLIN, 0});
        }
    }
    if (int stop = StopSignalFd(); stop >= 0) {
        fds.push_back({stop, POLLIN, 0});
    }
}

bool Board::Impl::InputWaiting()
{
    for (const HostInput& input : hostInputs_) {
        if (input.waiting && input.waiting()) {
            return true;
        }
    }
    return false;
}

std::optional<std::uint64_t> Board::Impl::NextHostWake()
{
    std::optional<std::uint64_t> next;
    if (ledDisplay_) {
        next = ledDisplay_->NextRefresh(simcore::MonotonicNanos());
    }
    if (link) {
        if (const std::optional<std::uint64_t> look = link->NextLook(); look && (!next || *look < *next)) {
            next = look;
        }
    }
    return next;
}

void Board::Impl::FlushConsole()
{
    if (config_.consoleToStdout) {
        std::fflush(consoleOut_);
    }
}

void Board::Impl::ReportStop()
{
    std::atomic_thread_fence(std::memory_order_acquire);  // what set the deadline to 0 is seen
    if (int sig = StopSignal()) {
        Stop({kSignalStatusBase + sig, "board: stopped by signal " + std::to_string(sig) + "\n"});
    }
    if (outputFailed_.load(std::memory_order_relaxed)) {
        // The failure was reported where it happened; the other outputs end complete.
        Stop({kOutputFailureStatus, ""});
    }
    if (scheduler.Now() > timeLimit_) {
        Stop({kTimeLimitStatus,
              "board: time limit of " + std::to_string(*config_.timeLimitMs) + " ms passed, program ended\n"});
    }
    throw std::logic_error("a stop was reported with none due");
}

// The outputs end complete and the terminal gets its settings back before
// the process hears of the stop. A write that fails in that last flush (or
// before it) makes the status 1, whatever ended the run.
void Board::Impl::Stop(BoardStop stop)
{
    Flush();
    if (outputFailed_.load(std::memory_order_relaxed)) {
        stop.status = kOutputFailureStatus;
    }
    terminal_.reset();
    if (stopHandler_) {
        stopHandler_(stop);
    }
    throw BoardStopped(std::move(stop));
}

}  // namespace vboard
