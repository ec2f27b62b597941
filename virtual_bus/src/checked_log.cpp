/*
 * Reads the whole log once at construction, so that a malformed line throws before any entry is
 * handed out, then serves the entries from memory or, beyond keepLimit, by reading the log again.
 */
#include "virtual_bus/checked_log.h"

#include <utility>

namespace vbus {

CheckedLog::CheckedLog(std::shared_ptr<CandumpReader> reader, std::size_t keepLimit) : reader_(std::move(reader))
{
    while (auto entry = reader_->Next()) {
        ++frames_;
        if (kept_ && entries_.size() < keepLimit) {
            entries_.push_back(std::move(*entry));
        } else if (kept_) {
            kept_ = false;
            std::vector<CandumpEntry>().swap(entries_);
        }
    }
    // Taken before Rewind, which clears the skip counts.
    skipSummary_ = reader_->SkipSummary();
    if (!kept_) {
        reader_->Rewind();
    }
}

std::optional<CandumpEntry> CheckedLog::Next()
{
    if (!kept_) {
        return reader_->Next();
    }
    if (nextEntry_ == entries_.size()) {
        return std::nullopt;
    }
    return std::move(entries_[nextEntry_++]);
}

}  // namespace vbus
