#include "virtual_bus/generator.h"

#include "sim_core/number.h"

namespace vbus {

namespace {

constexpr std::uint32_t kStandardIdMax = 0x7FF;
constexpr std::uint32_t kExtendedIdMax = 0x1FFFFFFF;
constexpr std::uint8_t kMaxLength = 8;
constexpr unsigned kLengthChoices = kMaxLength + 1;
constexpr unsigned kBitsPerByte = 8;
constexpr std::uint64_t kMaxGapMs = std::uint64_t{3600} * 1000;  // an hour
constexpr std::size_t kGapDecimals = 6;                          // down to the nanosecond
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 62;
constexpr std::size_t kHexDigitsPerByte = 2;
constexpr unsigned kBitsPerHexDigit = 4;

using Result = simcore::Parsed<GenSettings>;

simcore::Parsed<Nanos> ParseGap(std::string_view text)
{
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    auto ms = simcore::ParseNumber(whole, simcore::NumberForm::Decimal, 0, kMaxGapMs);
    if (!ms) {
        return simcore::Parsed<Nanos>::Fail("expected a gap in milliseconds, 0 to 3600000 (decimals allowed)");
    }
    Nanos gap = *ms * kNanosPerMilli;
    if (point != std::string_view::npos) {
        const std::string_view fraction = text.substr(point + 1);
        if (fraction.empty() || fraction.size() > kGapDecimals) {
            return simcore::Parsed<Nanos>::Fail("expected 1 to 6 decimals of the gap's milliseconds");
        }
        auto f = simcore::ParseNumber(fraction, simcore::NumberForm::Decimal, 0, 999999);
        if (!f) {
            return simcore::Parsed<Nanos>::Fail("expected 1 to 6 decimals of the gap's milliseconds");
        }
        Nanos scale = kNanosPerMilli;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            scale /= 10;
        }
        gap += *f * scale;
    }
    return simcore::Parsed<Nanos>::Ok(gap);
}

// "r", "i" or a fixed value: the mode, and whether the value is to be read.
GenMode ModeOf(std::string_view text)
{
    if (text == "r") {
        return GenMode::Random;
    }
    if (text == "i") {
        return GenMode::Increment;
    }
    return GenMode::Fixed;
}

}  // namespace

bool GenSettingTakesValue(std::string_view key)
{
    return key == "g" || key == "I" || key == "L" || key == "D" || key == "n" || key == "seed";
}

Result ApplyGenSetting(GenSettings s, std::string_view key, std::string_view value)
{
    if (key == "e") {
        s.extended = true;
    } else if (key == "R") {
        s.remote = true;
    } else if (key == "m") {
        s.mixed = true;
    } else if (key == "g") {
        auto gap = ParseGap(value);
        if (!gap) {
            return Result::Fail(gap.why());
        }
        s.gap = *gap;
    } else if (key == "I") {
        s.idMode = ModeOf(value);
        if (s.idMode == GenMode::Fixed) {
            auto id = simcore::ParseNumber(value, simcore::NumberForm::Hex, 0, kExtendedIdMax);
            if (!id || value.size() > 8) {
                return Result::Fail("expected r, i or an identifier of 1 to 8 hex digits up to 1FFFFFFF");
            }
            s.id = static_cast<std::uint32_t>(*id);
        }
    } else if (key == "L") {
        s.lengthMode = ModeOf(value);
        if (s.lengthMode == GenMode::Fixed) {
            auto n = simcore::ParseNumber(value, simcore::NumberForm::Decimal, 0, kMaxLength);
            if (!n) {
                return Result::Fail("expected r, i or a length from 0 to 8");
            }
            s.length = static_cast<std::uint8_t>(*n);
        }
    } else if (key == "D") {
        s.dataMode = ModeOf(value);
        if (s.dataMode == GenMode::Fixed) {
            if (value.empty() || value.size() % kHexDigitsPerByte != 0 ||
                value.size() > kMaxLength * kHexDigitsPerByte) {
                return Result::Fail("expected r, i or 1 to 8 data bytes as pairs of hex digits");
            }
            s.data = {};
            for (std::size_t i = 0; i < value.size(); ++i) {
                const int v = simcore::HexDigitValue(value[i]);
                if (v < 0) {
                    return Result::Fail("expected r, i or 1 to 8 data bytes as pairs of hex digits");
                }
                auto& byte = s.data[i / kHexDigitsPerByte];
                byte = static_cast<std::uint8_t>((byte << kBitsPerHexDigit) | static_cast<unsigned>(v));
            }
        }
    } else if (key == "n") {
        auto n = simcore::ParseNumber(value, simcore::NumberForm::DecimalOrHex, 1, kMaxCount);
        if (!n) {
            return Result::Fail("expected a count of frames from 1");
        }
        s.count = *n;
    } else if (key == "seed") {
        auto n = simcore::ParseNumber(value, simcore::NumberForm::DecimalOrHex, 0, UINT64_MAX);
        if (!n) {
            return Result::Fail("expected a seed: a number of up to 64 bits");
        }
        s.seed = *n;
    } else {
        return Result::Fail("expected one of g, I, L, D, n, e, R, m, seed");
    }
    return Result::Ok(s);
}

Result ParseGenPeer(std::string_view text)
{
    GenSettings s;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (comma != std::string_view::npos && text.empty()) {
            return Result::Fail("expected a setting after ','");
        }
        const std::size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const bool hasValue = eq != std::string_view::npos;
        if (GenSettingTakesValue(key) != hasValue) {
            return Result::Fail(hasValue ? std::string(key) + " takes no value"
                                         : "expected " + std::string(key) + "=VALUE");
        }
        auto applied = ApplyGenSetting(s, key, hasValue ? item.substr(eq + 1) : std::string_view());
        if (!applied) {
            return Result::Fail(std::string(key) + ": " + applied.why());
        }
        s = *applied;
    }
    return Result::Ok(s);
}

// ---------------------------------------------------------------------------

std::uint64_t FrameGenerator::Random()
{
    // splitmix64: a fixed, portable sequence for every seed.
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

Frame FrameGenerator::Next()
{
    const GenSettings& s = settings_;
    Frame f;
    f.extended = s.extended;
    f.remote = s.remote;
    if (s.mixed) {
        const std::uint64_t kind = Random();
        f.extended = (kind & 1u) != 0;
        f.remote = (kind & 2u) != 0;
    }
    switch (s.idMode) {
    case GenMode::Fixed:
        f.id = s.id;
        f.extended = f.extended || s.id > kStandardIdMax;
        break;
    case GenMode::Increment:
        f.id = static_cast<std::uint32_t>(made_ % (std::uint64_t{f.extended ? kExtendedIdMax : kStandardIdMax} + 1));
        break;
    case GenMode::Random:
        f.id = static_cast<std::uint32_t>(Random() & (f.extended ? kExtendedIdMax : kStandardIdMax));
        break;
    }
    switch (s.lengthMode) {
    case GenMode::Fixed:
        f.dlc = s.length;
        break;
    case GenMode::Increment:
        f.dlc = static_cast<std::uint8_t>(made_ % kLengthChoices);
        break;
    case GenMode::Random:
        f.dlc = static_cast<std::uint8_t>(Random() % kLengthChoices);
        break;
    }
    switch (s.dataMode) {
    case GenMode::Fixed:
        f.data = s.data;
        break;
    case GenMode::Increment:
        // The frame's number as a counter over the 8 bytes, lowest byte first.
        for (std::size_t i = 0; i < f.data.size(); ++i) {
            f.data[i] = static_cast<std::uint8_t>(made_ >> (kBitsPerByte * i));
        }
        break;
    case GenMode::Random: {
        const std::uint64_t bits = Random();
        for (std::size_t i = 0; i < f.data.size(); ++i) {
            f.data[i] = static_cast<std::uint8_t>(bits >> (kBitsPerByte * i));
        }
        break;
    }
    }
    // Bytes past the length are not on the wire; they are kept 0 so that
    // frames compare and print as they were sent.
    for (std::size_t i = f.DataLength(); i < f.data.size(); ++i) {
        f.data[i] = 0;
    }
    ++made_;
    return f;
}

// ---------------------------------------------------------------------------

GenNode::GenNode(Bus& bus, const GenSettings& settings) : SendingPeer(bus), settings_(settings), generator_(settings)
{
    OfferNext();
}

GenNode::~GenNode()
{
    bus_.Sched().Cancel(event_);
}

void GenNode::OfferNext()
{
    if (!Finished()) {
        Offer(generator_.Next());
    }
}

void GenNode::Sent(Nanos when)
{
    if (Finished()) {
        return;
    }
    event_ = bus_.Sched().At(when + settings_.gap, [this] {
        event_ = 0;
        OfferNext();
    });
}

}  // namespace vbus
