/*
 * Builds a timestamped record in scratch_ for a bus frame, or for a bus error while errorFrames_
 * is set, and hands it to file_. Both callbacks share that buffer and clear it first, so no record
 * carries leftovers of the previous one.
 */
#include "virtual_bus/recorder.h"

#include <utility>

#include "virtual_bus/error_frame.h"

namespace vbus {

Recorder::Recorder(const std::string& path, std::string what, Nanos epochOffset,
                   RecordingFile::FailureHandler onFailure)
    : file_(path, std::move(what), std::move(onFailure)), epochOffset_(epochOffset)
{
}

void Recorder::OnBusFrame(Nanos when, const Frame& frame)
{
    scratch_.clear();
    AppendFrame(scratch_, epochOffset_ + when, frame);
    file_.Write(scratch_);
}

void Recorder::OnBusError(Nanos when, const BusErrorEvent& event)
{
    if (errorFrames_) {
        scratch_.clear();
        AppendErrorFrame(scratch_, epochOffset_ + when, ToSocketcanErrorFrame(event));
        file_.Write(scratch_);
    }
}

}  // namespace vbus
