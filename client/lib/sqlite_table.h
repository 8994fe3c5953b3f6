// The result of one remote get-table call, held on the client.
//
// A CSQLiteTable holds the column names (the header row of SQLite's get-table result), the data
// rows in the server's order and a cursor on the current row. CSQLiteConnection::GetTable creates
// it, fills it once from the reply and hands it over inside a CSQLiteTablePtr, the table's only
// owner. Once filled, nothing in the table refers to the connection or to any message buffer.
//
// Texts: every cell (and every column name) can be read as UTF-8 (GetColNameUtf8, GetValueUtf8:
// the bytes as they came, with no conversion) or as UTF-16 (GetColName, GetValue: converted the
// first time a cell is asked for, then kept). Both are zero-terminated texts owned by the table.
// An SQL NULL value reads as the empty text, the same as an empty string value; IsNull tells them
// apart (the server sends NULL distinctly). A value that was not valid UTF-8 reads as the empty
// text in both forms. Pointers returned by the four getters stay valid while the table lives and
// change with nothing but its destruction.
//
// Values: SQLite's get-table gives every value as text, so the table does not know the types of
// its values (the integer 1 and the text '1' read the same).
//
// Failures are plain values: an index out of range, or a value with no current row, gives null
// (IsNull false). A table from a failed call is simply empty: 0 rows, 0 columns, no names, no
// current row.
//
// Thread use: a table has no lock; one thread at a time (the UTF-16 getters fill a cache, so even
// reading is not to be shared between threads without a lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CSQLiteTable {
public:
    // Empty: 0 rows, 0 columns, no current row.
    CSQLiteTable();
    virtual ~CSQLiteTable();
    CSQLiteTable(const CSQLiteTable&) = delete;
    CSQLiteTable& operator=(const CSQLiteTable&) = delete;

    // The row and column counts as the server reported them (0 and 0 when empty).
    std::int32_t GetRowCount() const { return m_iRows; }
    std::int32_t GetColCount() const { return m_iCols; }

    // The name of column iCol when 0 <= iCol < GetColCount(), else null.
    const char16_t* GetColName(std::int32_t iCol) const;
    const char* GetColNameUtf8(std::int32_t iCol) const;

    // Puts the cursor on the first row and returns true; false (cursor unchanged) with no rows.
    bool MoveFirst();
    // Moves to the next row and returns true; false on the last row, where the cursor then stays.
    bool MoveNext();
    // The value of column iCol in the current row when 0 <= iCol < GetColCount() and there is a
    // current row, else null. A filled table with rows starts on its first row.
    const char16_t* GetValue(std::int32_t iCol) const;
    const char* GetValueUtf8(std::int32_t iCol) const;
    // Whether the value of column iCol in the current row is SQL NULL (false out of range).
    bool IsNull(std::int32_t iCol) const;

    // Fills an empty table from a get-table reply: iRows and iCols as reported, then the
    // (iRows + 1) x iCols strings (UTF-8, null entries for SQL NULL), column names first, then row
    // after row. Returns false and leaves the table empty when the reply cannot be honest: a
    // negative count, rows without columns, iCount other than (iRows + 1) x iCols, or a table that
    // was already filled. Nothing beyond aStrings[iCount - 1] is read. Throws std::bad_alloc only.
    // GetTable calls this; it is public so that a table can be built from any such array.
    bool Fill(std::int32_t iRows, std::int32_t iCols, const char* const* aStrings, std::int32_t iCount);

private:
    // One cell of the text block: where its zero-terminated UTF-8 text starts, whether it came as
    // SQL NULL (then its text is empty), and whether it was not valid UTF-8 (then it reads empty).
    struct Cell {
        std::uint32_t offset = 0;
        bool bNull = false;
        bool bInvalid = false;
        mutable bool bUtf16 = false;  // its UTF-16 form has been made
    };
    // Cell index of column iCol in the header (iRow -1) or in row iRow; -1 when out of range.
    std::int64_t CellIndex(std::int64_t iRow, std::int32_t iCol) const;
    const char16_t* Utf16Of(std::int64_t iCell) const;
    const char* Utf8Of(std::int64_t iCell) const;

    std::int32_t m_iRows;
    std::int32_t m_iCols;
    // Every cell's UTF-8 text with its terminator, names then rows: one block of m_iTextBytes.
    std::unique_ptr<char[]> m_pText;
    std::size_t m_iTextBytes = 0;
    std::vector<Cell> m_aCells;  // (rows + 1) x cols, in the same order
    // The UTF-16 forms, one block as long in units as m_pText is in bytes, allocated when the
    // first is asked for: a text has no more UTF-16 units than UTF-8 bytes, so each cell's form
    // goes at its own offset, is made when first asked for and never moves.
    mutable std::unique_ptr<char16_t[]> m_pUtf16;
    std::int32_t m_iCurRow;  // index of the current row, -1 when there is no current row
};

// The one owner of a CSQLiteTable (or of nothing). Move-only: a table never has two owners.
// Destroying the handle destroys its table. Test it like a pointer (if (p), p == nullptr) and
// reach the table's operations through -> or *; both require a table (never use them on null).
// A handle from CSQLiteConnection::GetTable always holds a table.
class CSQLiteTablePtr {
public:
    CSQLiteTablePtr() noexcept = default;
    explicit CSQLiteTablePtr(std::unique_ptr<CSQLiteTable> pTable) noexcept : m_pTable(std::move(pTable)) {}
    virtual ~CSQLiteTablePtr() = default;

    CSQLiteTablePtr(CSQLiteTablePtr&& other) noexcept = default;
    CSQLiteTablePtr& operator=(CSQLiteTablePtr&& other) noexcept = default;
    CSQLiteTablePtr(const CSQLiteTablePtr&) = delete;
    CSQLiteTablePtr& operator=(const CSQLiteTablePtr&) = delete;

    CSQLiteTable* operator->() const noexcept { return m_pTable.get(); }
    CSQLiteTable& operator*() const noexcept { return *m_pTable; }
    CSQLiteTable* Get() const noexcept { return m_pTable.get(); }
    explicit operator bool() const noexcept { return m_pTable != nullptr; }
    friend bool operator==(const CSQLiteTablePtr& p, std::nullptr_t) noexcept { return !p.m_pTable; }

private:
    std::unique_ptr<CSQLiteTable> m_pTable;
};
