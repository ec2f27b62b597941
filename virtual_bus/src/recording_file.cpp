/*
 * Collects bytes in memory and writes them to a file or standard output. A Write that fills the
 * buffer to kFlushSize writes it out on the caller's thread; smaller amounts wait for the flusher
 * thread. mutex_ guards the descriptor, the buffer and stopping_, and the methods ending in Locked
 * expect it to be held. Once fd_ is -1, after Close or a failure, further bytes are dropped
 * silently.
 */
#include "virtual_bus/recording_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vbus {

namespace {

constexpr mode_t kCreateMode = 0666;  // narrowed by the umask, as any tool's output file

std::string Shown(const std::string& path)
{
    return path == RecordingFile::kStandardOutput ? std::string("standard output") : path;
}

}  // namespace

RecordingFile::RecordingFile(const std::string& path, std::string what, FailureHandler onFailure)
    : path_(path), what_(std::move(what)), onFailure_(std::move(onFailure))
{
    if (path_ == kStandardOutput) {
        fd_ = STDOUT_FILENO;
    } else {
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
        if (fd_ < 0) {
            throw std::runtime_error("cannot write the " + what_ + " " + path_ + ": " + std::strerror(errno));
        }
        ownsFd_ = true;
    }
    // The flusher takes no signals: they stay with the threads that wait for them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked before the start and the
    // caller's mask is restored after it.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    flusher_ = std::thread([this] { FlusherLoop(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

RecordingFile::~RecordingFile()
{
    Close();
}

void RecordingFile::Write(std::string_view bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        return;
    }
    const bool wasEmpty = buffer_.empty();
    buffer_.append(bytes);
    if (buffer_.size() >= kFlushSize) {
        WriteOutLocked();
    } else if (wasEmpty) {
        // The flusher sleeps only while the buffer is empty, so later additions need no wake-up.
        wake_.notify_one();
    }
}

void RecordingFile::Flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    WriteOutLocked();
}

void RecordingFile::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        WriteOutLocked();
        CloseLocked();
    }
    wake_.notify_one();
    // Joined after the lock is released, because the flusher needs the mutex to leave its wait. A
    // second Close finds nothing to join.
    if (flusher_.joinable()) {
        flusher_.join();
    }
}

void RecordingFile::FlusherLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
        // Lines that come close together go out in one write.
        wake_.wait_for(lock, std::chrono::nanoseconds(kFlushPeriod), [this] { return stopping_; });
        WriteOutLocked();
    }
}

void RecordingFile::WriteOutLocked()
{
    std::size_t done = 0;
    while (fd_ >= 0 && done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            FailLocked(n < 0 ? std::strerror(errno) : "nothing written");
            break;
        }
        // A write may take only part: with 4 of 10 bytes taken, the next round starts at offset 4
        // with 6 left.
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

void RecordingFile::CloseLocked()
{
    const int fd = fd_;
    // Cleared before the close, so that FailLocked does not close the same descriptor again.
    fd_ = -1;
    buffer_.clear();
    if (fd >= 0 && ownsFd_ && ::close(fd) != 0) {
        FailLocked(std::strerror(errno));
    }
}

void RecordingFile::FailLocked(const std::string& reason)
{
    if (fd_ >= 0 && ownsFd_) {
        ::close(fd_);
    }
    fd_ = -1;
    buffer_.clear();
    // Only the first failure is reported; exchange returns true for later ones.
    if (failed_.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    const std::string message = "cannot write the " + what_ + " " + Shown(path_) + ": " + reason;
    if (onFailure_) {
        // Runs with mutex_ held, possibly on the flusher thread, so the handler must not call back
        // into this object's Write, Flush or Close.
        onFailure_(message);
    } else {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

}  // namespace vbus
