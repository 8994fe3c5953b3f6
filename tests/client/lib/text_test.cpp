// The UTF-16 <-> UTF-8 conversions of the client library.
#include <gtest/gtest.h>

#include <string>

#include "sqlite_connection.h"

namespace {

// Checks UTF8MBSTR, built from a pointer and from a view, and Utf8ToUtf16 against byte sequences
// written out by hand. In both directions malformed input has to give the empty text, not the part
// that could be converted.
TEST(Utf8Mbstr, ConvertsWholeTextsAndCountsUtf16Units) {
    struct Case {
        const char* name;
        std::u16string source;
        std::string utf8;
    } cases[] = {
        {"empty", u"", ""},
        {"ascii", u"select 1", "select 1"},
        {"two-byte forms", u"Grüße",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"three-byte forms", u"日本", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"surrogate pair", u"😀", "\xF0\x9F\x98\x80"},
        {"mixed", u"Grüße 日本 😀",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"lone high surrogate", std::u16string(u"a") + char16_t(0xD83D) + u"b", ""},
        {"lone low surrogate", std::u16string(1, char16_t(0xDE00)), ""},
        {"high surrogate at the end", std::u16string(u"ab") + char16_t(0xD83D), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UTF8MBSTR fromPointer(c.source.c_str());
        EXPECT_EQ(std::string(fromPointer.c_str()), c.utf8);
        // Length counts the units of the source, even when the conversion yields nothing: "a", a
        // lone 0xD83D and "b" give 3 beside an empty UTF-8 text. The emoji alone gives 2, though
        // it takes 4 bytes.
        EXPECT_EQ(fromPointer.Length(), static_cast<std::int32_t>(c.source.size()));
        UTF8MBSTR fromView{std::u16string_view(c.source)};
        EXPECT_EQ(std::string(fromView.c_str()), c.utf8);
        EXPECT_EQ(fromView.Length(), static_cast<std::int32_t>(c.source.size()));
    }
}

TEST(Utf8Mbstr, NullIsTheEmptyText) {
    UTF8MBSTR s(static_cast<const char16_t*>(nullptr));
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s.Length(), 0);
}

TEST(Utf8ToUtf16, ConvertsIntoAZeroFilledBufferOfByteLengthPlusOne) {
    EXPECT_EQ(Utf8ToUtf16(nullptr), nullptr);

    auto p = Utf8ToUtf16(
        "Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x9F\x98\x80");  // 12 bytes
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::u16string(p.get()), u"Grüße 😀");
    // 8 units of text in a buffer of 13: everything behind the text is zero.
    for (int i = 8; i <= 12; ++i) EXPECT_EQ(p[i], u'\0') << "unit " << i;

    // 0xC3 opens a two-byte sequence that never ends, so the valid "ok" before it is dropped too.
    // The 3 bytes of input still give a buffer of 4 units, all of them zero.
    auto bad = Utf8ToUtf16("ok\xC3");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(std::u16string(bad.get()), u"");
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(bad[i], u'\0') << "unit " << i;
}

}  // namespace
