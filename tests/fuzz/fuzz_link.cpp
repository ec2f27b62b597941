// Fuzz target: the bus link's line reader and message decoder. Every message
// that decodes must encode to a line that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus_link/line_reader.h"
#include "bus_link/message.h"

namespace link = vbus::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    link::LineReader reader;
    // The first byte picks the read size, so the splits vary too.
    const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        reader.Feed(input.substr(at, chunk));
        while (auto line = reader.Next()) {
            if (line->size() >= link::kMaxLineLength) {
                std::abort();  // the reader let an overlong line through
            }
            auto m = link::Decode(*line);
            if (!m) {
                continue;
            }
            const std::string again = link::Encode(*m);
            auto back = link::Decode(std::string_view(again).substr(0, again.size() - 1));
            if (!back || link::Encode(*back) != again) {
                std::abort();
            }
        }
    }
    return 0;
}
