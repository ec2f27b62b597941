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
    // What TryNext found.
    enum class Fetched {
        Entry,    // the next frame
        End,      // the end of the log
        Waiting,  // a stream (a pipe) with no whole line for now: its writer is slow, or not there yet
    };

    // Opens the log; `channel` keeps only the lines of that interface (empty:
    // every interface). Opening does not wait for a pipe's writer. Throws
    // CandumpError if it cannot be read.
    explicit CandumpReader(const std::string& path, std::string channel = {});
    ~CandumpReader();
    CandumpReader(const CandumpReader&) = delete;
    CandumpReader& operator=(const CandumpReader&) = delete;

    // The next frame, or nothing at the end of the log. Blank lines are
    // passed over, and so are lines of frames a classic CAN bus cannot carry
    // (counted). Waits for a stream's input. Throws CandumpError:
    // "FILE:LINE:COLUMN: what was expected", or that the file shrank under
    // the reader (a file cut shorter than what was read of it).
    std::optional<CandumpEntry> Next();
    // The same into `entry`, whose storage is kept from line to line; false
    // at the end of the log.
    bool Next(CandumpEntry& entry);
    // The same without waiting: Waiting when a stream has no whole line yet.
    Fetched TryNext(CandumpEntry& entry);
    // The descriptor to wait on for a stream's input.
    int Fd() const { return fd_; }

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
    // The next line without its line end, valid until the next call.
    Fetched NextLine(std::string_view& line);
    // Reads more into the buffer: false when nothing more is there for now.
    Fetched Fill();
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
    bool fifo_ = false;
    std::uint64_t offset_ = 0;  // bytes read of the file since it was opened or rewound
    std::uint64_t size_ = 0;    // the largest size the file was seen to have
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
