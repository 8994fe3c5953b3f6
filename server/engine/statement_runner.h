// Running a request's SQL text on a connection's handle: each statement in turn, as sqlite3_exec
// runs them, with the prepared form of a one-statement text kept for the next request that sends
// the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A small cache of prepared statements of one handle, keyed by the exact SQL text.
//
// Only texts that are one statement are kept, prepared with SQLITE_PREPARE_PERSISTENT; a kept
// statement is always reset (it holds no lock and no read transaction between requests). SQLite
// re-prepares a kept statement by itself when the schema changed under it, so a request gives what
// it would give freshly prepared; the authorizer and the limits, which are set once when the
// handle is opened and never change, applied when it was prepared. Bounded in count and in the
// memory SQLite reports for the kept statements; the least recently used go first.
//
// Clear must run before its handle is closed (a handle with live statements does not close);
// the owner also clears it when the rights of the connection change.
class CStatementCache {
public:
    static constexpr std::size_t kMaxStatements = 16;
    static constexpr std::size_t kMaxTextBytes = 4096;  // longer texts are never kept
    static constexpr std::int64_t kMaxStatementBytes = 64 * 1024;
    static constexpr std::int64_t kMaxTotalBytes = 512 * 1024;

    CStatementCache() = default;
    ~CStatementCache();  // finalizes what is still kept: its handle must still be open
    CStatementCache(const CStatementCache&) = delete;
    CStatementCache& operator=(const CStatementCache&) = delete;

    // The kept statement for exactly this text, now the most recently used; null when none.
    sqlite3_stmt* Find(std::string_view strSql);
    // Keeps a reset statement prepared from exactly this text, or finalizes it when it cannot be
    // kept (too large, or no memory for the entry). The statement is the cache's either way.
    void Keep(std::string_view strSql, sqlite3_stmt* pStmt);
    // Finalizes every kept statement.
    void Clear();

    std::size_t Count() const { return m_aEntries.size(); }
    std::int64_t Bytes() const { return m_iBytes; }

private:
    struct Entry {
        std::string strSql;
        sqlite3_stmt* pStmt = nullptr;
        std::int64_t iBytes = 0;
    };
    void DropOldest();
    std::vector<Entry> m_aEntries;  // least recently used first
    std::int64_t m_iBytes = 0;
};

// Called for each result row of a statement with its column count; non-zero stops the run as a
// non-zero return of sqlite3_exec's callback does (the run then gives SQLITE_ABORT).
using RowHandler = int (*)(void* pArg, sqlite3_stmt* pStmt, int nCol);

// The outcome of RunStatements: SQLite's result code and, when it is not SQLITE_OK, the message
// sqlite3_exec would give (valid until the handle's next call).
struct RunResult {
    int rc = 0;
    const char* strMessage = nullptr;
};

// Runs every statement of strSql (zero-terminated, iLength bytes) in order, exactly as
// sqlite3_exec(db, strSql, callback, ...) does when empty-result callbacks are off: the rows of
// every statement go to fnRow (when given; a row's values read as text as sqlite3_exec reads them),
// the run stops at the first failure with its result code and message, and a stop by fnRow gives
// SQLITE_ABORT with "query aborted". A one-statement text is taken from and given back to pCache
// (when given) instead of being prepared and finalized.
RunResult RunStatements(sqlite3* db, CStatementCache* pCache, const char* strSql, std::size_t iLength, RowHandler fnRow,
                        void* pArg);

// Whether the text mentions the pragma that turns on SQLite's callbacks for empty results (ASCII
// letters in any case), the one setting under which sqlite3_exec calls back without a row.
bool MentionsEmptyResultCallbacks(const char* strSql, std::size_t iLength);
