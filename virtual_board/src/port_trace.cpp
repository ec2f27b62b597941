#include "port_trace.h"

#include <cstdio>
#include <string_view>

namespace vboard {

namespace {

constexpr int kByteDigits = 2;
constexpr int kWordDigits = 4;

}  // namespace

PortTrace::PortTrace(const std::string& path, vbus::RecordingFile::FailureHandler onFailure)
    : file_(path, "port trace", std::move(onFailure))
{
}

// "TIME KIND PORT VALUE", the value in as many digits as the access moves.
void PortTrace::Record(const Access& access)
{
    const char* name = nullptr;
    int digits = kByteDigits;
    switch (access.kind) {
    case AccessKind::Read8:
        name = "R8";
        break;
    case AccessKind::Write8:
        name = "W8";
        break;
    case AccessKind::Read16:
        name = "R16";
        digits = kWordDigits;
        break;
    case AccessKind::Write16:
        name = "W16";
        digits = kWordDigits;
        break;
    default:
        return;  // the interrupt-flag calls touch no port
    }
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%llu %s %04X %0*X\n", static_cast<unsigned long long>(access.when),
                                name, access.port, digits, static_cast<unsigned>(access.value));
    file_.Write(std::string_view(line, static_cast<std::size_t>(n)));
}

}  // namespace vboard
