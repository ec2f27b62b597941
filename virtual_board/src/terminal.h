// The host terminal as the board's keyboard in realtime mode: raw input,
// restored at exit and on the signals that end the process.
#pragma once

#include <cstdint>
#include <vector>

namespace vboard {

class Terminal {
public:
    // Takes standard input when it is a terminal; otherwise reads nothing.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Active() const { return active_; }
    int Fd() const { return 0; }
    // Key words of the bytes typed since the last call.
    std::vector<std::uint16_t> ReadKeys();

private:
    bool active_ = false;
};

// Set by SIGINT, SIGTERM, SIGHUP or SIGPIPE: the board ends the program at its next service call.
int StopSignal();
void InstallStopSignals();

}  // namespace vboard
