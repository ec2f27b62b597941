#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace vboard {

namespace {

constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlBackslash = 0x1C;
constexpr unsigned char kCtrlZ = 0x1A;
constexpr unsigned char kEscape = 0x1B;

struct termios g_saved;
struct termios g_raw;
volatile std::sig_atomic_t g_haveTerminal = 0;  // g_saved and g_raw hold the terminal's settings
volatile std::sig_atomic_t g_rawActive = 0;
volatile std::sig_atomic_t g_stopSignal = 0;
// A byte is written here when a stop signal arrives, so that a board asleep
// in ppoll wakes for it even when the signal came just before the sleep.
int g_stopPipe[2] = {-1, -1};
std::atomic<std::atomic<std::uint64_t>*> g_stopDeadline{nullptr};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the stop deadline is set from a signal handler");

// After the signal number is set: the board's next deadline check finds it.
void DeadlineNow()
{
    if (std::atomic<std::uint64_t>* deadline = g_stopDeadline.load(std::memory_order_acquire)) {
        deadline->store(0, std::memory_order_release);
    }
}

void NoteStopSignal(int sig)
{
    g_stopSignal = sig;
    DeadlineNow();
    if (g_stopPipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = write(g_stopPipe[1], &byte, 1);
    }
}

void RestoreTerminal()
{
    if (g_rawActive) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_rawActive = 0;
    }
}

// Raw again, but only in the foreground: a background process that set the
// terminal would be stopped for it.
void EnterRaw()
{
    if (g_haveTerminal && !g_rawActive && tcgetpgrp(STDIN_FILENO) == getpgrp() &&
        tcsetattr(STDIN_FILENO, TCSANOW, &g_raw) == 0) {
        g_rawActive = 1;
    }
}

extern "C" void OnStopSignal(int sig)
{
    // The terminal comes back at once; the rest ends at the next service call.
    RestoreTerminal();
    if (sig == SIGPIPE) {
        // Writes to the closed pipe fail from now on instead of signalling
        // again while the board ends its other outputs.
        std::signal(SIGPIPE, SIG_IGN);
        if (!g_stopSignal) {
            NoteStopSignal(sig);
        }
        return;
    }
    if (g_stopSignal) {
        std::_Exit(128 + sig);
    }
    NoteStopSignal(sig);
}

extern "C" void OnContinue(int)
{
    if (!g_stopSignal) {
        EnterRaw();
    }
}

// A stop (Ctrl-Z, or kill -TSTP): the terminal goes back to the shell's
// settings, then the process stops as it would by default.
extern "C" void OnTerminalStop(int)
{
    RestoreTerminal();
    std::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // blocked while its handler runs
    std::raise(SIGTSTP);
    // Continued (SIGCONT has made the terminal raw again): catch the next stop.
    std::signal(SIGTSTP, OnTerminalStop);
}

// Scan codes of the keys a person is likely to press to end a program.
std::uint16_t KeyWordOf(unsigned char c)
{
    switch (c) {
    case '\r':
    case '\n':
        return 0x1C0D;
    case ' ':
        return 0x3920;
    case kEscape:
        return 0x011B;
    case kCtrlC:
        return kKeyCtrlC;
    case kCtrlBackslash:
        return kKeyCtrlBackslash;
    default:
        return c;
    }
}

}  // namespace

int StopSignal()
{
    return g_stopSignal;
}

int StopSignalFd()
{
    return g_stopPipe[0];
}

void RequestStop(int sig)
{
    g_stopSignal = sig;
    DeadlineNow();
}

void WatchStopSignal(std::atomic<std::uint64_t>* deadline)
{
    g_stopDeadline.store(deadline, std::memory_order_release);
    if (deadline && g_stopSignal) {
        DeadlineNow();  // a signal before the board began
    }
}

void InstallStopSignals()
{
    if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_stopPipe[0] = g_stopPipe[1] = -1;  // without it a sleeping board sees the stop at its next wake-up
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaction(sig, &action, nullptr);
    }
}

Terminal::Terminal()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) {
        return;
    }
    // Without ISIG, Ctrl-C, Ctrl-\ and Ctrl-Z arrive as bytes.
    g_raw = g_saved;
    g_raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    g_raw.c_cc[VMIN] = 0;
    g_raw.c_cc[VTIME] = 0;
    g_haveTerminal = 1;
    EnterRaw();
    if (!g_rawActive) {
        g_haveTerminal = 0;
        return;
    }
    std::atexit(RestoreTerminal);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnContinue;
    sigaction(SIGCONT, &action, nullptr);
    action.sa_handler = OnTerminalStop;
    sigaction(SIGTSTP, &action, nullptr);
    active_ = true;
}

Terminal::~Terminal()
{
    RestoreTerminal();
    if (active_) {
        std::signal(SIGCONT, SIG_DFL);
        std::signal(SIGTSTP, SIG_DFL);
        g_haveTerminal = 0;
    }
}

std::vector<std::uint16_t> Terminal::ReadKeys()
{
    std::vector<std::uint16_t> keys;
    if (!active_) {
        return keys;
    }
    struct pollfd pfd {
        STDIN_FILENO, POLLIN, 0
    };
    while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
        unsigned char buf[64];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == kCtrlZ) {
                // As a shell expects: the terminal back, the process stopped;
                // raw again once it is continued in the foreground.
                RestoreTerminal();
                std::raise(SIGTSTP);
                EnterRaw();
                continue;
            }
            keys.push_back(KeyWordOf(buf[i]));
        }
    }
    return keys;
}

}  // namespace vboard
