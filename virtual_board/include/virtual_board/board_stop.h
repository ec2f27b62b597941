// How a board tells its process to end before the program's main returns:
// board time passed the time limit, a stop signal came, or an output failed.
// The board says why and with which status; the process entry ends it.
#pragma once

#include <exception>
#include <string>

namespace vboard {

// Exit statuses of a board program that the board ended.
constexpr int kOutputFailureStatus = 1;
constexpr int kTimeLimitStatus = 124;
constexpr int kSignalStatusBase = 128;  // plus the signal's number

struct BoardStop {
    int status = 0;
    std::string message;  // a line for standard error; empty when the cause was reported where it happened
};

// Thrown from a service call when no stop handler ended the process.
class BoardStopped : public std::exception {
public:
    explicit BoardStopped(BoardStop stop) : stop_(std::move(stop)) {}
    const BoardStop& Stop() const { return stop_; }
    const char* what() const noexcept override { return stop_.message.c_str(); }

private:
    BoardStop stop_;
};

}  // namespace vboard
