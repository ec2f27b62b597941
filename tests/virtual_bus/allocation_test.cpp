// The bus allocates nothing per frame: every allocation of the program goes
// through the operator new below, and a run of many frames must not add any
// once the first frames have sized the scheduler's and the bus's lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "virtual_bus/bus.h"
#include "virtual_bus/candump.h"
#include "virtual_bus/candump_reader.h"
#include "virtual_bus/peers.h"

namespace {

std::uint64_t allocations = 0;

}  // namespace

void* operator new(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using vbus::Nanos;

// A node that counts what it receives and never sends.
class CountingNode : public vbus::Node {
public:
    explicit CountingNode(vbus::Bus& bus) : bus_(bus) { bus_.Attach(*this); }
    ~CountingNode() override { bus_.Detach(*this); }
    std::string NodeName() const override { return "counter"; }
    bool Active() const override { return true; }
    bool ListenOnly() const override { return false; }
    bool ErrorPassive() const override { return false; }
    bool TimingFits(std::uint32_t) const override { return true; }
    const vbus::TxRequest* Pending() const override { return nullptr; }
    void OnTxEnd(Nanos, const vbus::TxReport&) override {}
    void OnRxFrame(Nanos, const vbus::Frame&) override { ++frames; }

    std::uint64_t frames = 0;

private:
    vbus::Bus& bus_;
};

class Counter : public vbus::FrameObserver {
public:
    void OnBusFrame(Nanos, const vbus::Frame&) override { ++frames; }
    void OnBusError(Nanos, const vbus::BusErrorEvent&) override { ++errors; }
    std::uint64_t frames = 0;
    std::uint64_t errors = 0;
};

// Back-to-back frames from two senders whose logs share their times, so
// that every frame is won by one and lost by the other. Each sender has its
// half of the identifiers (`upper`: the top identifier bit set).
std::vector<vbus::CandumpEntry> Log(bool upper, unsigned count)
{
    std::vector<vbus::CandumpEntry> entries;
    for (unsigned i = 0; i < count; ++i) {
        vbus::CandumpEntry e;
        e.interface = "can0";
        e.frame.extended = (i % 3) != 0;
        const std::uint32_t top = e.frame.extended ? 1u << 28 : 1u << 10;
        e.frame.id = ((i * 7919u) & (top - 1)) | (upper ? top : 0u);
        e.frame.dlc = static_cast<std::uint8_t>(i % 9);
        for (std::size_t b = 0; b < e.frame.data.size(); ++b) {
            e.frame.data[b] = static_cast<std::uint8_t>(i * 31 + b * 7);
        }
        entries.push_back(e);
    }
    return entries;
}

TEST(Allocation, NoneWhileTheBusCarriesFrames)
{
    constexpr unsigned kFrames = 4000;
    vbus::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    vbus::ReplayNode a(bus, Log(false, kFrames));
    vbus::ReplayNode b(bus, Log(true, kFrames));
    vbus::AckNode ack(bus);
    CountingNode counter(bus);
    Counter observer;
    bus.AddObserver(observer);

    // The first frames size the lists.
    const Nanos limit = 60 * vbus::kNanosPerSecond;  // far more than the frames take
    while (counter.frames < 100 && sched.NextTime() && sched.Now() < limit) {
        sched.AdvanceTo(*sched.NextTime());
    }
    const std::uint64_t before = allocations;
    const std::uint64_t framesBefore = counter.frames;
    while (sched.NextTime() && sched.Now() < limit) {
        sched.AdvanceTo(*sched.NextTime());
    }
    const std::uint64_t carried = counter.frames - framesBefore;
    EXPECT_EQ(carried, 2 * kFrames - framesBefore);
    EXPECT_EQ(observer.frames, 2 * kFrames);
    EXPECT_EQ(allocations - before, 0u) << "over " << carried << " frames";
    bus.RemoveObserver(observer);
}

// A frame nobody acknowledges is sent again and again, each attempt ending
// in an error that the observers hear of.
TEST(Allocation, NoneWhileAnUnacknowledgedFrameIsRetried)
{
    vbus::Scheduler sched;
    vbus::Bus bus(sched, 500000);
    vbus::ReplayNode sender(bus, Log(false, 1));
    Counter observer;
    bus.AddObserver(observer);
    while (observer.errors < 50 && sched.NextTime()) {
        sched.AdvanceTo(*sched.NextTime());
    }
    const std::uint64_t before = allocations;
    const std::uint64_t errorsBefore = observer.errors;
    while (sched.NextTime() && sched.Now() < vbus::kNanosPerSecond) {
        sched.AdvanceTo(*sched.NextTime());
    }
    EXPECT_GT(observer.errors - errorsBefore, 1000u);
    EXPECT_EQ(observer.frames, 0u);
    EXPECT_EQ(allocations - before, 0u) << "over " << observer.errors - errorsBefore << " attempts";
    bus.RemoveObserver(observer);
}

// A replayed log is read line by line in the reader's own buffer: once the
// first lines are read, the lines the tools write cost no allocation, of any
// length and for an interface name of any length when the entry is reused.
TEST(Allocation, NoneWhileALogIsRead)
{
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_allocation.log";
    const std::string longName = "a_bus_interface_with_a_long_name";
    {
        std::ofstream out(path, std::ios::binary);
        for (unsigned i = 0; i < 3000; ++i) {
            const char* const frames[] = {
                "0BF34DAD#76606E02B9EEF064",    "123#", "7FF#0011 R", "12345678#R8_C", "001#11.22.33",
                "1FFFFFFF#1122334455667788_9 T"};
            out << "(1700000000." << 100000 + i << ") " << (i % 4 == 0 ? "can1" : "can0") << ' '
                << frames[i % 7 == 0 ? i % 6 : 0] << (i % 5 == 0 ? "\r\n" : "\n");
            out << "(" << i << ".000000) " << longName << " 123#" << (i % 2 ? "R" : "11") << "\n";
        }
    }
    for (const std::string& channel : std::vector<std::string>{"", "can0", longName}) {
        vbus::CandumpReader reader(path, channel);
        vbus::CandumpEntry entry;
        ASSERT_TRUE(reader.Next(entry) && reader.Next(entry));  // the entry takes the longest name
        const std::uint64_t before = allocations;
        std::uint64_t lines = 2;
        while (reader.Next(entry)) {
            ++lines;
        }
        EXPECT_EQ(allocations - before, 0u) << "over " << lines << " lines of '" << channel << "'";
        EXPECT_EQ(lines, channel.empty() ? 6000u : channel == "can0" ? 2250u : 3000u);
    }
    // The entry returned by value holds a short name in itself.
    vbus::CandumpReader reader(path, "can0");
    ASSERT_TRUE(reader.Next());
    const std::uint64_t before = allocations;
    while (reader.Next()) {
    }
    EXPECT_EQ(allocations - before, 0u);
    std::remove(path.c_str());
}

}  // namespace
