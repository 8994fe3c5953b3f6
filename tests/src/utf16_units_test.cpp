#include "utf16_units.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf16Units, SurrogateRangesEndWhereTheyShould) {
    struct Case {
        std::uint32_t u;
        bool bHigh, bLow;
    };
    const Case cases[] = {
        {0x0000, false, false}, {0xD7FF, false, false}, {0xD800, true, false}, {0xDBFF, true, false},
        {0xDC00, false, true},  {0xDFFF, false, true},  {0xE000, false, false}, {0xFFFF, false, false},
        {0x1D800, false, false},  // a code point, not a unit: no surrogate for all its low bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.u);
        EXPECT_EQ(utf16::IsHighSurrogate(c.u), c.bHigh);
        EXPECT_EQ(utf16::IsLowSurrogate(c.u), c.bLow);
        EXPECT_EQ(utf16::IsSurrogate(c.u), c.bHigh || c.bLow);
    }
}

TEST(Utf16Units, EverySupplementaryCodePointMakesAPairAndBack) {
    std::uint32_t uMismatches = 0;
    for (std::uint32_t cp = utf16::kFirstSupplementary; cp <= utf16::kLastCodePoint; ++cp) {
        const std::uint32_t hi = utf16::HighSurrogateOf(cp), lo = utf16::LowSurrogateOf(cp);
        if (!utf16::IsHighSurrogate(hi) || !utf16::IsLowSurrogate(lo) || utf16::CombineSurrogates(hi, lo) != cp)
            ++uMismatches;
    }
    EXPECT_EQ(uMismatches, 0u);
    // The ends, as any UTF-16 table gives them.
    EXPECT_EQ(utf16::HighSurrogateOf(0x10000), 0xD800u);
    EXPECT_EQ(utf16::LowSurrogateOf(0x10000), 0xDC00u);
    EXPECT_EQ(utf16::HighSurrogateOf(0x10FFFF), 0xDBFFu);
    EXPECT_EQ(utf16::LowSurrogateOf(0x10FFFF), 0xDFFFu);
    EXPECT_EQ(utf16::CombineSurrogates(0xD83D, 0xDE00), 0x1F600u);
}

}  // namespace
