// The port trace file (--trace-io): one line per port access, as an access
// observer sees it.
#pragma once

#include <string>

#include "virtual_board/board.h"
#include "virtual_bus/recording_file.h"

namespace vboard {

class PortTrace {
public:
    PortTrace(const std::string& path, vbus::RecordingFile::FailureHandler onFailure);

    void Record(const Access& access);
    void Flush() { file_.Flush(); }
    void Close() { file_.Close(); }

private:
    vbus::RecordingFile file_;
};

}  // namespace vboard
