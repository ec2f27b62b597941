// The bus link's line reader: a byte stream cut into bounded lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bus_link/message.h"

namespace vbus {

namespace link {

// Splits a byte stream into lines, bounding each line's length (measured
// from its own start, however the bytes were split into reads).
class LineReader {
public:
    // Appends bytes; returns false once the input holds a line longer than
    // kMaxLineLength. Nothing after that line is kept.
    bool Feed(std::string_view bytes);
    // The next complete line, without its line end. The lines before an
    // overlong one are still handed out; then Failed() is true.
    std::optional<std::string> Next();
    // No more lines will come: the next one is overlong.
    bool Failed() const { return overlong_ && head_ == overlongAt_; }

private:
    std::string buffer_;
    std::size_t head_ = 0;       // start of the first line not taken yet
    std::size_t lineStart_ = 0;  // start of the line being scanned
    std::size_t scanned_ = 0;    // bytes already looked at for line ends
    bool overlong_ = false;
    std::size_t overlongAt_ = 0;  // start of the overlong line
};

}  // namespace link

}  // namespace vbus
