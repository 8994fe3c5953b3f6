#include "decimal.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

constexpr std::nullopt_t kNone = std::nullopt;

// Every reader over the same texts, so that how they differ shows side by side.
struct Row {
    std::string_view text;
    std::uint32_t uProfile;                 // ProfileUInt
    std::int32_t iProfile;                  // ProfileInt
    std::int32_t iCLong;                    // CLong32, narrow and UTF-16 alike
    std::optional<std::uint64_t> digits10;  // Digits(text, 10)
    std::optional<std::uint64_t> digits19;  // Digits(text, 19)
    std::optional<long long> whole;         // WholeInRange(text, 0, INT32_MAX)
};

const Row kRows[] = {
    // empty and blank
    {"", 0u, 0, 0, kNone, kNone, kNone},
    {" ", 0u, 0, 0, kNone, kNone, kNone},
    // leading zeros
    {"0", 0u, 0, 0, 0, 0, 0},
    {"007", 7u, 7, 7, 7, 7, 7},
    // signs
    {"+5", 5u, 5, 5, kNone, kNone, kNone},
    {"-5", 0u, -5, -5, kNone, kNone, kNone},
    {"-", 0u, 0, 0, kNone, kNone, kNone},
    {"+-5", 0u, 0, 0, kNone, kNone, kNone},
    // spaces: the profile reader skips only space and tab, the C reader all C white space
    {" 5", 5u, 5, 5, kNone, kNone, kNone},
    {"\t5", 5u, 5, 5, kNone, kNone, kNone},
    {"\n5", 0u, 0, 5, kNone, kNone, kNone},
    {"\v5", 0u, 0, 5, kNone, kNone, kNone},
    {"5 ", 5u, 5, 5, kNone, kNone, kNone},
    // trailing junk
    {"12abc", 12u, 12, 12, kNone, kNone, kNone},
    // the ends of the ranges, and past them
    {"65535", 65535u, 65535, 65535, 65535, 65535, 65535},
    {"65536", 65536u, 65536, 65536, 65536, 65536, 65536},
    {"2147483647", 2147483647u, INT32_MAX, INT32_MAX, 2147483647, 2147483647, 2147483647},
    {"2147483648", 2147483648u, INT32_MIN, INT32_MAX, 2147483648u, 2147483648u, kNone},
    {"-2147483648", 0u, INT32_MIN, INT32_MIN, kNone, kNone, kNone},
    {"-2147483649", 0u, INT32_MAX, INT32_MIN, kNone, kNone, kNone},
    {"4294967295", 4294967295u, -1, INT32_MAX, 4294967295u, 4294967295u, kNone},
    {"4294967296", 4294967295u, 0, INT32_MAX, 4294967296u, 4294967296u, kNone},
    {"9999999999", 4294967295u, 1410065407, INT32_MAX, 9999999999u, 9999999999u, kNone},
    {"99999999999", 4294967295u, 1215752191, INT32_MAX, kNone, 99999999999u, kNone},
    {"9999999999999999999", 4294967295u, -1981284353, INT32_MAX, kNone, 9999999999999999999u, kNone},
    {"18446744073709551615", 4294967295u, -1, INT32_MAX, kNone, kNone, kNone},
    {"18446744073709551616", 4294967295u, -1, INT32_MAX, kNone, kNone, kNone},
    {"99999999999999999999999", 4294967295u, -1, INT32_MAX, kNone, kNone, kNone},
};

TEST(DecimalReaders, EachReaderOverTheSameTexts) {
    for (const Row& r : kRows) {
        SCOPED_TRACE("text \"" + std::string(r.text) + "\"");
        EXPECT_EQ(decimal::ProfileUInt(r.text), r.uProfile);
        EXPECT_EQ(decimal::ProfileInt(r.text), r.iProfile);
        EXPECT_EQ(decimal::CLong32(r.text), r.iCLong);
        EXPECT_EQ(decimal::CLong32(std::u16string(r.text.begin(), r.text.end())), r.iCLong);
        EXPECT_EQ(decimal::Digits(r.text, 10), r.digits10);
        EXPECT_EQ(decimal::Digits(r.text, 19), r.digits19);
        EXPECT_EQ(decimal::WholeInRange(r.text, 0, INT32_MAX), r.whole);
    }
}

TEST(DecimalReaders, WholeInRangeKeepsBothEnds) {
    EXPECT_EQ(decimal::WholeInRange("1", 1, 65535), 1);
    EXPECT_EQ(decimal::WholeInRange("65535", 1, 65535), 65535);
    EXPECT_EQ(decimal::WholeInRange("0", 1, 65535), kNone);
    EXPECT_EQ(decimal::WholeInRange("65536", 1, 65535), kNone);
    EXPECT_EQ(decimal::WholeInRange("-7", -7, 7), -7);
    EXPECT_EQ(decimal::WholeInRange("99999999999999999999", LLONG_MIN, LLONG_MAX), kNone);  // past long long
}

TEST(DecimalReaders, DigitsNeverTakeMoreThanNineteen) {
    // Twenty digits could overflow 64 bits, so no maximum lets them through.
    EXPECT_EQ(decimal::Digits("12345678901234567890", 25), kNone);
    EXPECT_EQ(decimal::Digits("1234567890123456789", 25), 1234567890123456789u);
    EXPECT_EQ(decimal::Digits("12", 1), kNone);
}

TEST(DecimalReaders, CLong32ReadsUtf16BeyondAscii) {
    // A full-width digit is no digit to the C reader: it ends the number.
    EXPECT_EQ(decimal::CLong32(std::u16string_view(u"42\uFF13")), 42);
    EXPECT_EQ(decimal::CLong32(std::u16string_view(u"\uFF14")), 0);
    EXPECT_EQ(decimal::CLong32(std::u16string_view(u"\r\f -12")), -12);
}

}  // namespace
