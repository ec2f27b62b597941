// The idle detector's windows as the pacer takes them: a window repeats the
// one before only when both were quiet, landed on a tick and made the same
// calls and reads in the same order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "idle_detector.h"

namespace vboard {
namespace {

constexpr simcore::Nanos kWindowTime = 50 * simcore::kNanosPerMicro;
constexpr std::uint64_t kKeyCall = 7;
constexpr std::uint64_t kFlagCall = 8;

struct Read {
    std::uint64_t service;
    ReadPlace place;
    std::uint32_t where;
};

enum class Touch { None, Port, Counter };

// Drives a detector through windows, each call in the pacer's order: the
// call is counted, a skip (the window's last call) takes the window and lands
// on a tick, then the call itself is noted with its read.
class Driver {
public:
    IdleDetector::Window Window(const std::vector<Read>& reads, Touch touch = Touch::None)
    {
        IdleDetector::Window taken;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            ++calls_;
            if (i + 1 == reads.size()) {
                if (touch == Touch::Port) {
                    detector_.NotePortTouched();
                } else if (touch == Touch::Counter) {
                    detector_.WatchCounter(firmware::kTickCounter);
                }
                const bool quiet = !detector_.WindowActive();
                detector_.NoteActivity();
                taken = detector_.TakeWindow(calls_, quiet, true, kWindowTime);
                detector_.SkipLanded(true);
            }
            detector_.NoteCall(reads[i].service);
            detector_.NoteRead(reads[i].place, reads[i].where, 0);
        }
        return taken;
    }

private:
    IdleDetector detector_;
    std::uint64_t calls_ = 0;
};

const std::vector<Read> kLoop = {
    {kKeyCall, ReadPlace::Keyboard, 0}, {kFlagCall, ReadPlace::Port8, 0x10}, {kKeyCall, ReadPlace::Keyboard, 0}};
// The same number of calls, one of them reading another place.
const std::vector<Read> kOtherPlace = {
    {kKeyCall, ReadPlace::Keyboard, 0}, {kFlagCall, ReadPlace::Port8, 0x12}, {kKeyCall, ReadPlace::Keyboard, 0}};
// The same places, one read made by another service.
const std::vector<Read> kOtherCall = {
    {kKeyCall, ReadPlace::Keyboard, 0}, {kKeyCall, ReadPlace::Port8, 0x10}, {kKeyCall, ReadPlace::Keyboard, 0}};

// Every place of the loops read once: a first read is activity.
void WarmUp(Driver& d)
{
    d.Window(kLoop);
    d.Window(kOtherPlace);
    d.Window(kLoop);
}

TEST(IdleDetector, AWindowRepeatsOnlyTheSameCallsAndReads)
{
    struct Case {
        const char* what;
        std::vector<std::vector<Read>> windows;  // after the warm-up
        std::vector<Touch> touches;              // per window
        bool lastRepeats;
    };
    const std::vector<Case> cases = {
        {"the same loop twice", {kLoop, kLoop}, {Touch::None, Touch::None}, true},
        {"another place read", {kLoop, kOtherPlace}, {Touch::None, Touch::None}, false},
        {"another service", {kLoop, kOtherCall}, {Touch::None, Touch::None}, false},
        {"after a window that touched a port", {kLoop, kLoop}, {Touch::Port, Touch::None}, false},
        {"after a window that read the counter", {kLoop, kLoop}, {Touch::Counter, Touch::None}, false},
        // A window that cannot end quiet leaves no signature behind: the next
        // two quiet windows compare with each other, in full.
        {"two quiet windows after a noisy one, the same",
         {kOtherPlace, kLoop, kLoop},
         {Touch::Port, Touch::None, Touch::None},
         true},
        {"two quiet windows after a noisy one, different",
         {kLoop, kLoop, kOtherPlace},
         {Touch::Port, Touch::None, Touch::None},
         false},
        {"two quiet windows after one that read the counter, different",
         {kLoop, kLoop, kOtherCall},
         {Touch::Counter, Touch::None, Touch::None},
         false},
    };
    for (const Case& c : cases) {
        Driver d;
        WarmUp(d);
        IdleDetector::Window last;
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            last = d.Window(c.windows[i], c.touches[i]);
        }
        EXPECT_EQ(last.repeats, c.lastRepeats) << c.what;
    }
}

// Unchanged reads make a program idle only when it comes back to a place it
// read since it last did something: a routine that takes message after
// message from a row of registers, each message the same as the one before,
// reads each place once between two writes and is working, not polling.
TEST(IdleDetector, UnchangedReadsAreIdleOnlyWhenAPlaceIsReadAgain)
{
    constexpr std::uint32_t kFirstPort = 0x10;
    constexpr std::uint32_t kRow = 14;  // more places than the reads that make a poll idle
    auto row = [](std::uint32_t count) {
        std::vector<std::uint32_t> ports;
        for (std::uint32_t i = 0; i < count; ++i) {
            ports.push_back(kFirstPort + i);
        }
        return ports;
    };
    struct Case {
        const char* what;
        std::vector<std::uint32_t> ports;  // read in this order after a write, each showing its old value
        bool idle;
    };
    std::vector<Case> cases = {
        {"a row of places, each read once", row(kRow), false},
        {"one place read over and over", std::vector<std::uint32_t>(kRow, kFirstPort), true},
        {"a loop over three places", {0x10, 0x11, 0x12, 0x10, 0x11, 0x12, 0x10, 0x11, 0x12, 0x10, 0x11, 0x12}, true},
        {"too few reads of one place", std::vector<std::uint32_t>(6, kFirstPort), false},
    };
    Case again{"a row of places, then its first again", row(kRow), true};
    again.ports.push_back(kFirstPort);
    cases.push_back(again);
    for (const Case& c : cases) {
        IdleDetector d;
        for (std::uint32_t port : row(kRow)) {  // every place seen once before
            d.NoteRead(ReadPlace::Port8, port, 0);
        }
        for (int message = 0; message < 3; ++message) {
            d.NoteActivity();  // the write that releases the message read before
            for (std::uint32_t port : c.ports) {
                d.NoteRead(ReadPlace::Port8, port, 0);
            }
            EXPECT_EQ(d.Idle(), c.idle) << c.what << ", message " << message;
        }
    }
}

}  // namespace
}  // namespace vboard
