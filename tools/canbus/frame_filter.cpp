/*
 * Turns a comma-separated filter list into identifier terms, an error mask and a join flag, and
 * tests frames against the terms. Parsing goes term by term and gives up at the first bad one with
 * a message that quotes it, so no half-built filter comes out. Matching takes the terms in order
 * and stops as soon as the outcome is settled.
 */
#include "frame_filter.h"

#include <string>

#include "sim_core/number.h"

namespace canbus {

namespace {

constexpr std::size_t kMaxDigits = 8;
constexpr std::size_t kExtendedDigits = 8;
constexpr std::uint64_t kWordMax = 0xFFFFFFFF;

simcore::Parsed<std::uint32_t> Word(std::string_view text, const char* what)
{
    auto v = simcore::ParseNumber(text, simcore::NumberForm::Hex, 0, kWordMax);
    // The value bound alone cannot catch leading zeros: 000000123 has nine digits yet fits in 32
    // bits.
    if (!v || text.size() > kMaxDigits) {
        return simcore::Parsed<std::uint32_t>::Fail(std::string("expected ") + what + ": 1 to 8 hex digits");
    }
    return simcore::Parsed<std::uint32_t>::Ok(static_cast<std::uint32_t>(*v));
}

}  // namespace

std::uint32_t SocketcanId(const vbus::Frame& frame)
{
    return frame.id | (frame.extended ? socketcan_id::kExtendedFlag : 0) |
           (frame.remote ? socketcan_id::kRemoteFlag : 0);
}

simcore::Parsed<FrameFilter> FrameFilter::Parse(std::string_view text)
{
    using Result = simcore::Parsed<FrameFilter>;
    FrameFilter f;
    if (text.empty()) {
        return Result::Fail("expected filters: ID:MASK, ID~MASK, #ERRORMASK or j, separated by commas");
    }
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view term = text.substr(0, comma);
        const std::string quoted = "'" + std::string(term) + "'";
        if (term == "j" || term == "J") {
            f.join_ = true;
        } else if (!term.empty() && term[0] == '#') {
            auto mask = Word(term.substr(1), "an error mask after '#'");
            if (!mask) {
                return Result::Fail(quoted + ": " + mask.why());
            }
            f.errorMask_ |= *mask;
        } else {
            const std::size_t mark = term.find_first_of(":~");
            if (mark == std::string_view::npos) {
                return Result::Fail(quoted + ": expected ID:MASK, ID~MASK, #ERRORMASK or j");
            }
            const std::string_view idText = term.substr(0, mark);
            auto id = Word(idText, "an identifier");
            auto mask = Word(term.substr(mark + 1), "a mask");
            if (!id || !mask) {
                return Result::Fail(quoted + ": " + (!id ? id.why() : mask.why()));
            }
            Term t;
            // The number of digits decides, not the value: 123 gives 0x123, 00000123 gives
            // 0x80000123.
            t.id = *id | (idText.size() == kExtendedDigits ? socketcan_id::kExtendedFlag : 0);
            t.mask = *mask;
            t.inverse = term[mark] == '~';
            f.terms_.push_back(t);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        // After a trailing comma the rest is empty; the next round finds no mark in it and refuses
        // the list.
        text = text.substr(comma + 1);
    }
    return Result::Ok(f);
}

bool FrameFilter::Passes(const vbus::Frame& frame) const
{
    if (terms_.empty()) {
        return true;
    }
    const std::uint32_t word = SocketcanId(frame);
    for (const Term& t : terms_) {
        // XOR leaves the bits that differ, and the mask picks those that count: for 123:7F0 and
        // frame 125, 0x006 & 0x7F0 is 0, a match.
        const bool match = ((word ^ t.id) & t.mask) == 0;
        const bool passes = match != t.inverse;
        if (join_ && !passes) {
            return false;
        }
        if (!join_ && passes) {
            return true;
        }
    }
    // Getting here means no term failed when joined, which passes, or none passed otherwise, which
    // rejects.
    return join_;
}

}  // namespace canbus
