// A candump log read whole before its replay begins, so that a bad line ends
// the run at once with its place. The frames of a log of up to `keepLimit`
// frames are kept from that pass and replayed from memory; a longer log is
// read again from its start as the replay goes, in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "virtual_bus/candump_reader.h"

namespace vbus {

class CheckedLog {
public:
    // About 20 MB of frames at most.
    static constexpr std::size_t kDefaultKeepLimit = std::size_t{1} << 18;

    // Reads the whole log (which must be rewindable). Throws CandumpError.
    explicit CheckedLog(std::shared_ptr<CandumpReader> reader, std::size_t keepLimit = kDefaultKeepLimit);

    // The frames of the log, as the check counted them.
    std::uint64_t Frames() const { return frames_; }
    // The check's summary of the lines passed over ("" if none).
    const std::string& SkipSummary() const { return skipSummary_; }
    // Whether the frames are replayed from memory.
    bool Kept() const { return kept_; }

    // The log's frames in order, as CandumpReader::Next gives them.
    std::optional<CandumpEntry> Next();

private:
    std::shared_ptr<CandumpReader> reader_;
    std::vector<CandumpEntry> entries_;
    std::size_t nextEntry_ = 0;
    std::uint64_t frames_ = 0;
    std::string skipSummary_;
    bool kept_ = true;
};

}  // namespace vbus
