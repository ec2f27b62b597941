/*
 * Runs one child process and reports its wall time, CPU time, exit status and standard output.
 * TimeRun prepares the output file and the argument array before it reads the clock, forks, waits
 * for the child, and reads the file back after the clock has stopped. Fd closes that file on
 * return and on a throw alike.
 */
#include "run_timer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim_core/host_clock.h"

namespace bench {

namespace {

simcore::Nanos ToNanos(const timeval& tv)
{
    return static_cast<simcore::Nanos>(tv.tv_sec) * simcore::kNanosPerSecond +
           static_cast<simcore::Nanos>(tv.tv_usec) * simcore::kNanosPerMicro;
}

// Closes the descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

RunCost TimeRun(const std::vector<std::string>& argv)
{
    // The child's output goes to an unlinked file, read once it has ended,
    // so that reading a pipe does not take part in the timing.
    char pattern[] = "/tmp/cck_bench_XXXXXX";
    Fd out(mkstemp(pattern));
    if (out.Get() < 0) {
        throw std::runtime_error("cannot create a temporary file");
    }
    // The open descriptor keeps the file alive without a name, so nothing stays behind in /tmp
    // even if a later step throws.
    unlink(pattern);

    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    const simcore::Nanos start = simcore::MonotonicNanos();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out.Get(), STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(args[0], args.data());
        // A failed exec reaches the caller as exit status 127, not as an exception. _exit leaves
        // alone the stdio buffers copied from the parent, which exit would write a second time.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        throw std::runtime_error("wait4 failed");
    }
    RunCost cost;
    cost.wall = simcore::MonotonicNanos() - start;
    cost.cpu = ToNanos(usage.ru_utime) + ToNanos(usage.ru_stime);
    cost.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    // Parent and child share one file offset, which now stands after the child's output; without
    // the rewind the read would find nothing.
    lseek(out.Get(), 0, SEEK_SET);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out.Get(), buffer, sizeof buffer)) > 0) {
        cost.output.append(buffer, static_cast<std::size_t>(n));
    }
    return cost;
}

}  // namespace bench
