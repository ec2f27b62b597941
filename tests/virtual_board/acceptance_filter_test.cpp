// The acceptance filter as a function of frame, code, mask and mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_support/frames.h"
#include "virtual_board/acceptance_filter.h"

namespace vboard {
namespace {

using vbus::Frame;

Frame Std(std::uint32_t id, std::vector<std::uint8_t> data = {}, bool remote = false, int dlc = -1)
{
    return testsupport::MakeFrame(id, false, std::move(data), remote, dlc);
}

Frame Ext(std::uint32_t id, std::vector<std::uint8_t> data = {}, bool remote = false, int dlc = -1)
{
    return testsupport::MakeFrame(id, true, std::move(data), remote, dlc);
}

// Code and mask as the four register bytes ACR0..3 / AMR0..3, ACR0 the most significant.
FilterBytes Bytes(std::uint32_t word)
{
    return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

struct FilterCase {
    const char* what;
    Frame frame;
    bool accepted;
};

void RunTable(FilterMode mode, std::uint32_t code, std::uint32_t mask, const std::vector<FilterCase>& table)
{
    for (const FilterCase& c : table) {
        EXPECT_EQ(FilterAccepts(c.frame, Bytes(code), Bytes(mask), mode), c.accepted) << c.what;
    }
}

TEST(AcceptanceFilter, SingleFilterExtendedRange)
{
    std::vector<FilterCase> table;
    for (std::uint32_t id = 0x12345670; id <= 0x1234567B; ++id) {
        table.push_back({"extended data", Ext(id, {1, 2}), id >= 0x12345674 && id <= 0x12345677});
    }
    table.push_back({"extended remote in range", Ext(0x12345675, {}, true, 2), false});
    table.push_back({"other upper bits", Ext(0x02345675, {}), false});
    table.push_back({"lowest identifier bit differs", Ext(0x12345674 ^ 1, {}), true});
    RunTable(FilterMode::Single, 0x91A2B3A8, 0x00000018, table);
}

TEST(AcceptanceFilter, SingleFilterExtendedComparesRtrAndIgnoresTheTwoLowBits)
{
    // ID 0x00000001 remote: code bits 31..3 the identifier, bit 2 RTR, bits 1..0 unused.
    RunTable(FilterMode::Single, 0x0000000F, 0x00000000,
             {
                 {"remote", Ext(0x00000001, {}, true), true},
                 {"data frame", Ext(0x00000001, {7}), false},
                 {"next identifier", Ext(0x00000002, {}, true), false},
             });
}

TEST(AcceptanceFilter, SingleFilterStandardComparesIdRtrAndPresentDataBytes)
{
    // ID 0x48D, data frame, data bytes 0xB3 and 0xA8 (data byte 2 bits 4..3 masked).
    RunTable(FilterMode::Single, 0x91A2B3A8, 0x00000018,
             {
                 {"exact", Std(0x48D, {0xB3, 0xA8}), true},
                 {"masked bits differ", Std(0x48D, {0xB3, 0xB0, 9}), true},
                 {"data byte 2 differs", Std(0x48D, {0xB3, 0xA9}), false},
                 {"data byte 1 differs", Std(0x48D, {0xB4, 0xA8}), false},
                 {"one byte, matching", Std(0x48D, {0xB3}), true},
                 {"no data", Std(0x48D, {}), true},
                 {"remote frame", Std(0x48D, {}, true, 2), false},
                 {"other id", Std(0x48C, {0xB3, 0xA8}), false},
             });
    RunTable(FilterMode::Single, 0x91AFB3A8, 0x00000018, {{"unused bits set", Std(0x48D, {0xB3, 0xA8}), true}});
}

TEST(AcceptanceFilter, SingleFilterStandardRemoteIgnoresDataBytes)
{
    // ID 0x123, RTR 1; code bytes 2 and 3 would not match any frame's data.
    RunTable(FilterMode::Single, 0x2470FFFF, 0x00000000,
             {
                 {"remote", Std(0x123, {}, true, 8), true},
                 {"data frame", Std(0x123, {0xFF, 0xFF}), false},
                 {"extended", Ext(0x123, {}, true), false},
             });
}

TEST(AcceptanceFilter, DualFilterExtendedComparesId28To13)
{
    // Filter 1: ID28..13 = 0x91A2; filter 2: 0x0001 with its low bit masked.
    RunTable(FilterMode::Dual, 0x91A20001, 0x00000001,
             {
                 {"filter 1", Ext(0x12345674), true},
                 {"filter 1, low bits free", Ext(0x12345FFF, {}, true), true},
                 {"filter 2", Ext(0x00002000), true},
                 {"filter 2 masked bit", Ext(0x00000000), true},
                 {"neither", Ext(0x00004000), false},
             });
}

TEST(AcceptanceFilter, DualFilterStandardUsesDataByteInFilterOne)
{
    // Filter 1: ID 0x123 data, data byte 1 = 0x5A (high nibble in code byte 1, low nibble in code byte 3).
    // Filter 2: ID 0x321 remote.
    RunTable(FilterMode::Dual, 0x2465643A, 0x00000000,
             {
                 {"filter 1", Std(0x123, {0x5A}), true},
                 {"filter 1 wrong high nibble", Std(0x123, {0x6A}), false},
                 {"filter 1 wrong low nibble", Std(0x123, {0x5B}), false},
                 {"filter 1 no data", Std(0x123, {}), true},
                 {"filter 1 remote", Std(0x123, {}, true), false},
                 {"filter 2 remote", Std(0x321, {}, true, 3), true},
                 {"filter 2 data frame", Std(0x321, {0x5A}), false},
             });
    // The low nibble of the data byte is masked through AMR3 bits 3..0.
    RunTable(FilterMode::Dual, 0x2465643A, 0x0000000F, {{"low nibble masked", Std(0x123, {0x5B}), true}});
}

TEST(AcceptanceFilter, BasicCanComparesId10To3OfStandardFramesOnly)
{
    // Code 0x24 (ID10..3 of 0x120..0x127), bit 0 masked: 0x120..0x12F pass.
    FilterBytes code{0x24, 0xFF, 0xFF, 0xFF};
    FilterBytes mask{0x01, 0x00, 0x00, 0x00};  // only byte 0 counts in BasicCAN mode
    const FilterCase table[] = {
        {"lowest", Std(0x120), true},
        {"ID2..0 never compared", Std(0x127, {1, 2, 3}), true},
        {"masked bit", Std(0x12F, {}, true), true},
        {"other", Std(0x130), false},
        {"below", Std(0x11F), false},
        {"extended never, even with matching bits", Ext(0x120), false},
    };
    for (const FilterCase& c : table) {
        EXPECT_EQ(FilterAccepts(c.frame, code, mask, FilterMode::Basic), c.accepted) << c.what;
    }
}

TEST(AcceptanceFilter, FullMaskAcceptsEverythingInEveryPeliCanMode)
{
    const FilterBytes code = Bytes(0x13572468);
    const FilterBytes mask = Bytes(0xFFFFFFFF);
    const Frame frames[] = {Std(0), Std(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), Std(0x555, {}, true, 15),
                            Ext(0x1FFFFFFF, {9}), Ext(0, {}, true)};
    for (const Frame& f : frames) {
        EXPECT_TRUE(FilterAccepts(f, code, mask, FilterMode::Single)) << f.id;
        EXPECT_TRUE(FilterAccepts(f, code, mask, FilterMode::Dual)) << f.id;
    }
}

}  // namespace
}  // namespace vboard
