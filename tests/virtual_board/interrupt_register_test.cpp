// The interrupt register's rules on their own: what sets a bit, what a read
// clears, when the output is active, when DOI is raised.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "virtual_board/interrupt_register.h"

namespace vboard {
namespace {

using namespace canreg;

// One thing that happens to the register, then what it shows.
struct Step {
    // A Raise step is judged by Value(), a Read step by what Read() returns, and a Read ignores
    // causes. Raise with causes 0 latches nothing new, so such a row stands for a change of the
    // enables or of the waiting message alone.
    enum Kind { Raise, Read } kind;
    std::uint8_t causes;  // Raise: the causes arising
    std::uint8_t enables;
    bool messageWaiting;
    std::uint8_t value;  // Value() after the step (for Read: what the read returned)
    bool output;         // OutputActive() after the step
};

struct RuleCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const RuleCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr std::uint8_t kAll = 0xFF;
constexpr std::uint8_t kNone = 0x00;

// The steps of a case build on one another. In the last case, Bei is latched while a message
// waits, giving kIrRi | kIrBei; dropping the enable of Ri leaves kIrBei; the read then returns
// kIrBei and the output goes inactive although the message still waits, because Ri is not enabled.
const RuleCase kRuleCases[] = {
    {"ACauseSetsItsBitOnlyWhileEnabled",
     {{Step::Raise, kIrTi, kAll & ~kIrTi, false, 0, false},
      {Step::Raise, kIrTi | kIrBei, kIrBei, false, kIrBei, true},
      {Step::Read, 0, kAll, false, kIrBei, false}}},
    {"EnablingLaterShowsNoCauseThatWasDisabled",
     {{Step::Raise, kIrEi | kIrAli, kNone, false, 0, false}, {Step::Read, 0, kAll, false, 0, false}}},
    {"EveryLatchedCauseHoldsTheOutputWithItsEnableGone",
     {{Step::Raise, kIrTi | kIrEi | kIrDoi | kIrWui | kIrEpi | kIrAli | kIrBei, kAll, false, 0xFE, true},
      {Step::Raise, 0, kNone, false, 0xFE, true},
      {Step::Read, 0, kNone, false, 0xFE, false}}},
    {"WritingTheEnablesNeitherClearsNorReleases",
     {{Step::Raise, kIrTi, kAll, false, kIrTi, true},
      {Step::Raise, 0, kNone, false, kIrTi, true},
      {Step::Raise, 0, kAll, false, kIrTi, true},
      {Step::Read, 0, kAll, false, kIrTi, false}}},
    {"ReadingClearsEveryBitButRi",
     {{Step::Raise, kIrTi | kIrDoi, kAll, true, kIrRi | kIrTi | kIrDoi, true},
      {Step::Read, 0, kAll, true, kIrRi | kIrTi | kIrDoi, true},
      {Step::Read, 0, kAll, true, kIrRi, true},
      {Step::Read, 0, kAll, false, 0, false}}},
    {"RiIsNeverLatchedItFollowsTheBufferAndRie",
     {{Step::Raise, kIrRi, kAll, false, 0, false},
      {Step::Raise, 0, kAll, true, kIrRi, true},
      {Step::Raise, 0, kAll & ~kIrRi, true, 0, false},
      {Step::Raise, 0, kIrRi, true, kIrRi, true},
      {Step::Raise, 0, kIrRi, false, 0, false}}},
    {"RiAndALatchedCauseTogether",
     {{Step::Raise, kIrBei, kAll, true, kIrRi | kIrBei, true},
      {Step::Raise, 0, kAll & ~kIrRi, true, kIrBei, true},
      {Step::Read, 0, kAll & ~kIrRi, true, kIrBei, false}}},
};

class InterruptRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(InterruptRules, HoldStepByStep)
{
    // Each case gets its own register, so no latched bit carries over from one table row to the
    // next.
    InterruptRegister ir;
    unsigned n = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        if (s.kind == Step::Raise) {
            ir.Raise(s.causes, s.enables);
            // Value() must leave the latched bits alone: the output check below and the later
            // steps of the case depend on them.
            EXPECT_EQ(ir.Value(s.messageWaiting, s.enables), s.value);
        } else {
            // Read() clears as it returns, so it is called once per step and the output is checked
            // after it.
            EXPECT_EQ(ir.Read(s.messageWaiting, s.enables), s.value);
        }
        EXPECT_EQ(ir.OutputActive(s.messageWaiting, s.enables), s.output);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds the name field of the table.
INSTANTIATE_TEST_SUITE_P(Cases, InterruptRules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.name); });

// A plain TEST can share the suite name because the parameterized cases are registered under
// Cases/InterruptRules.
TEST(InterruptRules, DataOverrunRaisesDoiOnlyAsTheStatusGoesToOne)
{
    struct Case {
        bool before;
        bool after;
        bool raises;
    };
    // The four pairs are the whole truth table; false to true is the one that raises.
    for (const Case& c :
         {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}, Case{true, false, false}}) {
        EXPECT_EQ(InterruptRegister::OverrunRaisesDoi(c.before, c.after), c.raises)
            << "DOS " << c.before << " -> " << c.after;
    }
}

TEST(InterruptRules, ClearingWithoutAReadTakesOnlyTheBitsNamed)
{
    InterruptRegister ir;
    ir.Raise(kIrTi | kIrDoi | kIrBei, kAll);
    // The mask covers Ti and Doi but not Bei, so Bei is what stays latched.
    ir.Clear(kIrClearedBySoftReset);
    EXPECT_EQ(ir.Latched(), kIrBei);
}

}  // namespace
}  // namespace vboard
