// The result of one remote get-table call, held on the client as UTF-16 texts.
//
// A CSQLiteTable holds the column names (the header row of SQLite's get-table result), the data
// rows in the server's order and a cursor on the current row. CSQLiteConnection::GetTable creates
// it, fills it once from the reply and hands it over inside a CSQLiteTablePtr, the table's only
// owner. Once filled, nothing in the table refers to the connection or to any message buffer.
//
// Texts: every cell (and every column name) is one zero-terminated UTF-16 text owned by the table.
// An SQL NULL value reads as the empty text, the same as an empty string value; a value that was
// not valid UTF-8 also reads as the empty text. Pointers returned by GetColName and GetValue stay
// valid while the table lives and change with nothing but its destruction.
//
// Failures are plain values: an index out of range, or GetValue with no current row, gives null.
// A table from a failed call is simply empty: 0 rows, 0 columns, no names, no current row.
//
// Thread use: a table has no lock; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CSQLiteTable {
public:
    // One cell: a zero-terminated UTF-16 text, zero-filled behind its terminator.
    using CellText = std::vector<char16_t>;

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

    // Puts the cursor on the first row and returns true; false (cursor unchanged) with no rows.
    bool MoveFirst();
    // Moves to the next row and returns true; false on the last row, where the cursor then stays.
    bool MoveNext();
    // The value of column iCol in the current row when 0 <= iCol < GetColCount() and there is a
    // current row, else null. A filled table with rows starts on its first row.
    const char16_t* GetValue(std::int32_t iCol) const;

    // Fills an empty table from a get-table reply: iRows and iCols as reported, then the
    // (iRows + 1) x iCols strings (UTF-8, null entries for SQL NULL), column names first, then row
    // after row. Returns false and leaves the table empty when the reply cannot be honest: a
    // negative count, rows without columns, iCount other than (iRows + 1) x iCols, or a table that
    // was already filled. Nothing beyond aStrings[iCount - 1] is read. Throws std::bad_alloc only.
    // GetTable calls this; it is public so that a table can be built from any such array.
    bool Fill(std::int32_t iRows, std::int32_t iCols, const char* const* aStrings, std::int32_t iCount);

private:
    std::int32_t m_iRows;
    std::int32_t m_iCols;
    std::vector<CellText> m_aColNames;
    std::vector<std::vector<CellText>> m_aRows;
    std::int32_t m_iCurRow;  // index into m_aRows, -1 when there is no current row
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
