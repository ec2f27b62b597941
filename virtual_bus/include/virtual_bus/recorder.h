// A recording of what a bus carries, written into one file as the bus runs
// (see RecordingFile) in the format of its kind (candump log, pcap capture):
// every frame at epochOffset + bus time, and with error frames on, every
// fault as the SocketCAN error frame that reports it. A kind of recording
// says only how one frame and one error frame are written.
#pragma once

#include <string>

#include "sim_core/nanos.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/frame.h"
#include "virtual_bus/recording_file.h"

namespace vbus {

struct SocketcanErrorFrame;

class Recorder : public FrameObserver {
public:
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void OnBusFrame(Nanos when, const Frame& frame) override;
    // With error frames on: the fault as a SocketCAN error frame.
    void OnBusError(Nanos when, const BusErrorEvent& event) override;
    void Flush() override { file_.Flush(); }
    void Close() { file_.Close(); }
    bool Failed() const { return file_.Failed(); }
    void RecordErrorFrames(bool on) { errorFrames_ = on; }

protected:
    // Creates the file (throws std::runtime_error when it cannot); `what`
    // names the recording in messages ("pcap capture").
    Recorder(const std::string& path, std::string what, Nanos epochOffset, RecordingFile::FailureHandler onFailure);

    // Appends the bytes of one frame, and of one error frame, at `time` (the
    // epoch offset added) to `out`.
    virtual void AppendFrame(std::string& out, Nanos time, const Frame& frame) const = 0;
    virtual void AppendErrorFrame(std::string& out, Nanos time, const SocketcanErrorFrame& error) const = 0;
    // For what a file starts with (the pcap header).
    void WriteHeader(std::string_view bytes) { file_.Write(bytes); }

private:
    RecordingFile file_;
    Nanos epochOffset_;
    bool errorFrames_ = false;
    std::string scratch_;  // one record's bytes, reused
};

}  // namespace vbus
