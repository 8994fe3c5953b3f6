/*
 * Checks the UTF-16 surrogate helpers and the UTF-8 decoder at the values where their answers
 * change. Two tests walk tables of edge values and put the current row in the failure trace; the
 * third splits and rejoins every supplementary code point. The tests share no state, so they can
 * run in any order.
 */
#include "utf16_units.h"
#include "utf8_sequence.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf16Units, SurrogateRangesEndWhereTheyShould) {
    struct Case {
        std::uint32_t u;
        bool bHigh, bLow;
    };
    const Case cases[] = {
        {0x0000, false, false},  {0xD7FF, false, false}, {0xD800, true, false},  {0xDBFF, true, false},
        {0xDC00, false, true},   {0xDFFF, false, true},  {0xE000, false, false}, {0xFFFF, false, false},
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
    // Counted rather than asserted in the loop: a broken helper gives one failure with a total,
    // not up to 1,048,576 of them.
    std::uint32_t uMismatches = 0;
    for (std::uint32_t cp = utf16::kFirstSupplementary; cp <= utf16::kLastCodePoint; ++cp) {
        const std::uint32_t hi = utf16::HighSurrogateOf(cp), lo = utf16::LowSurrogateOf(cp);
        // The range checks come first, so CombineSurrogates only sees a valid high and low half.
        if (!utf16::IsHighSurrogate(hi) || !utf16::IsLowSurrogate(lo) || utf16::CombineSurrogates(hi, lo) != cp)
            ++uMismatches;
    }
    EXPECT_EQ(uMismatches, 0u);
    // The ends, as any UTF-16 table gives them.
    EXPECT_EQ(utf16::HighSurrogateOf(0x10000), 0xD800u);
    EXPECT_EQ(utf16::LowSurrogateOf(0x10000), 0xDC00u);
    EXPECT_EQ(utf16::HighSurrogateOf(0x10FFFF), 0xDBFFu);
    EXPECT_EQ(utf16::LowSurrogateOf(0x10FFFF), 0xDFFFu);
    // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
    // give 0xDE00.
    EXPECT_EQ(utf16::CombineSurrogates(0xD83D, 0xDE00), 0x1F600u);
}

TEST(Utf8Sequence, ShortestFormsUpToTheLastCodePoint) {
    struct Case {
        std::string bytes;
        std::size_t n;  // 0: no sequence
        std::uint32_t cp;
    };
    const Case cases[] = {
        {"A", 1, 0x41},
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\xA0\x80", 3, 0xD800},  // an encoded surrogate: taken, the caller decides
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xE2\x82\xAC"
         "rest",
         3, 0x20AC},                 // only the first sequence counts
        {"\xC0\x80", 0, 0},          // overlong
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},          // a continuation byte first
        {"\xE2\x82", 0, 0},      // cut short
        {"\xE2\x28\xA1", 0, 0},  // no continuation byte where one must be
        {"\xFF", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Lies above U+10FFFF, so a decoder that returns a length without storing a code point
        // fails the comparison below.
        std::uint32_t cp = 0xFFFFFFFF;
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const std::size_t n = utf8seq::DecodeAt(p, c.bytes.size(), cp);
        EXPECT_EQ(n, c.n);
        // For a rejected sequence only the zero length is checked; what cp then holds is left
        // open.
        if (c.n != 0) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

}  // namespace
