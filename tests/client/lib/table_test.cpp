// CSQLiteTable and CSQLiteTablePtr on their own, filled from string arrays as a reply gives them.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "sqlite_table.h"

namespace {

// Checks the result table and its owning handle without any connection, by filling tables straight
// from arrays of C strings. Fill takes the column names first and then the cells row by row, so a
// cell lies at (row + 1) * columns + column, and the string count must be (rows + 1) * columns. A
// cursor set by MoveFirst and MoveNext picks the row that the getters read, as UTF-16 or UTF-8.
// The tests cover refused fills, bad UTF-8, null cells, pointers that must not move, and the
// single destruction of a table by its handle.
std::u16string Str(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// A table never filled has no current row: both moves fail, and a value read after them is still
// null.
TEST(SQLiteTable, EmptyTableGivesNullEverywhere) {
    CSQLiteTable t;
    EXPECT_EQ(t.GetRowCount(), 0);
    EXPECT_EQ(t.GetColCount(), 0);
    EXPECT_EQ(t.GetColName(0), nullptr);
    EXPECT_EQ(t.GetValue(0), nullptr);
    EXPECT_FALSE(t.MoveFirst());
    EXPECT_FALSE(t.MoveNext());
    EXPECT_EQ(t.GetValue(0), nullptr);
}

TEST(SQLiteTable, FillsHeaderRowFirstAndStartsOnFirstRow) {
    // Three rows of two columns need (3 + 1) * 2 = 8 strings. The nullptr at index 5 is row 1,
    // column 1, counting from 0; the empty text at index 7 ends the last row.
    const char* cells[] = {"a", "b", "1", "x", "2", nullptr, "3", ""};
    CSQLiteTable t;
    ASSERT_TRUE(t.Fill(3, 2, cells, 8));
    EXPECT_EQ(t.GetRowCount(), 3);
    EXPECT_EQ(t.GetColCount(), 2);
    EXPECT_EQ(Str(t.GetColName(0)), u"a");
    EXPECT_EQ(Str(t.GetColName(1)), u"b");
    // Column 2 must not run on into the cells, where index 2 holds "1".
    EXPECT_EQ(t.GetColName(2), nullptr);
    EXPECT_EQ(t.GetColName(-1), nullptr);

    // No MoveFirst needed: a filled table is on its first row.
    EXPECT_EQ(Str(t.GetValue(0)), u"1");
    std::vector<std::u16string> walked;
    ASSERT_TRUE(t.MoveFirst());
    // The body runs before the first MoveNext because MoveFirst has already put the cursor on a
    // row; a plain while loop on MoveNext would skip "1" and "x".
    do {
        for (int i = 0; i < t.GetColCount(); ++i) walked.push_back(Str(t.GetValue(i)));
    } while (t.MoveNext());
    // The null cell and the empty text read the same.
    EXPECT_EQ(walked, (std::vector<std::u16string>{u"1", u"x", u"2", u"", u"3", u""}));

    // The cursor stays on the last row.
    EXPECT_FALSE(t.MoveNext());
    EXPECT_EQ(Str(t.GetValue(0)), u"3");
    // On the last row, which starts at index 6, column -1 would reach index 5 in the row before
    // and column 2 would reach index 8, past the array. Both must give null.
    EXPECT_EQ(t.GetValue(-1), nullptr);
    EXPECT_EQ(t.GetValue(2), nullptr);
    EXPECT_TRUE(t.MoveFirst());
    EXPECT_EQ(Str(t.GetValue(1)), u"x");
}

TEST(SQLiteTable, ColumnsWithoutRowsHaveNamesButNoCurrentRow) {
    const char* cells[] = {"id", "name"};
    CSQLiteTable t;
    // The names count as one row: (0 + 1) * 2 = 2 strings make a valid table that has columns but
    // nothing to move to.
    ASSERT_TRUE(t.Fill(0, 2, cells, 2));
    EXPECT_EQ(t.GetRowCount(), 0);
    EXPECT_EQ(t.GetColCount(), 2);
    EXPECT_EQ(Str(t.GetColName(1)), u"name");
    EXPECT_EQ(t.GetValue(0), nullptr);
    EXPECT_FALSE(t.MoveFirst());
    EXPECT_FALSE(t.MoveNext());
}

TEST(SQLiteTable, ZeroByZeroFillIsEmpty) {
    CSQLiteTable t;
    // A null array is accepted as long as the count is 0. The same null with a count of 2 is
    // refused further down.
    ASSERT_TRUE(t.Fill(0, 0, nullptr, 0));
    EXPECT_EQ(t.GetRowCount(), 0);
    EXPECT_EQ(t.GetColCount(), 0);
    EXPECT_FALSE(t.MoveFirst());
}

TEST(SQLiteTable, CellsConvertFromUtf8AndSizeByBytes) {
    // "é" is two bytes: its cell has three units, the text then two zeros.
    const char* cells[] = {"\xC3\xA9",
                           "Gr\xC3\xBC\xC3\x9F"
                           "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"};
    CSQLiteTable t;
    ASSERT_TRUE(t.Fill(1, 1, cells, 2));
    const char16_t* name = t.GetColName(0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name[0], u'\u00E9');
    EXPECT_EQ(name[1], u'\0');
    // Still inside the buffer: two bytes plus a terminator give three units, although the text
    // needs only one and its zero.
    EXPECT_EQ(name[2], u'\0');
    // The emoji takes four bytes in UTF-8 and two units in UTF-16. UTF-16 never needs more units
    // than UTF-8 needs bytes, so a buffer sized by bytes is large enough.
    EXPECT_EQ(Str(t.GetValue(0)), u"Grüße 日本 😀");
}

TEST(SQLiteTable, TextThatIsNotUtf8ReadsAsEmpty) {
    struct Case {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"truncated sequence", "ab\xC3"},
        {"bad lead byte",
         "\xFF"
         "abc"},
        {"stray continuation",
         "a\x80"
         "b"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"overlong form", "\xC0\xAF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* cells[] = {"col", c.bytes};
        CSQLiteTable t;
        // Bad text does not make Fill fail. It shows only on reading, as an empty string and not
        // as null, so one bad cell leaves the rest of the table usable.
        ASSERT_TRUE(t.Fill(1, 1, cells, 2));
        const char16_t* v = t.GetValue(0);
        ASSERT_NE(v, nullptr);
        // Empty, and the whole buffer stays zero (nothing half-converted is left behind it).
        const std::size_t n = std::char_traits<char>::length(c.bytes);
        // Reads one unit per byte and the terminator. For "ab\xC3" that is units 0 to 3, so an "a"
        // and "b" converted before the error was found would be caught.
        for (std::size_t i = 0; i <= n; ++i) EXPECT_EQ(v[i], u'\0') << "unit " << i;
    }
}

// Every text lives in the table's own blocks: a pointer handed out once stays the same pointer
// with the same text, whatever is read after it and in whichever order, until the table goes.
TEST(SQLiteTable, PointersStayValidAndUnmovedWhileTheTableLives) {
    const std::string longText(5000, 'L');
    const char* cells[] = {"n\xC3\xA9", "b", "\xF0\x9F\x98\x80x", nullptr, longText.c_str(),
                           "bad\xC3",   "",  "\xE6\x97\xA5",      "last"};
    const std::u16string want16[] = {u"né", u"b", u"😀x", u"", std::u16string(5000, u'L'), u"", u"", u"日", u"last"};
    CSQLiteTable t;
    // The nine texts and a "z" make the ten strings that four rows of two columns need.
    const char* more[] = {cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6], cells[7], cells[8], "z"};
    ASSERT_TRUE(t.Fill(4, 2, more, 10));
    std::vector<const char16_t*> seen16(10, nullptr);
    std::vector<const char*> seen8(10, nullptr);
    // Maps an index in the array to a getter call: cell 7 gives row 7 / 2 - 1 = 2 and column 1,
    // while cells 0 and 1 give row -1, the names. The result is const void* so that both character
    // types fit one lambda.
    auto at = [&](int cell, bool utf16) -> const void* {
        const int row = cell / 2 - 1, col = cell % 2;
        if (row < 0) return utf16 ? static_cast<const void*>(t.GetColName(col)) : t.GetColNameUtf8(col);
        // The cursor is wound back on each call, because the cells are asked for out of order and
        // MoveNext only goes forward.
        EXPECT_TRUE(t.MoveFirst());
        for (int r = 0; r < row; ++r) EXPECT_TRUE(t.MoveNext());
        return utf16 ? static_cast<const void*>(t.GetValue(col)) : t.GetValueUtf8(col);
    };
    // Out of order, the UTF-16 forms interleaved with the UTF-8 ones, each asked twice.
    for (int pass = 0; pass < 2; ++pass) {
        for (int cell : {7, 2, 9, 0, 4, 5, 1, 8, 3, 6}) {
            const auto* p16 = static_cast<const char16_t*>(at(cell, true));
            const auto* p8 = static_cast<const char*>(at(cell, false));
            // The first pass records the addresses, so its own comparisons below cannot fail; the
            // second pass does the real checking.
            if (pass == 0) {
                seen16[static_cast<std::size_t>(cell)] = p16;
                seen8[static_cast<std::size_t>(cell)] = p8;
            }
            EXPECT_EQ(p16, seen16[static_cast<std::size_t>(cell)]) << "cell " << cell;
            EXPECT_EQ(p8, seen8[static_cast<std::size_t>(cell)]) << "cell " << cell;
        }
    }
    for (int cell = 0; cell < 10; ++cell) {
        SCOPED_TRACE(cell);
        // Read through the recorded addresses after all the other reads, since an unmoved pointer
        // alone would not prove that its text is intact. Cell 9 is the added "z", which want16
        // does not hold.
        EXPECT_EQ(std::u16string(seen16[static_cast<std::size_t>(cell)]), cell < 9 ? want16[cell] : u"z");
        // Cell 3 is a null pointer, from which no std::string may be built, and cell 5 is not
        // UTF-8. Both read as "".
        const char* w8 = cell == 5 ? "" : cell == 3 ? "" : more[cell];
        EXPECT_EQ(std::string(seen8[static_cast<std::size_t>(cell)]), std::string(w8));
    }
}

TEST(SQLiteTable, RefusesCountsThatContradictTheStrings) {
    const char* cells[] = {"a", "b", "1", "2", "3", "4"};
    // One row of two columns needs 4 strings, so 3 and 5 both fail. Comparing counts is not
    // enough: -1 rows give (-1 + 1) * 2 = 0 and 5 rows without columns give 6 * 0 = 0, which match
    // the count of 0. With INT32_MAX rows, even rows + 1 no longer fits in 32 bits.
    struct Case {
        const char* name;
        std::int32_t rows, cols;
        const char* const* strings;
        std::int32_t count;
    } cases[] = {
        {"fewer strings than announced", 1, 2, cells, 3},
        {"more strings than announced", 1, 2, cells, 5},
        {"negative rows", -1, 2, cells, 0},
        {"negative cols", 1, -2, cells, 0},
        {"rows without columns", 5, 0, cells, 0},
        {"huge rows without columns", INT32_MAX, 0, nullptr, 0},
        {"product beyond 32 bits", INT32_MAX, INT32_MAX, cells, 6},
        {"no array for a count", 0, 2, nullptr, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSQLiteTable t;
        EXPECT_FALSE(t.Fill(c.rows, c.cols, c.strings, c.count));
        // A refused table must look as if Fill had never been called.
        EXPECT_EQ(t.GetRowCount(), 0);
        EXPECT_EQ(t.GetColCount(), 0);
        EXPECT_EQ(t.GetColName(0), nullptr);
        EXPECT_FALSE(t.MoveFirst());
    }
}

TEST(SQLiteTable, FillsOnlyOnce) {
    const char* first[] = {"a", "1"};
    const char* second[] = {"b", "c", "2", "3"};
    CSQLiteTable t;
    ASSERT_TRUE(t.Fill(1, 1, first, 2));
    // These four strings fit one row of two columns, so only the earlier Fill can be the reason
    // for the refusal. The first contents must survive it.
    EXPECT_FALSE(t.Fill(1, 2, second, 4));
    EXPECT_EQ(t.GetColCount(), 1);
    EXPECT_EQ(Str(t.GetColName(0)), u"a");
    EXPECT_EQ(Str(t.GetValue(0)), u"1");
}

// Counts destructions so the handle's ownership can be watched.
class CCountedTable : public CSQLiteTable {
public:
    // The counter is borrowed, so it has to outlive the table; the test below declares it outside
    // the block that holds the handles.
    explicit CCountedTable(int* piDestroyed) : m_piDestroyed(piDestroyed) {}
    ~CCountedTable() override { ++*m_piDestroyed; }

private:
    int* m_piDestroyed;
};

// A copy would leave two handles that both destroy the same table, so ownership can only be moved.
static_assert(!std::is_copy_constructible_v<CSQLiteTablePtr>);
static_assert(!std::is_copy_assignable_v<CSQLiteTablePtr>);
static_assert(std::is_nothrow_move_constructible_v<CSQLiteTablePtr>);

TEST(SQLiteTablePtr, OneOwnerDestroysTheTableOnce) {
    int iDestroyed = 0;
    {
        CSQLiteTablePtr empty;
        EXPECT_FALSE(empty);
        EXPECT_TRUE(empty == nullptr);

        CSQLiteTablePtr p(std::make_unique<CCountedTable>(&iDestroyed));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->GetRowCount(), 0);
        CSQLiteTable* raw = p.Get();

        CSQLiteTablePtr q(std::move(p));
        // The moved-from handle must be null, or both p and q would destroy the table at the end
        // of the block.
        EXPECT_TRUE(p == nullptr);
        EXPECT_EQ(q.Get(), raw);
        EXPECT_EQ(&*q, raw);
        EXPECT_EQ(iDestroyed, 0);

        // Taking a new table destroys the one held before, through the virtual destructor.
        q = CSQLiteTablePtr(std::make_unique<CCountedTable>(&iDestroyed));
        // Exactly 1: the old table is gone, while the temporary handle gave its table away and
        // destroys nothing when it ends.
        EXPECT_EQ(iDestroyed, 1);
    }
    // Two tables were made and two destroyed. At the end of the block only q still owns one.
    EXPECT_EQ(iDestroyed, 2);
}

}  // namespace

namespace {

// Gives a null pointer a text of its own, so a mismatch between null and "" shows as a failure and
// does not crash the comparison.
std::string Str8(const char* p) { return p ? std::string(p) : std::string("<null>"); }

TEST(SQLiteTableUtf8, BothFormsGiveTheSameTextsAndNullIsToldApart) {
    const char* cells[] = {"名前",
                           "v",
                           "Grüße",
                           nullptr,
                           "😀",
                           "",
                           "\xFF"
                           "bad",
                           "x"};
    CSQLiteTable t;
    ASSERT_TRUE(t.Fill(3, 2, cells, 8));
    EXPECT_EQ(Str8(t.GetColNameUtf8(0)), "名前");
    EXPECT_EQ(Str(t.GetColName(0)), u"名前");
    EXPECT_EQ(t.GetColNameUtf8(2), nullptr);
    EXPECT_EQ(t.GetColNameUtf8(-1), nullptr);
    struct Expect {
        std::string utf8[2];
        std::u16string utf16[2];
        // A null cell, an empty text and a text that is not UTF-8 all read as "" in both forms;
        // IsNull is true for the first alone.
        bool bNull[2];
    } rows[] = {
        {{"Grüße", ""}, {u"Grüße", u""}, {false, true}},
        {{"😀", ""}, {u"😀", u""}, {false, false}},
        {{"", "x"}, {u"", u"x"}, {false, false}},  // not UTF-8: empty in both forms
    };
    ASSERT_TRUE(t.MoveFirst());
    for (const auto& r : rows) {
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(Str8(t.GetValueUtf8(c)), r.utf8[c]);
            EXPECT_EQ(Str(t.GetValue(c)), r.utf16[c]);
            EXPECT_EQ(t.IsNull(c), r.bNull[c]);
        }
        EXPECT_EQ(t.GetValueUtf8(2), nullptr);
        // A column out of range is not reported as a null cell, so a false from IsNull does not
        // promise that there is a text; GetValueUtf8 gives nullptr here.
        EXPECT_FALSE(t.IsNull(2));
        // The result is ignored because the third call, made on the last row, returns false and
        // leaves the cursor there.
        t.MoveNext();
    }
    CSQLiteTable empty;
    EXPECT_EQ(empty.GetValueUtf8(0), nullptr);
    EXPECT_FALSE(empty.IsNull(0));
}

TEST(SQLiteTableUtf8, PointersStayPutWhileTheTableLives) {
    const char* cells[] = {"a", "één", "twee"};
    CSQLiteTable t;
    ASSERT_TRUE(t.Fill(2, 1, cells, 3));
    const char16_t* first16 = t.GetValue(0);
    const char* first8 = t.GetValueUtf8(0);
    const char16_t* name16 = t.GetColName(0);
    // Leaves the row and reads another before coming back, so the pointers taken above are tested
    // against a later conversion and not just against a repeated call.
    ASSERT_TRUE(t.MoveNext());
    EXPECT_EQ(Str(t.GetValue(0)), u"twee");
    ASSERT_TRUE(t.MoveFirst());
    // Asked again, the same texts at the same places: made once, then kept.
    EXPECT_EQ(t.GetValue(0), first16);
    EXPECT_EQ(t.GetValueUtf8(0), first8);
    EXPECT_EQ(t.GetColName(0), name16);
    EXPECT_EQ(Str(first16), u"één");
    EXPECT_EQ(Str8(first8), "één");
}

}  // namespace
