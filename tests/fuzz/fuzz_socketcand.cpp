// Fuzz target: the socketcand message reader and the parser of `send`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "socketcand.h"

namespace sc = canbus::socketcand;

namespace {

// Cuts the input into chunks, feeds them to one reader and drains its messages after each chunk. A
// `send` goes on to the parser, and a frame the parser accepts goes on to the formatter; a broken
// rule aborts the process.
constexpr std::uint32_t kExtendedIdMax = 0x1FFFFFFF;
constexpr unsigned kMaxDlc = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    sc::Reader reader;
    // The first byte sets the chunk length, 1 to 64, and is fed as data too: 0x41 is 65, which
    // gives chunks of 2 bytes.
    const std::size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        reader.Feed(input.substr(at, chunk));
        while (auto in = reader.Next()) {
            if (in->words.empty() != !in->error.empty()) {
                std::abort();  // a message has words, an error has none
            }
            if (in->words.empty() || in->words[0] != "send") {
                continue;
            }
            auto frame = sc::ParseSend(std::vector<std::string>(in->words.begin() + 1, in->words.end()));
            if (frame && (frame->dlc > kMaxDlc || frame->id > kExtendedIdMax)) {
                std::abort();
            }
            if (frame) {
                (void)sc::FormatFrame(*frame, 0);
            }
        }
    }
    return 0;
}
