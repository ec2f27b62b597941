// Hardware data watchpoints on a few variables of this process: counts every
// load and store the CPU makes to them (Linux perf breakpoints, at most four).
// Used to see the driver's reads of shared state, which leave no trace in
// memory.
#pragma once

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace drvtest {

class MemoryWatch {
public:
    struct Target {
        std::string name;
        const volatile void* address;
        unsigned bytes;  // 1, 2, 4 or 8, aligned
    };

    explicit MemoryWatch(const std::vector<Target>& targets)
    {
        for (const Target& t : targets) {
            perf_event_attr attr;
            std::memset(&attr, 0, sizeof attr);
            attr.type = PERF_TYPE_BREAKPOINT;
            attr.size = sizeof attr;
            attr.bp_type = HW_BREAKPOINT_RW;
            attr.bp_addr = reinterpret_cast<std::uint64_t>(t.address);
            attr.bp_len = t.bytes;
            attr.exclude_kernel = 1;
            attr.exclude_hv = 1;
            attr.disabled = 1;
            const long fd = ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
            if (fd < 0) {
                failure_ = "no hardware watchpoint for " + t.name + ": " + std::strerror(errno);
                Close();
                return;
            }
            fds_.push_back(static_cast<int>(fd));
        }
    }
    ~MemoryWatch() { Close(); }
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    // Empty when every watchpoint is set.
    const std::string& Failure() const { return failure_; }

    void Resume()
    {
        for (int fd : fds_) {
            ::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
        }
    }
    void Pause()
    {
        for (int fd : fds_) {
            ::ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
        }
    }

    // Accesses to all targets counted while resumed.
    std::uint64_t Count() const
    {
        std::uint64_t total = 0;
        for (int fd : fds_) {
            std::uint64_t n = 0;
            if (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
                total += n;
            }
        }
        return total;
    }

private:
    void Close()
    {
        for (int fd : fds_) {
            ::close(fd);
        }
        fds_.clear();
    }

    std::vector<int> fds_;
    std::string failure_;
};

}  // namespace drvtest
