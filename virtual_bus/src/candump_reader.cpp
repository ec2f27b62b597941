/*
 * Reads a candump log from a file or pipe through one non-blocking descriptor and one fixed
 * buffer, where begin_ and end_ bound the bytes not yet consumed. TryNext first bets that the next
 * line is as long as the last one, then falls back to a newline search that refills the buffer
 * when no whole line is left. The quick parser sees a line first and the full parser takes what it
 * refuses. Waiting means a pipe has nothing yet; the blocking Next polls on it, while TryNext
 * hands it to the caller.
 */
#include "virtual_bus/candump_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "virtual_bus/candump_common_line.h"

namespace vbus {

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

bool IsBlank(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// NextLine refuses a line once more than kMaxLineLength bytes of it are held, so Fill starts with
// at most that many left over and has room for over kReadChunk more. A read of zero bytes, which
// would look like the end, is therefore not asked for.
CandumpReader::CandumpReader(const std::string& path, std::string channel)
    : path_(path), channel_(std::move(channel)), buffer_(kReadChunk + kMaxLineLength + 1)
{
    // Not blocking: a pipe with no writer yet must not hold up the opening, nor a slow one the reading.
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        throw CandumpError(path_ + ": cannot open the log: " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            // The destructor does not run when a constructor throws, so the descriptor is closed
            // here.
            close(fd_);
            fd_ = -1;
            throw CandumpError(path_ + ": is a directory, expected a candump log file");
        }
        rewindable_ = S_ISREG(st.st_mode);
        fifo_ = S_ISFIFO(st.st_mode);
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
}

CandumpReader::~CandumpReader()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

void CandumpReader::Rewind()
{
    if (!rewindable_ || lseek(fd_, 0, SEEK_SET) != 0) {
        throw CandumpError(path_ + ": cannot read the log again from its start");
    }
    begin_ = end_ = 0;
    offset_ = 0;
    struct stat st {};
    if (fstat(fd_, &st) == 0) {
        // The largest size seen is kept, so a log cut between two passes is still reported when
        // Fill reaches its end.
        size_ = std::max(size_, static_cast<std::uint64_t>(st.st_size));
    }
    eof_ = false;
    lineNumber_ = 0;
    // Zero turns the length guess off until NextLine has found a line.
    lastLength_ = 0;
    skipped_ = 0;
    firstSkipped_ = 0;
    firstSkippedWhat_.clear();
}

// The message carries lineNumber_, so a caller must have counted the offending line already.
void CandumpReader::Fail(std::size_t column, const std::string& what) const
{
    throw CandumpError(path_ + ":" + std::to_string(lineNumber_) + ":" + std::to_string(column) + ": " + what);
}

// The line handed out is a view into buffer_, good only until the next Fill moves the bytes.
CandumpReader::Fetched CandumpReader::NextLine(std::string_view& line)
{
    for (;;) {
        const char* start = buffer_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t available = end_ - begin_;
        const std::size_t length = newline ? static_cast<std::size_t>(newline - start) : available;
        // Without a newline the length is all that is held, so an overlong line is refused before
        // it can fill the buffer.
        if (length > kMaxLineLength) {
            ++lineNumber_;
            Fail(kMaxLineLength + 1, "expected the end of the line within " + std::to_string(kMaxLineLength) +
                                         " bytes (is this a candump log?)");
        }
        // At the end of the log, a last line without a newline still counts as a line.
        if (newline || (eof_ && available > 0)) {
            ++lineNumber_;
            // The length includes a '\r', so that the guess looks for the newline in the right
            // place: "abc\r\n" gives 4 here, though the line handed out has 3 characters.
            lastLength_ = length;
            line = std::string_view(start, length);
            begin_ += newline ? length + 1 : length;
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            return Fetched::Entry;
        }
        if (eof_) {
            return Fetched::End;
        }
        if (const Fetched more = Fill(); more != Fetched::Entry) {
            return more;
        }
    }
}

// Entry means only that NextLine should look again, because bytes came or eof_ was set. On
// Waiting, a partial line stays in the buffer for the next call.
CandumpReader::Fetched CandumpReader::Fill()
{
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
    for (;;) {
        ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Fetched::Waiting;
        }
        if (n < 0) {
            throw CandumpError(path_ + ": cannot read the log: " + std::strerror(errno));
        }
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            offset_ += static_cast<std::uint64_t>(n);
            // A log that grows while it is read raises the size that the shrink check below
            // compares with.
            size_ = std::max(size_, offset_);
            return Fetched::Entry;
        }
        break;
    }
    // A pipe reads as ended before its writer comes, too: it has ended only
    // once a writer came and went (poll then says the other end hung up).
    if (fifo_) {
        struct pollfd p {
            fd_, POLLIN, 0
        };
        // The timeout of 0 asks for the state without waiting.
        if (poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) {
            return Fetched::Waiting;
        }
    }
    // A file cut shorter while it is read ends with the reason, not silently
    // (nor in the middle of whatever the last read held).
    struct stat st {};
    if (rewindable_ && fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size_) {
        throw CandumpError(path_ + ": the log shrank under the replay, from " + std::to_string(size_) + " to " +
                           std::to_string(st.st_size) + " bytes; it ended after line " + std::to_string(lineNumber_));
    }
    eof_ = true;
    return Fetched::Entry;
}

bool CandumpReader::GuessCommonLine(CommonCandumpLine& common)
{
    // Lines of a log are mostly of one length: when the line end stands where
    // the last line's stood and the line between is a common line (which has
    // no line end inside), that is the line, found without a search.
    const std::size_t length = lastLength_;
    // The newline itself must be among the unread bytes: a length of 40 needs at least 41 of them.
    if (length == 0 || end_ - begin_ <= length || buffer_[begin_ + length] != '\n') {
        return false;
    }
    std::string_view line(buffer_.data() + begin_, length);
    if (line.back() == '\r') {
        line.remove_suffix(1);
    }
    // A refusal leaves begin_ and lineNumber_ alone, so NextLine reads the same bytes afresh.
    if (!ParseCommonCandumpLine(line, common)) {
        return false;
    }
    ++lineNumber_;
    begin_ += length + 1;
    return true;
}

bool CandumpReader::Next(CandumpEntry& entry)
{
    for (;;) {
        switch (TryNext(entry)) {
        case Fetched::Entry:
            return true;
        case Fetched::End:
            return false;
        case Fetched::Waiting:
            break;
        }
        struct pollfd p {
            fd_, POLLIN, 0
        };
        // A signal that interrupts the wait just leads to another try.
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            throw CandumpError(path_ + ": cannot wait for the log: " + std::strerror(errno));
        }
    }
}

CandumpReader::Fetched CandumpReader::TryNext(CandumpEntry& entry)
{
    std::string_view line;
    CommonCandumpLine common;
    for (;;) {
        if (!GuessCommonLine(common)) {
            if (const Fetched got = NextLine(line); got != Fetched::Entry) {
                return got;
            }
            if (!ParseCommonCandumpLine(line, common)) {
                // Blank lines are counted in lineNumber_ but give no entry.
                if (!IsBlank(line) && TakeOtherLine(line, entry)) {
                    return Fetched::Entry;
                }
                continue;
            }
        }
        if (!channel_.empty() && common.interface != channel_) {
            continue;
        }
        entry.time = common.time;
        // common.interface points into buffer_, so the name must be copied out before the next
        // refill; an unchanged name needs no copy.
        if (entry.interface != common.interface) {
            entry.interface.assign(common.interface);
        }
        entry.frame = common.frame;
        entry.line = lineNumber_;
        return Fetched::Entry;
    }
}

// Returns true only when `entry` was filled; false sends TryNext on to the next line.
bool CandumpReader::TakeOtherLine(std::string_view line, CandumpEntry& entry)
{
    CandumpLine parsed = ParseCandumpLineInFull(line);
    // This comes before the channel test, so a malformed line stops the reading whatever its
    // interface.
    if (parsed.kind == CandumpLine::Kind::Malformed) {
        Fail(parsed.column, parsed.what);
    }
    // Tested ahead of the unsendable kind, so skipped_ leaves out frames of other interfaces.
    if (!channel_.empty() && parsed.entry.interface != channel_) {
        return false;
    }
    if (parsed.kind == CandumpLine::Kind::Unsendable) {
        if (skipped_++ == 0) {
            firstSkipped_ = lineNumber_;
            firstSkippedWhat_ = parsed.what;
        }
        return false;
    }
    entry = std::move(parsed.entry);
    entry.line = lineNumber_;
    return true;
}

std::optional<CandumpEntry> CandumpReader::Next()
{
    std::optional<CandumpEntry> entry(std::in_place);
    if (!Next(*entry)) {
        entry.reset();
    }
    return entry;
}

// Covers the lines skipped since the opening or the last Rewind.
std::string CandumpReader::SkipSummary() const
{
    if (skipped_ == 0) {
        return std::string();
    }
    return path_ + ": " + std::to_string(skipped_) + (skipped_ == 1 ? " line" : " lines") +
           " of frames a classic CAN bus cannot carry skipped (error, CAN FD or CAN XL frames; the first at line " +
           std::to_string(firstSkipped_) + ", " + firstSkippedWhat_ + ")";
}

std::vector<CandumpEntry> ReadCandumpFile(const std::string& path, const std::string& channel)
{
    CandumpReader reader(path, channel);
    std::vector<CandumpEntry> entries;
    // This Next waits on a pipe, so the function returns only once the log has ended.
    while (auto entry = reader.Next()) {
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace vbus
