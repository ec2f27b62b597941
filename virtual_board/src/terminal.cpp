#include "terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace vboard {

namespace {

struct termios g_saved;
volatile std::sig_atomic_t g_rawActive = 0;
volatile std::sig_atomic_t g_stopSignal = 0;

void RestoreTerminal()
{
    if (g_rawActive) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_rawActive = 0;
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
            g_stopSignal = sig;
        }
        return;
    }
    if (g_stopSignal) {
        std::_Exit(128 + sig);
    }
    g_stopSignal = sig;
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
    case 0x1B:
        return 0x011B;
    default:
        return c;
    }
}

}  // namespace

int StopSignal()
{
    return g_stopSignal;
}

void InstallStopSignals()
{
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
    struct termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        return;
    }
    g_rawActive = 1;
    std::atexit(RestoreTerminal);
    active_ = true;
}

Terminal::~Terminal()
{
    RestoreTerminal();
}

std::vector<std::uint16_t> Terminal::ReadKeys()
{
    std::vector<std::uint16_t> keys;
    if (!active_) {
        return keys;
    }
    struct pollfd pfd {STDIN_FILENO, POLLIN, 0};
    while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
        unsigned char buf[64];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            keys.push_back(KeyWordOf(buf[i]));
        }
    }
    return keys;
}

}  // namespace vboard
