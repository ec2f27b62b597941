// Runs a program as a child process and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_files.h"

namespace testutil {

// An exitCode still at -1 with both strings empty is what a caller gets when the pipes could not
// be made and nothing was started.
struct ProgramResult {
    int exitCode = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Forks, runs `path` with `args` after it as argv[0], and gathers stdout and stderr through two
// pipes until both reach end of file, then waits for the child. `path` is used as given, with no
// search of PATH. The call blocks without a time limit.
inline ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args)
{
    int outPipe[2];
    int errPipe[2];
    ProgramResult result;
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        // execv finds the end of the arguments by this null pointer. The others point into `path`
        // and `args`, which outlive the call.
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    // While the parent holds a write end, its own reads never see end of file and the loop below
    // would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    // Both pipes are watched together: reading one to its end first could hang, with the child
    // blocked on the other once that is full.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may arrive with bytes still in the pipe, so it leads to a read too; the
            // pipe is given up when read returns 0 or fails.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    // poll skips a negative descriptor, so the finished pipe keeps its slot and
                    // its sink.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child ended by SIGABRT, signal 6, gives 134, as a shell would report it.
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

inline std::string ReadFile(const std::string& path)
{
    return testsupport::Slurp(path);
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace testutil
