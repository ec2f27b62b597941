// Generated traffic in the manner of can-utils' cangen: a frame every gap,
// its identifier, length and data each fixed, counting up or random (from a
// seed, so that a run repeats), standard or extended, data or remote, for a
// given count or without end. The same settings drive `canbus gen` on a bus
// server and the board peer `--peer gen:...`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim_core/parsed.h"
#include "virtual_bus/bus.h"
#include "virtual_bus/peers.h"

namespace vbus {

// How one field of the generated frames changes from frame to frame.
enum class GenMode { Random, Increment, Fixed };

struct GenSettings {
    static constexpr Nanos kDefaultGap = 200 * kNanosPerMilli;
    static constexpr std::uint64_t kDefaultSeed = 1;

    Nanos gap = kDefaultGap;  // from the end of one frame to the offer of the next
    GenMode idMode = GenMode::Random;
    std::uint32_t id = 0;  // Fixed
    GenMode lengthMode = GenMode::Random;
    std::uint8_t length = 0;  // Fixed: the length code, 0 to 8
    GenMode dataMode = GenMode::Random;
    std::array<std::uint8_t, 8> data{};  // Fixed
    bool extended = false;
    bool remote = false;
    bool mixed = false;                  // each frame standard or extended, data or remote at random
    std::optional<std::uint64_t> count;  // frames to send; none: without end
    std::uint64_t seed = kDefaultSeed;
};

// Applies one setting by its cangen letter: "g" gap in milliseconds (with up
// to 6 decimals), "I" / "L" / "D" the identifier, length and data modes ("r"
// random, "i" increment, else the hex value), "n" count, "e" extended, "R"
// remote, "m" mixed, and "seed". Flags take no value. The reason says what
// was expected.
simcore::Parsed<GenSettings> ApplyGenSetting(GenSettings settings, std::string_view key, std::string_view value);
// Whether a setting of this letter takes a value.
bool GenSettingTakesValue(std::string_view key);
// The peer form: "g=10,I=i,L=8,e,n=100" (the text after "gen:").
simcore::Parsed<GenSettings> ParseGenPeer(std::string_view text);

// The frames of the settings, one after another; a value type.
class FrameGenerator {
public:
    explicit FrameGenerator(const GenSettings& settings) : settings_(settings), state_(settings.seed) {}
    Frame Next();

private:
    std::uint64_t Random();
    GenSettings settings_;
    std::uint64_t state_;
    std::uint64_t made_ = 0;  // frames made so far: the counter of the increment modes
};

// A node sending the generator's frames: the first at once, each next one a
// gap after the one before went out, until the count is sent. It retransmits
// and acknowledges as the other sending peers do.
class GenNode : public SendingPeer {
public:
    GenNode(Bus& bus, const GenSettings& settings);
    ~GenNode() override;

    std::string NodeName() const override { return "gen"; }
    // Whether every frame of the count went out.
    bool Finished() const { return settings_.count && FramesSent() >= *settings_.count; }

private:
    void Sent(Nanos when) override;
    void OfferNext();

    GenSettings settings_;
    FrameGenerator generator_;
    Scheduler::EventId event_ = 0;
};

}  // namespace vbus
