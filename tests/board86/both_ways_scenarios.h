// The runs of the both-ways comparison: every demonstration program, as the
// host build on the virtual board and as its real-mode image on the emulated
// processor (board86), with the same board options and replayed logs, in
// each run the end-to-end suite makes on the virtual clock. The console
// bytes, the frames on the bus and the LED changes are the same; the times in
// them (frame timestamps, bus times, LED times) differ by at most
// kTimeBoundUs, or by a row's own measured bound where the program answers a
// peer (see Scenario).
//
// The bound: the host board charges time only for service calls (1.1 us
// each at 40 MHz) and nothing for the code between them; the emulated board
// charges every instruction its 80C186 clocks, those that reach the board
// too (a port access 7 to 10 clocks, about 0.2 us; a console byte, int 0x29
// with the firmware's handler, 151 clocks, 3.8 us), and its tick handler
// 150 clocks every millisecond. So the emulated board falls behind by the
// time of the plain computation, which the 16-bit code does with int of 16
// bits and its 32-bit arithmetic through the compiler's helper calls: the
// bit-timing calculation of CAN_Setup (about 8 ms at 40 MHz), the work
// between two frames of send_poll, and for autobaud the timing calculation of
// every rate it tries; its port accesses win back part of it. Measured on the
// virtual clock (exactly repeatable): at most 16.17 ms (send_poll on a busy
// bus over 7 s; 12.17 ms acknowledged over 3 s, autobaud's LED times at
// 1 Mbit/s 12.43 ms, transceive alone 10.18 ms, send_irq 10.17 ms, leds
// 9.66 ms, the receivers below 1 ms), the longer rows that answer no peer
// (send_irq alone for 500 s, transceive alone for 200 s) included;
// kTimeBoundUs is that with a margin of 0.83 ms. The console stamps of
// autobaud on a busy bus at 5000 bit/s (26.72 ms) have their own bound.
// Times that the bus or a timer sets, not the program, agree exactly.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace bothways {

constexpr long long kTimeBoundUs = 17000;
constexpr long long kInterleaveBoundUs = 31365;

// One line of a candump log the board replays: seconds after the first frame,
// and the frame.
struct LogLine {
    double seconds;
    const char* frame;
};

struct Scenario {
    Scenario(const char* name, std::vector<std::string> opts, bool reachesPrompt = true, std::vector<LogLine> log = {},
             unsigned limitMs = 20000, long long interleaveUs = 0, long long boundUs = kTimeBoundUs,
             unsigned fewerOwn = 0, long long cutAtUs = 0)
        : program(name),
          options(std::move(opts)),
          prompts(reachesPrompt),
          replay(std::move(log)),
          timeLimitMs(limitMs),
          ownFramesInterleave(interleaveUs != 0),
          interleaveBoundUs(interleaveUs),
          timeBoundUs(boundUs),
          fewerOwnFrames(fewerOwn),
          cutUs(cutAtUs)
    {
    }
    const char* program;
    std::vector<std::string> options;
    // The program gets as far as its "Press any key" prompt (not when its
    // configuration fails or the board refuses the options).
    bool prompts;
    // Written as a candump log for both runs and passed as --replay.
    std::vector<LogLine> replay;
    unsigned timeLimitMs;
    // The program answers the traffic peer: each frame it receives is
    // printed, which costs the emulated board its instructions' time (1 to
    // 3 ms a frame) and the host board next to none (1.1 us a console byte),
    // so the program's own frames (which follow its 100 ms delays) drift
    // later against the peer's fixed schedule, by up to 31.4 ms after 3 s,
    // and one of them then comes after a peer frame it preceded.
    // Compared: the program's frames in order, the peer's frames in order,
    // each with its times within the row's bound, and the same LED states
    // (whose order follows the frames'). The bound is the drift measured on
    // the virtual clock (exactly repeatable): for transceive with the key at
    // 3 s, 31365 us, the largest of its test frames' (kInterleaveBoundUs;
    // autobaud with the key at 3 s drifts 18.3 ms). autobaud on a busy bus,
    // once it has found the rate, is transceive, with the same drift growing
    // over its longer runs; at low bit rates a test frame that has drifted
    // past a peer frame also waits that frame's length.
    bool ownFramesInterleave;
    long long interleaveBoundUs;
    long long timeBoundUs;
    // The key ends the run at a fixed board time, and the emulated board's
    // passes are the longer ones (above): where the host board's last pass
    // sends its test frame just before the key, the emulated board's comes
    // after it and is never sent. The emulated run then lacks exactly this
    // many of the host run's last own frames, with their LED 2 flashes.
    unsigned fewerOwnFrames;
    // Where the emulated board's pass starts after the key, not before it as
    // on the host board, that run ends a pass (about 100 ms) earlier and
    // misses the frames of that pass, the program's and the peer's; where it
    // ends later, it receives and prints a peer frame more; and a frame is
    // printed up to a pass and the drift after its stamp. So the rows that
    // answer a peer until a key are compared up to 200 ms before it: frames, LED changes and the console's frame lines from
    // this board time (us) on are left out of both runs (0: none), the
    // console through the last frame line before it compared whole; an own
    // frame that the drift carries past this time in one run (at most one) is
    // left out of the other, with its LED 2 flash.
    long long cutUs;
};

void PrintTo(const Scenario& s, std::ostream* os);

// Every run the comparison makes, in order.
std::vector<Scenario> Scenarios();

}  // namespace bothways
