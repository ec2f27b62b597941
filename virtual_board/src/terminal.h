// The host terminal as the board's keyboard in realtime mode: raw input,
// restored at exit, on the signals that end the process and while it is
// suspended.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace vboard {

// Key words (scan code high byte, character low byte) of the control keys a
// terminal in raw mode hands over as bytes.
constexpr std::uint16_t kKeyCtrlC = 0x2E03;
constexpr std::uint16_t kKeyCtrlBackslash = 0x2B1C;

class Terminal {
public:
    // Takes standard input when it is a terminal; otherwise reads nothing.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Active() const { return active_; }
    int Fd() const { return 0; }
    // Key words of the bytes typed since the last call. Ctrl-C and Ctrl-\ are
    // keys like any other; Ctrl-Z suspends the process as a shell expects,
    // with the terminal restored until it is continued.
    std::vector<std::uint16_t> ReadKeys();

private:
    bool active_ = false;
};

// Set by SIGINT, SIGTERM, SIGHUP or SIGPIPE, or by RequestStop: the board
// ends the program at its next service call.
int StopSignal();
void RequestStop(int sig);
// The running board's stop deadline (board time at which its next service
// call stops it): a stop signal or RequestStop sets it to 0, so that the
// board's one deadline check per call sees the stop. nullptr: no board.
void WatchStopSignal(std::atomic<std::uint64_t>* deadline);
// Readable once a stop signal has arrived (-1 before InstallStopSignals).
int StopSignalFd();
void InstallStopSignals();

}  // namespace vboard
