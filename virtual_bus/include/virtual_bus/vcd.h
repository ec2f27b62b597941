// The bus as a waveform: a Value Change Dump (IEEE 1364) of the bus level,
// every bit of every frame with its stuff bits, the acknowledge slot, error
// flags with their delimiters and the intermission, and each node's
// transmit level on a signal of its own, in nanoseconds of bus time.
// GTKWave and PulseView open it; sigrok's CAN decoder reads `bus`.
//
// The writer draws each frame once it is over (the bus idle again), from who
// took part when it started and how it ended: carried (acknowledged by every
// receiver that takes part), cut by an error flag (every error-active node
// that takes part flags it, six dominant bits from the error, then the
// delimiter and the intermission recessive), or unacknowledged with an
// error-passive sender (its flag is recessive: the frame runs to its end).
// The bus model has no overload frames, so there are none to draw. Since the
// signals are declared before the changes and nodes may join later (on the
// bus server), the changes are spooled and the file is written when the
// writer is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "virtual_bus/bus.h"

namespace vbus {

class VcdWriter : private FrameObserver {
public:
    // Throws std::runtime_error when the file or its spool cannot be made.
    VcdWriter(Bus& bus, const std::string& path);
    ~VcdWriter() override;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Writes the file (header and every change so far) and stops watching
    // the bus. Returns false, with the reason in Error(), if writing failed.
    bool Close();
    const std::string& Error() const { return error_; }

private:
    struct Change {
        Nanos when;
        std::size_t signal;
        bool level;
    };
    struct NodeRole {
        std::size_t signal;
        bool flags;  // takes part error active: sends an error flag
        bool acknowledges;
        const Frame* frame = nullptr;    // a transmitter's or loser's own frame
        std::optional<unsigned> lostAt;  // a loser: the arbitration bit
    };

    void OnBusFrame(Nanos when, const Frame& frame) override;
    void OnBusError(Nanos when, const BusErrorEvent& event) override;
    void OnBusIdle(Nanos when) override;
    void OnBusFrameStart(Nanos when, const FrameStart& start) override;
    bool HearsErrors() const override { return true; }

    std::size_t SignalOf(const Node* node);
    void Draw(Nanos idleAt);
    void Emit(std::vector<Change>& changes);

    Bus& bus_;
    std::string path_;
    std::FILE* spool_ = nullptr;
    bool closed_ = false;
    std::string error_;
    std::vector<std::string> names_;  // signal 0 is the bus
    std::map<std::string, std::size_t> byName_;
    std::vector<bool> levels_;  // every signal's level as last written
    Nanos lastTime_ = 0;
    bool wroteTime_ = false;

    // The frame on the air.
    bool onAir_ = false;
    Nanos start_ = 0;
    Frame frame_;
    std::vector<Frame> frames_;  // the nodes' own frames (kept for the roles' pointers)
    std::vector<NodeRole> roles_;
    bool carried_ = false;
    std::optional<Nanos> errorAt_;
};

}  // namespace vbus
