#include "sqlite_table.h"

#include <cstring>
#include <utility>

#include "utf_convert.h"

namespace {

// Sizes the cell once (n + 1 zeroed units for n bytes) and converts straight into it: one
// allocation per cell and no intermediate copy. A null value is the single unit zero.
void SetCell(CSQLiteTable::CellText& cell, const char* str) {
    if (!str) {
        cell.assign(1, u'\0');
        return;
    }
    const std::size_t n = std::strlen(str);
    cell.assign(n + 1, u'\0');
    utfconv::Utf8ToUtf16Into(str, n, cell.data());
}

}  // namespace

CSQLiteTable::CSQLiteTable() : m_iRows(0), m_iCols(0), m_iCurRow(-1) {}

CSQLiteTable::~CSQLiteTable() {
    // Rows (every cell, then every row) before the column names.
    m_aRows.clear();
    m_aColNames.clear();
}

const char16_t* CSQLiteTable::GetColName(std::int32_t iCol) const {
    if (iCol < 0 || iCol >= m_iCols || static_cast<std::size_t>(iCol) >= m_aColNames.size()) return nullptr;
    return m_aColNames[static_cast<std::size_t>(iCol)].data();
}

bool CSQLiteTable::MoveFirst() {
    if (m_aRows.empty()) return false;
    m_iCurRow = 0;
    return true;
}

bool CSQLiteTable::MoveNext() {
    if (static_cast<std::int64_t>(m_iCurRow) + 1 >= static_cast<std::int64_t>(m_aRows.size())) return false;
    ++m_iCurRow;
    return true;
}

const char16_t* CSQLiteTable::GetValue(std::int32_t iCol) const {
    if (iCol < 0 || iCol >= m_iCols || m_iCurRow < 0) return nullptr;
    const auto& row = m_aRows[static_cast<std::size_t>(m_iCurRow)];
    if (static_cast<std::size_t>(iCol) >= row.size()) return nullptr;
    return row[static_cast<std::size_t>(iCol)].data();
}

bool CSQLiteTable::Fill(std::int32_t iRows, std::int32_t iCols, const char* const* aStrings,
                        std::int32_t iCount) {
    if (m_iRows != 0 || m_iCols != 0 || !m_aColNames.empty() || !m_aRows.empty()) return false;
    // SQLite reports rows only for statements with columns; rows without columns would let a
    // peer make us build millions of empty rows out of nothing.
    if (iRows < 0 || iCols < 0 || (iRows > 0 && iCols == 0)) return false;
    // Exactly the count the server sends: fewer would make us read past the array, more means
    // the reply does not describe the table it claims to.
    const std::int64_t iNeeded = (static_cast<std::int64_t>(iRows) + 1) * iCols;
    if (iNeeded != iCount || (iCount > 0 && !aStrings)) return false;

    // Built aside and moved in, so an allocation failure leaves the table empty.
    std::vector<CellText> aNames;
    aNames.reserve(static_cast<std::size_t>(iCols));
    const char* const* pNext = aStrings;
    for (std::int32_t c = 0; c < iCols; ++c) {
        aNames.emplace_back();
        SetCell(aNames.back(), *pNext++);
    }
    std::vector<std::vector<CellText>> aRows(static_cast<std::size_t>(iRows));
    for (auto& row : aRows) {
        row.reserve(static_cast<std::size_t>(iCols));
        for (std::int32_t c = 0; c < iCols; ++c) {
            row.emplace_back();
            SetCell(row.back(), *pNext++);
        }
    }

    m_aColNames = std::move(aNames);
    m_aRows = std::move(aRows);
    m_iRows = iRows;
    m_iCols = iCols;
    m_iCurRow = iRows > 0 ? 0 : -1;
    return true;
}
