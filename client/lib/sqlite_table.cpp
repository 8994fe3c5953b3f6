#include "sqlite_table.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "utf_convert.h"

CSQLiteTable::CSQLiteTable() : m_iRows(0), m_iCols(0), m_iCurRow(-1) {}

CSQLiteTable::~CSQLiteTable() = default;

std::int64_t CSQLiteTable::CellIndex(std::int64_t iRow, std::int32_t iCol) const {
    if (iCol < 0 || iCol >= m_iCols || iRow < -1 || iRow >= m_iRows) return -1;
    const std::int64_t i = (iRow + 1) * m_iCols + iCol;
    return i < static_cast<std::int64_t>(m_aCells.size()) ? i : -1;
}

const char16_t* CSQLiteTable::Utf16Of(std::int64_t iCell) const {
    if (iCell < 0) return nullptr;
    // Zero-filled, so that a cell's form is terminated (and one of invalid UTF-8 stays empty).
    if (!m_pUtf16) m_pUtf16.reset(new char16_t[m_iTextBytes]());
    const Cell& cell = m_aCells[static_cast<std::size_t>(iCell)];
    char16_t* p = m_pUtf16.get() + cell.offset;
    if (!cell.bUtf16) {
        const char* str = m_pText.get() + cell.offset;
        utfconv::Utf8ToUtf16Into(str, std::strlen(str), p);
        cell.bUtf16 = true;
    }
    return p;
}

const char16_t* CSQLiteTable::GetColName(std::int32_t iCol) const { return Utf16Of(CellIndex(-1, iCol)); }

const char* CSQLiteTable::Utf8Of(std::int64_t iCell) const {
    if (iCell < 0) return nullptr;
    const Cell& cell = m_aCells[static_cast<std::size_t>(iCell)];
    return cell.bInvalid ? "" : m_pText.get() + cell.offset;
}

const char* CSQLiteTable::GetColNameUtf8(std::int32_t iCol) const { return Utf8Of(CellIndex(-1, iCol)); }

bool CSQLiteTable::MoveFirst() {
    if (m_iRows <= 0) return false;
    m_iCurRow = 0;
    return true;
}

bool CSQLiteTable::MoveNext() {
    if (static_cast<std::int64_t>(m_iCurRow) + 1 >= m_iRows) return false;
    ++m_iCurRow;
    return true;
}

const char16_t* CSQLiteTable::GetValue(std::int32_t iCol) const {
    return m_iCurRow < 0 ? nullptr : Utf16Of(CellIndex(m_iCurRow, iCol));
}

const char* CSQLiteTable::GetValueUtf8(std::int32_t iCol) const {
    return m_iCurRow < 0 ? nullptr : Utf8Of(CellIndex(m_iCurRow, iCol));
}

bool CSQLiteTable::IsNull(std::int32_t iCol) const {
    const std::int64_t i = m_iCurRow < 0 ? -1 : CellIndex(m_iCurRow, iCol);
    return i >= 0 && m_aCells[static_cast<std::size_t>(i)].bNull;
}

bool CSQLiteTable::Fill(std::int32_t iRows, std::int32_t iCols, const char* const* aStrings, std::int32_t iCount) {
    if (m_iRows != 0 || m_iCols != 0 || !m_aCells.empty()) return false;
    // SQLite reports rows only for statements with columns; rows without columns would let a
    // peer make us build millions of empty rows out of nothing.
    if (iRows < 0 || iCols < 0 || (iRows > 0 && iCols == 0)) return false;
    // Exactly the count the server sends: fewer would make us read past the array, more means
    // the reply does not describe the table it claims to.
    const std::int64_t iNeeded = (static_cast<std::int64_t>(iRows) + 1) * iCols;
    if (iNeeded != iCount || (iCount > 0 && !aStrings)) return false;

    // Built aside and moved in, so an allocation failure leaves the table empty. One block for
    // all the texts: the lengths first (kept in the offsets until the block exists), then one
    // allocation and the copies.
    const auto n = static_cast<std::size_t>(iCount);
    std::vector<Cell> aCells(n);
    std::size_t iTotal = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char* str = aStrings[i];
        const std::size_t len = str ? std::strlen(str) : 0;
        // A frame carries at most 1 MiB, so no honest length comes near the offset's range.
        if (len >= UINT32_MAX || iTotal + len + 1 > UINT32_MAX) throw std::bad_alloc();
        // Kept as it came (its UTF-16 form is then all zero, sized as for any text), but read
        // as the empty text in UTF-8 too.
        aCells[i].bInvalid = str && !utfconv::IsValidUtf8(str, len);
        aCells[i].bNull = str == nullptr;
        aCells[i].offset = static_cast<std::uint32_t>(len);
        iTotal += len + 1;
    }
    std::unique_ptr<char[]> pText(new char[iTotal]);  // every byte written below
    std::size_t iAt = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = aCells[i].offset;
        if (len) std::memcpy(pText.get() + iAt, aStrings[i], len);
        pText[iAt + len] = '\0';
        aCells[i].offset = static_cast<std::uint32_t>(iAt);
        iAt += len + 1;
    }

    m_pText = std::move(pText);
    m_iTextBytes = iTotal;
    m_aCells = std::move(aCells);
    m_pUtf16.reset();
    m_iRows = iRows;
    m_iCols = iCols;
    m_iCurRow = iRows > 0 ? 0 : -1;
    return true;
}
