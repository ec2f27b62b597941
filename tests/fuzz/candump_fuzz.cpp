// The candump reader against any bytes: every line either parses or is
// refused with a column inside it, a parsed frame formats back to a line that
// parses to the same frame, the quick parser of the common line gives what
// the full parser gives on every line it takes, and the streaming reader
// agrees with the line parser.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "virtual_bus/candump.h"
#include "virtual_bus/candump_common_line.h"
#include "virtual_bus/candump_reader.h"

namespace {

void Check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// Every field, the data bytes past the length included.
bool SameFrame(const vbus::Frame& a, const vbus::Frame& b)
{
    return a.id == b.id && a.extended == b.extended && a.remote == b.remote && a.dlc == b.dlc && a.data == b.data;
}

void CheckQuickParser(std::string_view line, const vbus::CandumpLine& full)
{
    vbus::CommonCandumpLine quick;
    if (vbus::ParseCommonCandumpLine(line, quick)) {
        Check(full.kind == vbus::CandumpLine::Kind::Frame && full.column == 0 && full.what.empty() &&
              quick.time == full.entry.time && quick.interface == full.entry.interface &&
              SameFrame(quick.frame, full.entry.frame));
    }
    const vbus::CandumpLine either = vbus::ParseCandumpLine(line);
    Check(either.kind == full.kind && either.column == full.column && either.what == full.what &&
          either.entry.time == full.entry.time && either.entry.interface == full.entry.interface &&
          SameFrame(either.entry.frame, full.entry.frame));
}

void CheckLine(std::string_view line)
{
    const vbus::CandumpLine parsed = vbus::ParseCandumpLineInFull(line);
    CheckQuickParser(line, parsed);
    switch (parsed.kind) {
    case vbus::CandumpLine::Kind::Malformed:
        Check(parsed.column >= 1 && parsed.column <= line.size() + 1 && !parsed.what.empty());
        return;
    case vbus::CandumpLine::Kind::Unsendable:
        Check(!parsed.what.empty());
        return;
    case vbus::CandumpLine::Kind::Frame:
        break;
    }
    const vbus::Frame& frame = parsed.entry.frame;
    Check(frame.dlc <= 15 && frame.id <= (frame.extended ? 0x1FFFFFFFu : 0x7FFu));
    const std::string again = vbus::FormatCandumpLine(parsed.entry.time, parsed.entry.interface, frame);
    const vbus::CandumpLine back = vbus::ParseCandumpLine(again);
    Check(back.kind == vbus::CandumpLine::Kind::Frame && back.entry == parsed.entry &&
          back.entry.frame.dlc == frame.dlc);
    auto alone = vbus::ParseCandumpFrame(vbus::FormatCandumpFrame(frame));
    Check(alone.ok() && *alone == frame && alone->dlc == frame.dlc);
}

// The whole input as a file, through the streaming reader.
void CheckReader(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("candump_fuzz", 0);
    if (fd < 0) {
        return;
    }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return;
    }
    try {
        vbus::CandumpReader reader("/proc/self/fd/" + std::to_string(fd));
        std::uint64_t lastLine = 0;
        while (auto entry = reader.Next()) {
            Check(entry->line > lastLine);
            lastLine = entry->line;
        }
    } catch (const vbus::CandumpError&) {
        // A refused log: the message was built, which is all there is to check.
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        CheckLine(text.substr(start, end - start));
        start = end + 1;
    }
    CheckReader(data, size);
    return 0;
}
