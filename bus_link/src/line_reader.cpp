// The bus link's line reader.
#include "bus_link/line_reader.h"

namespace vbus {

namespace link {

bool LineReader::Feed(std::string_view bytes)
{
    if (overlong_) {
        return false;  // nothing after the overlong line is read
    }
    if (head_ > 0) {
        buffer_.erase(0, head_);
        lineStart_ -= head_;
        scanned_ -= head_;
        head_ = 0;
    }
    buffer_.append(bytes);
    // Each line is measured from its own start; one that has not ended within
    // the bound will never be a good one.
    for (std::size_t end = buffer_.find('\n', scanned_); end != std::string::npos;
         end = buffer_.find('\n', lineStart_)) {
        if (end + 1 - lineStart_ > kMaxLineLength) {
            break;
        }
        lineStart_ = end + 1;
    }
    if (buffer_.size() - lineStart_ >= kMaxLineLength) {
        overlong_ = true;
        overlongAt_ = lineStart_;
        buffer_.resize(lineStart_);
    }
    scanned_ = buffer_.size();
    return !overlong_;
}

std::optional<std::string> LineReader::Next()
{
    if (head_ >= lineStart_) {
        return std::nullopt;  // no complete line (or only the overlong one) left
    }
    const std::size_t end = buffer_.find('\n', head_);
    std::string line = buffer_.substr(head_, end - head_);
    head_ = end + 1;
    return line;
}

}  // namespace link

}  // namespace vbus
