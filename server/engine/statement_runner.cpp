/*
 * Runs a request's SQL one statement at a time and keeps the prepared form of a text that turns
 * out to be a single statement. RunStatements first asks the cache for the whole text; on a hit it
 * steps and resets that statement, on a miss it prepares and steps a new one, then resets it for
 * Keep or finalizes it. The cache owns a statement from Keep on, so a found one is only borrowed
 * and the runner must not finalize it. The text scan at the end uses neither cache nor handle.
 */
#include "statement_runner.h"

#include "ascii_case.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// sqlite3_exec's own test of the blanks it skips between statements.
bool IsSqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

}  // namespace

CStatementCache::~CStatementCache() { Clear(); }

sqlite3_stmt* CStatementCache::Find(std::string_view strSql) {
    // Newest first: a client that repeats itself repeats its latest texts.
    for (std::size_t i = m_aEntries.size(); i-- > 0;) {
        Entry& e = m_aEntries[i];
        if (e.strSql.size() != strSql.size() || std::memcmp(e.strSql.data(), strSql.data(), strSql.size()) != 0) continue;
        // Moves the hit to the back, the newest place: with A B C D and a hit on B, the order
        // becomes A C D B.
        if (i + 1 != m_aEntries.size())
            std::rotate(m_aEntries.begin() + static_cast<std::ptrdiff_t>(i),
                        m_aEntries.begin() + static_cast<std::ptrdiff_t>(i) + 1, m_aEntries.end());
        return m_aEntries.back().pStmt;
    }
    return nullptr;
}

void CStatementCache::Keep(std::string_view strSql, sqlite3_stmt* pStmt) {
    if (!pStmt) return;
    const std::int64_t iBytes = sqlite3_stmt_status(pStmt, SQLITE_STMTSTATUS_MEMUSED, 0);
    if (strSql.size() > kMaxTextBytes || iBytes > kMaxStatementBytes) {
        sqlite3_finalize(pStmt);
        return;
    }
    try {
        // Room is made before the insert: with 500 KiB kept and 30 KiB new, the sum passes 512
        // KiB, so the oldest go until it fits. One entry is far below the total, so an empty cache
        // has room.
        while (m_aEntries.size() >= kMaxStatements || (!m_aEntries.empty() && m_iBytes + iBytes > kMaxTotalBytes))
            DropOldest();
        m_aEntries.push_back(Entry{std::string(strSql), pStmt, iBytes});
    } catch (const std::bad_alloc&) {
        sqlite3_finalize(pStmt);  // not kept; the request itself was served
        return;
    }
    // Added only once the entry is in, so a failed push_back leaves the total matching the
    // entries.
    m_iBytes += iBytes;
}

void CStatementCache::DropOldest() {
    sqlite3_finalize(m_aEntries.front().pStmt);
    m_iBytes -= m_aEntries.front().iBytes;
    m_aEntries.erase(m_aEntries.begin());
}

void CStatementCache::Clear() {
    for (Entry& e : m_aEntries) sqlite3_finalize(e.pStmt);
    m_aEntries.clear();
    m_iBytes = 0;
}

RunResult RunStatements(sqlite3* db, CStatementCache* pCache, const char* strSql, std::size_t iLength, RowHandler fnRow,
                        void* pArg) {
    const std::string_view whole(strSql, iLength);
    const char* p = strSql;
    int rc = SQLITE_OK;
    bool bAborted = false;
    while (rc == SQLITE_OK && *p) {
        // Only the text as a whole is ever kept, so only its first statement can be found.
        const bool bWhole = pCache && p == strSql;
        sqlite3_stmt* pStmt = bWhole ? pCache->Find(whole) : nullptr;
        const bool bCached = pStmt != nullptr;
        const char* pTail = strSql + iLength;
        if (!pStmt) {
            const unsigned int iFlags = bWhole && iLength <= CStatementCache::kMaxTextBytes ? SQLITE_PREPARE_PERSISTENT : 0;
            rc = sqlite3_prepare_v3(db, p, -1, iFlags, &pStmt, &pTail);
            if (rc != SQLITE_OK) break;
            if (!pStmt) {  // a comment or blanks
                p = pTail;
                continue;
            }
        }
        for (;;) {
            rc = sqlite3_step(pStmt);
            if (rc != SQLITE_ROW) break;
            // Without a handler the rows are still stepped through, so the statement runs to its
            // end.
            if (!fnRow) continue;
            const int nCol = sqlite3_column_count(pStmt);
            if (fnRow(pArg, pStmt, nCol) != 0) {
                bAborted = true;
                break;
            }
        }
        // The statement's own result code and message (a reset gives them as a finalize does).
        const bool bKeep = bWhole && !bCached;
        // Skipping blanks lets "SELECT 1; " count as one statement, while "SELECT 1; SELECT 2"
        // stops at the second S and is not kept.
        const char* pNext = pTail;
        while (IsSqlSpace(*pNext)) ++pNext;
        if (bCached) {
            // A completed run left SQLITE_DONE in rc; the reset returns SQLITE_OK for it, which
            // the outer loop needs to go on.
            const int rcReset = sqlite3_reset(pStmt);
            if (!bAborted) rc = rcReset;
        } else if (bKeep && *pNext == 0) {
            const int rcReset = sqlite3_reset(pStmt);
            if (!bAborted) rc = rcReset;
            pCache->Keep(whole, pStmt);
        } else {
            const int rcFinal = sqlite3_finalize(pStmt);
            if (!bAborted) rc = rcFinal;
        }
        if (bAborted) {
            rc = SQLITE_ABORT;
            break;
        }
        p = bCached ? strSql + iLength : pNext;
    }
    RunResult r;
    r.rc = rc;
    if (rc != SQLITE_OK) r.strMessage = bAborted ? sqlite3_errstr(SQLITE_ABORT) : sqlite3_errmsg(db);
    return r;
}

bool MentionsEmptyResultCallbacks(const char* strSql, std::size_t iLength) {
    static constexpr char kName[] = "empty_result_callbacks";
    constexpr std::size_t n = sizeof kName - 1;
    if (iLength < n) return false;
    // A plain substring search, so the name inside a string literal or a comment counts too.
    for (std::size_t i = 0; i + n <= iLength; ++i) {
        if (AsciiLower(strSql[i]) != 'e') continue;
        std::size_t k = 1;
        while (k < n && AsciiLower(strSql[i + k]) == kName[k]) ++k;
        if (k == n) return true;
    }
    return false;
}
