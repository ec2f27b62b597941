// Reads a candump log as a stream: one line at a time, each of bounded
// length, so that a log of any size is read in constant memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_bus/candump.h"
#include "virtual_bus/candump_common_line.h"

namespace vbus {

class CandumpReader {
public:
    static constexpr std::size_t kMaxLineLength = 1024;

    // Opens the log; `channel` keeps only the lines of that interface (empty:
    // every interface). Throws CandumpError if it cannot be read.
    explicit CandumpReader(const std::string& path, std::string channel = {});
    ~CandumpReader();
    CandumpReader(const CandumpReader&) = delete;
    CandumpReader& operator=(const CandumpReader&) = delete;

    // The next frame, or nothing at the end of the log. Blank lines are
    // passed over, and so are lines of frames a classic CAN bus cannot carry
    // (counted). Throws CandumpError: "FILE:LINE:COLUMN: what was expected".
    std::optional<CandumpEntry> Next();
    // The same into `entry`, whose storage is kept from line to line; false
    // at the end of the log.
    bool Next(CandumpEntry& entry);

    // The lines passed over as unsendable so far, and the first of them.
    std::uint64_t Skipped() const { return skipped_; }
    std::uint64_t FirstSkippedLine() const { return firstSkipped_; }
    // "3 lines of frames a classic CAN bus cannot carry (the first, line 7, a CAN FD frame) were skipped"
    std::string SkipSummary() const;

    // A regular file can be read again from its start (after a check, say).
    bool Rewindable() const { return rewindable_; }
    void Rewind();
    const std::string& Name() const { return path_; }

private:
    // The next line without its line end, valid until the next call; false
    // at the end of the file.
    bool NextLine(std::string_view& line);
    // The next line when it is a common line as long as the last one.
    bool GuessCommonLine(CommonCandumpLine& common);
    // A line the quick parser did not take: true with `entry` filled for a
    // frame of the chosen interface; throws CandumpError if it is malformed.
    bool TakeOtherLine(std::string_view line, CandumpEntry& entry);
    [[noreturn]] void Fail(std::size_t column, const std::string& what) const;

    std::string path_;
    std::string channel_;
    int fd_ = -1;
    bool rewindable_ = false;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::uint64_t lineNumber_ = 0;
    std::size_t lastLength_ = 0;  // of the last line read, with its line end but the '\n'
    std::uint64_t skipped_ = 0;
    std::uint64_t firstSkipped_ = 0;
    std::string firstSkippedWhat_;
};

// Reads a whole log (tests, small tools). Throws CandumpError.
std::vector<CandumpEntry> ReadCandumpFile(const std::string& path, const std::string& channel = {});

}  // namespace vbus
