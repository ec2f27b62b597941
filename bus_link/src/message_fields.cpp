/*
 * Splits a received line into fields and converts each one strictly, giving an empty optional for
 * text outside the allowed form or range, so that a parser can reject the whole message.
 */
#include "message_fields.h"

#include "sim_core/number.h"
#include "virtual_bus/candump.h"

namespace vbus {

namespace link {

namespace fields {

std::vector<std::string_view> Split(std::string_view line)
{
    // The fields are views into line, so its storage must outlive them. "A  B" gives "A", "" and
    // "B": a doubled space shows up as an empty field rather than being skipped. An empty line
    // gives no fields.
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t space = line.find(' ', pos);
        if (space == std::string_view::npos) {
            space = line.size();
        }
        out.push_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    if (!line.empty() && line.back() == ' ') {
        out.emplace_back();
    }
    return out;
}

std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t high)
{
    auto n = simcore::ParseNumber(text, simcore::NumberForm::Decimal, 0, high);
    if (!n) {
        return std::nullopt;
    }
    return *n;
}

std::optional<Nanos> Time(std::string_view text)
{
    return Number(text, kMaxBusTime);
}

std::optional<bool> Flag(char c)
{
    if (c == '0' || c == '1') {
        return c == '1';
    }
    return std::nullopt;
}

std::optional<bool> FlagField(std::string_view text)
{
    return text.size() == 1 ? Flag(text[0]) : std::nullopt;
}

std::optional<Frame> ParseFrame(std::string_view text)
{
    auto frame = ParseCandumpFrame(text);
    if (!frame) {
        return std::nullopt;
    }
    return *frame;
}

}  // namespace fields

}  // namespace link

}  // namespace vbus
