// The file behind a recording (candump log, pcap capture, port trace): written
// as the run goes, so that `tail -f` or Wireshark can follow it.
//
// Bytes are buffered and reach the file at most kFlushPeriod of host time
// after they were written (a flusher thread), at once when the buffer passes
// kFlushSize, and on Flush() and Close(). The path "-" is standard output. A
// failed write is reported once through the failure handler (with the path and
// the system's reason); the file is closed then and takes nothing more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "sim_core/nanos.h"

namespace vbus {

// Recordings on the virtual clock count board time from this moment:
// 2000-01-01T00:00:00Z, in nanoseconds since 1970.
constexpr simcore::Nanos kVirtualClockEpoch = 946684800ULL * simcore::kNanosPerSecond;

class RecordingFile {
public:
    using FailureHandler = std::function<void(const std::string& message)>;
    static constexpr simcore::Nanos kFlushPeriod = 50 * simcore::kNanosPerMilli;
    static constexpr std::size_t kFlushSize = std::size_t{256} * 1024;
    static constexpr const char* kStandardOutput = "-";

    // `what` names the recording in messages ("candump log"). Throws
    // std::runtime_error if the file cannot be created. Without a handler a
    // failure is written to standard error.
    RecordingFile(const std::string& path, std::string what, FailureHandler onFailure = {});
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    void Write(std::string_view bytes);
    void Flush();
    // Flushes, stops the flusher and closes the file (standard output stays open).
    void Close();
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }
    const std::string& Path() const { return path_; }

private:
    void FlusherLoop();
    // Writes the buffer out; the caller holds mutex_.
    void WriteOutLocked();
    void CloseLocked();
    // Reports the failure once and closes the file.
    void FailLocked(const std::string& reason);

    std::string path_;
    std::string what_;
    FailureHandler onFailure_;
    int fd_ = -1;
    bool ownsFd_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string buffer_;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::thread flusher_;
};

}  // namespace vbus
