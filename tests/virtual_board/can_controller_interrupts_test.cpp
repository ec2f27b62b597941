// Every interrupt cause of the controller, in PeliCAN mode and BasicCAN's in
// BasicCAN mode, with both interrupt outputs: its bit is set only while its
// enable bit is set; once set it holds the output whatever the enables are
// written to, until a read of the interrupt register clears it (RI instead
// follows the receive buffer and RIE). DOI comes once per overrun.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "can_controller_fixture.h"

namespace vboard::cantest {
namespace {

enum class Mode { Peli, Basic };

class InterruptCauseTest;

struct CauseCase {
    const char* name;
    Mode mode;
    std::uint8_t bit;
    bool hasEnable;  // BasicCAN's wake-up interrupt has none
    std::function<void(InterruptCauseTest&)> provoke;
};

void PrintTo(const CauseCase& c, std::ostream* out)
{
    *out << c.name;
}

class InterruptCauseTest : public ::testing::TestWithParam<std::tuple<IrqVariant, CauseCase>> {
public:
    InterruptCauseTest() : can(sched, bus, std::get<0>(GetParam()))
    {
        can.SetIrqListener([this](bool active) { edges.push_back(active); });
    }

    const CauseCase& Case() const { return std::get<1>(GetParam()); }
    Nanos Bits(Nanos n) const { return bus.BitsToNanos(n); }
    void RunFor(Nanos span) { sched.AdvanceTo(sched.Now() + span); }

    // The enable bits as IER (PeliCAN) or in the control register (BasicCAN,
    // reset request clear).
    void WriteEnables(std::uint8_t enables)
    {
        enables_ = enables;
        if (Case().mode == Mode::Peli) {
            can.Write(kIer, enables);
        } else {
            can.Write(kBasicControl, FieldPrep(kCrEnables, enables & kBasicEnableBits));
        }
    }
    std::uint8_t AllEnables() const { return Case().mode == Mode::Peli ? 0xFF : kBasicEnableBits; }
    std::uint8_t ReadIr()
    {
        return static_cast<std::uint8_t>(can.Read(kIr) & (Case().mode == Mode::Peli ? 0xFF : kIrBasicBits));
    }

    // Configured, operating and on the bus, with the given enables.
    void Start(std::uint8_t enables)
    {
        if (Case().mode == Mode::Peli) {
            can.Write(kCdr, kCdrPeliCan);
            can.Write(kMod, kModRm | kModAfm);
            can.Write(kBtr0, kBtr0At500k);
            can.Write(kBtr1, kBtr1At500k);
            for (std::uint8_t i = 0; i < 4; ++i) {
                can.Write(static_cast<std::uint8_t>(kAmr0 + i), 0xFF);
            }
            WriteEnables(enables);
            can.Write(kMod, kModAfm);
        } else {
            can.Write(kBtr0, kBtr0At500k);
            can.Write(kBtr1, kBtr1At500k);
            can.Write(kBasicAmr, 0xFF);
            WriteEnables(enables);
        }
        RunFor(Bits(11) + 1);
        ASSERT_TRUE(can.Active());
    }

    void Deliver(const Frame& f)
    {
        can.OnRxStart(sched.Now());
        can.OnRxFrame(sched.Now(), f);
    }

    // A frame sent and acknowledged by a peer.
    void Transmit()
    {
        PeerNode peer(bus);
        if (Case().mode == Mode::Peli) {
            const std::uint8_t image[] = {1, 0x20, 0, 7};
            for (std::uint8_t i = 0; i < sizeof image; ++i) {
                can.Write(static_cast<std::uint8_t>(kFrameBuffer + i), image[i]);
            }
        } else {
            const std::uint8_t image[] = {0x20, 0x01, 7};  // 0x100, one byte
            for (std::uint8_t i = 0; i < sizeof image; ++i) {
                can.Write(static_cast<std::uint8_t>(kBasicTxBuffer + i), image[i]);
            }
        }
        can.Write(kCmr, kCmdTr);
        RunFor(kNanosPerMilli);
        ASSERT_EQ(peer.Frames().size(), 1u);
    }

    // Empty standard frames until one does not fit.
    void Overrun()
    {
        for (unsigned i = 0; i < 40 && (Sr() & kSrDos) == 0; ++i) {
            Deliver(Std(0x10, {}));
        }
        ASSERT_EQ(Sr() & kSrDos, kSrDos);
    }

    // A transmitter at half the bus rate collects errors until the warning
    // limit (EI) or error passive (EPI).
    void CountErrorsUntil(unsigned txErr)
    {
        if (Case().mode == Mode::Peli) {
            can.Write(kMod, kModRm | kModAfm);
            can.Write(kTxErr, static_cast<std::uint8_t>(txErr));
            can.Write(kMod, kModAfm);  // the counter written in reset mode counts from here
            return;
        }
        // BasicCAN has no counter registers: a transmitter at the wrong rate.
        const auto control = FieldPrep(kCrEnables, enables_ & kBasicEnableBits);
        can.Write(kBasicControl, static_cast<std::uint8_t>(control | kCrRr));
        can.Write(kBtr0, kBtr0At250k);
        can.Write(kBasicControl, control);
        RunFor(Bits(11) + 1);
        PeerNode peer(bus);
        const std::uint8_t image[] = {0x20, 0x00};
        for (std::uint8_t i = 0; i < sizeof image; ++i) {
            can.Write(static_cast<std::uint8_t>(kBasicTxBuffer + i), image[i]);
        }
        can.Write(kCmr, kCmdTr);
        // Until ES: the warning limit; then no further event before the test looks.
        for (unsigned i = 0; i < 10000 && (Sr() & kSrEs) == 0; ++i) {
            RunFor(Bits(1));
        }
        ASSERT_EQ(Sr() & kSrEs, kSrEs);
        can.Write(kCmr, kCmdAt);
    }

    void SleepAndWake()
    {
        if (Case().mode == Mode::Peli) {
            can.Write(kMod, kModAfm | kModSm);
            ASSERT_EQ(can.Read(kMod), kModAfm | kModSm);
            can.Write(kMod, kModAfm);
        } else {
            can.Write(kCmr, kCmdGts);
            can.Write(kCmr, 0);
        }
    }

    void LoseArbitration()
    {
        PeerNode peer(bus);
        peer.Send(Std(0x100, {}));
        const std::uint8_t image[] = {0, 0x20, 0x20};  // 0x101
        for (std::uint8_t i = 0; i < sizeof image; ++i) {
            can.Write(static_cast<std::uint8_t>(kFrameBuffer + i), image[i]);
        }
        can.Write(kCmr, kCmdTr);
        RunFor(kNanosPerMilli);
        ASSERT_EQ(peer.Frames().size(), 1u);
    }

    void BusError()
    {
        can.OnRxStart(sched.Now());
        can.OnRxError(sched.Now(), vbus::BusError{vbus::ErrorType::Stuff, false, vbus::segment::kDataField});
    }

    std::uint8_t Sr() { return can.Read(kSr); }

    simcore::Scheduler sched;
    vbus::Bus bus{sched, kBusRate};
    CanController can;
    std::vector<bool> edges;
    std::uint8_t enables_ = 0;
};

const std::vector<CauseCase> kCauses = {
    {"PeliRi", Mode::Peli, kIrRi, true, [](InterruptCauseTest& t) { t.Deliver(Std(0x10, {1})); }},
    {"PeliTi", Mode::Peli, kIrTi, true, [](InterruptCauseTest& t) { t.Transmit(); }},
    {"PeliEi", Mode::Peli, kIrEi, true, [](InterruptCauseTest& t) { t.CountErrorsUntil(kEwlrAtReset); }},
    {"PeliDoi", Mode::Peli, kIrDoi, true, [](InterruptCauseTest& t) { t.Overrun(); }},
    {"PeliWui", Mode::Peli, kIrWui, true, [](InterruptCauseTest& t) { t.SleepAndWake(); }},
    {"PeliEpi", Mode::Peli, kIrEpi, true, [](InterruptCauseTest& t) { t.CountErrorsUntil(kErrorPassiveLimit); }},
    {"PeliAli", Mode::Peli, kIrAli, true, [](InterruptCauseTest& t) { t.LoseArbitration(); }},
    {"PeliBei", Mode::Peli, kIrBei, true, [](InterruptCauseTest& t) { t.BusError(); }},
    {"BasicRi", Mode::Basic, kIrRi, true, [](InterruptCauseTest& t) { t.Deliver(Std(0x10, {1})); }},
    {"BasicTi", Mode::Basic, kIrTi, true, [](InterruptCauseTest& t) { t.Transmit(); }},
    {"BasicEi", Mode::Basic, kIrEi, true, [](InterruptCauseTest& t) { t.CountErrorsUntil(kEwlrAtReset); }},
    {"BasicDoi", Mode::Basic, kIrDoi, true, [](InterruptCauseTest& t) { t.Overrun(); }},
    {"BasicWui", Mode::Basic, kIrWui, false, [](InterruptCauseTest& t) { t.SleepAndWake(); }},
};

// Enabled: the cause sets its bit and the output; writing the enables to 0
// and back leaves both (a latched bit) or takes RI away while RIE is clear;
// a read clears the bit, but not RI.
TEST_P(InterruptCauseTest, SetWhileEnabledHeldUntilRead)
{
    const CauseCase& c = Case();
    Start(AllEnables());
    ASSERT_FALSE(HasFatalFailure());
    ReadIr();
    edges.clear();
    c.provoke(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(can.IrqActive());
    const std::size_t edgesBefore = edges.size();

    WriteEnables(0);
    if (c.bit == kIrRi) {
        EXPECT_FALSE(can.IrqActive()) << "RI stands only while RIE is set";
        EXPECT_EQ(ReadIr() & kIrRi, 0);
        WriteEnables(AllEnables());
        EXPECT_TRUE(can.IrqActive());
        EXPECT_EQ(ReadIr() & kIrRi, kIrRi);
        EXPECT_EQ(ReadIr() & kIrRi, kIrRi) << "a read does not clear RI";
        EXPECT_TRUE(can.IrqActive());
        can.Write(kCmr, kCmdRrb);
        EXPECT_FALSE(can.IrqActive());
        return;
    }
    EXPECT_TRUE(can.IrqActive()) << "writing the enables does not release the output";
    WriteEnables(AllEnables());
    EXPECT_TRUE(can.IrqActive());
    EXPECT_EQ(edges.size(), edgesBefore) << "no edge from writing the enables";

    const std::uint8_t first = ReadIr();
    EXPECT_EQ(first & c.bit, c.bit);
    const std::uint8_t second = ReadIr();
    EXPECT_EQ(second & c.bit, 0) << "the read cleared it";
    EXPECT_EQ(second & ~kIrRi, 0);
    EXPECT_EQ(can.IrqActive(), second != 0) << "active exactly while a bit is set";
}

std::vector<CauseCase> Causes(const std::function<bool(const CauseCase&)>& which)
{
    std::vector<CauseCase> out;
    for (const CauseCase& c : kCauses) {
        if (which(c)) {
            out.push_back(c);
        }
    }
    return out;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<IrqVariant, CauseCase>>& p)
{
    return std::string(std::get<0>(p.param) == IrqVariant::Strict ? "Strict_" : "Standard_") +
           std::get<1>(p.param).name;
}

// Disabled: the cause sets nothing, and enabling afterwards shows nothing.
class EnabledCause : public InterruptCauseTest {};

TEST_P(EnabledCause, NotSetWhileDisabled)
{
    const CauseCase& c = Case();
    const std::uint8_t others = static_cast<std::uint8_t>(AllEnables() & ~c.bit);
    Start(others);
    ASSERT_FALSE(HasFatalFailure());
    ReadIr();
    c.provoke(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ReadIr() & c.bit, 0);
    WriteEnables(AllEnables());
    if (c.bit == kIrRi) {
        EXPECT_EQ(ReadIr() & kIrRi, kIrRi) << "RI follows the buffer once RIE is set";
    } else {
        EXPECT_EQ(ReadIr() & c.bit, 0) << "a cause that came while disabled is not shown later";
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, InterruptCauseTest,
                         ::testing::Combine(::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
                                            ::testing::ValuesIn(kCauses)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Causes, EnabledCause,
                         ::testing::Combine(::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
                                            ::testing::ValuesIn(Causes([](const CauseCase& c) {
                                                return c.hasEnable;
                                            }))),
                         CaseName);

// DOI is raised when the data overrun status goes to 1, not for every message
// lost while it stays 1; after a clear-data-overrun command the next loss
// raises it again.
class OverrunCause : public InterruptCauseTest {};

TEST_P(OverrunCause, DoiOncePerOverrun)
{
    Start(AllEnables());
    ASSERT_FALSE(HasFatalFailure());
    Overrun();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ReadIr() & kIrDoi, kIrDoi);
    for (unsigned i = 0; i < 3; ++i) {
        Deliver(Std(0x11, {}));  // lost too, the status still 1
    }
    EXPECT_EQ(Sr() & kSrDos, kSrDos);
    EXPECT_EQ(ReadIr() & kIrDoi, 0) << "one DOI for the whole overrun";
    can.Write(kCmr, kCmdCdo);
    EXPECT_EQ(Sr() & kSrDos, 0);
    Deliver(Std(0x12, {}));  // the FIFO is still full: a new overrun
    EXPECT_EQ(Sr() & kSrDos, kSrDos);
    EXPECT_EQ(ReadIr() & kIrDoi, kIrDoi);
}

INSTANTIATE_TEST_SUITE_P(Causes, OverrunCause,
                         ::testing::Combine(::testing::Values(IrqVariant::Standard, IrqVariant::Strict),
                                            ::testing::ValuesIn(Causes([](const CauseCase& c) {
                                                return c.bit == kIrDoi;
                                            }))),
                         CaseName);

}  // namespace
}  // namespace vboard::cantest
