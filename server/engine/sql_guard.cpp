#include "sql_guard.h"

#include <sqlite3.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socketstream.h"
#include "sqlite_handle.h"

namespace {

// How many virtual-machine steps a statement runs between looks at its watch: often enough that
// a killed connection's runaway query ends at once, rarely enough to cost nothing measurable.
constexpr int kStepsBetweenChecks = 1000;
// How often a running statement looks whether its peer is still there (one non-blocking peek).
constexpr std::int64_t kLookEveryNs = 50'000'000;
// A wait for a lock sleeps at most this long between looks at its watch.
constexpr std::int64_t kBusySliceNs = 10'000'000;

bool Is(const char* a, const char* b) { return a && ::strcasecmp(a, b) == 0; }

int Progress(void* pWatch) { return static_cast<StatementWatch*>(pWatch)->MustStop() ? 1 : 0; }

int Busy(void* pArg, int iPrior) {
    auto& w = *static_cast<StatementWatch*>(pArg);
    const std::int64_t iNow = SteadyNowNs();
    if (iPrior == 0) w.iBusySinceNs = iNow;
    if (w.MustStop()) return 0;
    const std::int64_t iLeft = std::int64_t{w.iBusyTimeoutMs} * 1'000'000 - (iNow - w.iBusySinceNs);
    if (iLeft <= 0) return 0;
    // Short sleeps first, as a lock is often free again at once; never longer than a slice, so a
    // kill or a gone peer ends the wait within one.
    std::int64_t iSleep = iPrior < 5 ? std::int64_t{1'000'000} << iPrior : kBusySliceNs;
    if (iSleep > kBusySliceNs) iSleep = kBusySliceNs;
    if (iSleep > iLeft) iSleep = iLeft;
    std::this_thread::sleep_for(std::chrono::nanoseconds(iSleep));
    return 1;
}

// --- printf and format with bounded work ---------------------------------------------------------
//
// This SQLite's printf fills a %c's precision one character at a time, even past the length
// limit (where every further character is thrown away): one term can keep a core busy for
// seconds inside a single step that no kill or interrupt reaches. The two functions are
// replaced on every handle by a shim that refuses a format whose widths and precisions add up
// to more than the length limit (no result could hold them anyway) and hands every other call
// to SQLite's own function, on a private in-memory handle, so the results are SQLite's.

constexpr int kMaxFunctionArgs = 127;

struct FormatShim {
    const char* strName;                     // "printf" or "format"
    SqliteHandle pPrivate;                   // closed once the destructor has finalized the statements
    std::vector<sqlite3_stmt*> aStatements;  // by argument count, prepared when first needed

    explicit FormatShim(const char* strFunction) : strName(strFunction), aStatements(kMaxFunctionArgs + 1, nullptr) {}
    ~FormatShim() {
        for (sqlite3_stmt* p : aStatements) sqlite3_finalize(p);
    }
    FormatShim(const FormatShim&) = delete;
    FormatShim& operator=(const FormatShim&) = delete;

    sqlite3_stmt* Statement(int nArg, int iLength) {
        if (nArg < 1 || nArg > kMaxFunctionArgs) return nullptr;
        if (!pPrivate) {
            sqlite3* pOpened = nullptr;
            const int rc = sqlite3_open_v2(":memory:", &pOpened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            pPrivate.reset(pOpened);
            if (rc != SQLITE_OK) {
                pPrivate.reset();
                return nullptr;
            }
        }
        sqlite3_limit(pPrivate.get(), SQLITE_LIMIT_LENGTH, iLength);
        sqlite3_stmt*& p = aStatements[static_cast<size_t>(nArg)];
        if (!p) {
            std::string sql = std::string("SELECT ") + strName + "(?1";
            for (int i = 2; i <= nArg; ++i) sql += ",?" + std::to_string(i);
            sql += ")";
            if (sqlite3_prepare_v2(pPrivate.get(), sql.c_str(), -1, &p, nullptr) != SQLITE_OK) {
                sqlite3_finalize(p);
                p = nullptr;
            }
        }
        return p;
    }
};

// The sum of every width and precision of the format (literal digits and the '*' arguments), as
// SQLite's printf reads them for an SQL call; stops early once past iLimit.
std::int64_t FormatWidths(const unsigned char* f, int argc, sqlite3_value** argv, std::int64_t iLimit) {
    int iArg = 1;
    std::int64_t iSum = 0;
    auto intArg = [&]() -> std::int64_t {
        if (iArg >= argc) return 0;
        const sqlite3_int64 v = sqlite3_value_int64(argv[iArg++]);
        return v < 0 ? (v < -iLimit ? iLimit + 1 : -v) : (v > iLimit ? iLimit + 1 : v);
    };
    for (; *f && iSum <= iLimit; ++f) {
        if (*f != '%') continue;
        ++f;
        // Flags, width, precision and size in any order, as SQLite takes them.
        for (; *f && iSum <= iLimit; ++f) {
            const unsigned char c = *f;
            if (c == '*') {
                iSum += intArg();
            } else if (c >= '0' && c <= '9') {
                std::int64_t v = 0;
                while (*f >= '0' && *f <= '9') {
                    if (v <= iLimit) v = v * 10 + (*f - '0');
                    ++f;
                }
                --f;
                iSum += v;
            } else if (!std::strchr("-+ #!,.l", c)) {
                break;
            }
        }
        if (!*f) break;
        // The conversions that take no argument; an unknown one ends SQLite's formatting too.
        if (*f == '%' || *f == 'n') continue;
        if (!std::strchr("dsgzqQwcouxXfeEGipr", *f)) break;
        ++iArg;
    }
    return iSum;
}

void FormatCall(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto& shim = *static_cast<FormatShim*>(sqlite3_user_data(ctx));
    if (argc < 1) return;  // NULL, as SQLite's own
    const unsigned char* f = sqlite3_value_text(argv[0]);
    if (!f) return;
    const int iLength = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
    if (FormatWidths(f, argc, argv, iLength) > iLength) return sqlite3_result_error_toobig(ctx);
    sqlite3_stmt* p = shim.Statement(argc, iLength);
    if (!p) return sqlite3_result_error_nomem(ctx);
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(p, i + 1, argv[i]);
    const int rc = sqlite3_step(p);
    if (rc == SQLITE_ROW)
        sqlite3_result_value(ctx, sqlite3_column_value(p, 0));
    else if (rc == SQLITE_NOMEM)
        sqlite3_result_error_nomem(ctx);
    else
        sqlite3_result_error(ctx, sqlite3_errmsg(shim.pPrivate.get()), -1);
    sqlite3_reset(p);
    sqlite3_clear_bindings(p);
}

void FormatShimDestroy(void* p) { delete static_cast<FormatShim*>(p); }

bool InstallFormatShims(sqlite3* db) {
    for (const char* strName : {"printf", "format"}) {
        FormatShim* pShim = nullptr;
        try {
            pShim = new FormatShim(strName);
        } catch (...) {
            return false;
        }
        // SQLite frees the shim itself when this fails.
        if (sqlite3_create_function_v2(db, strName, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, pShim,
                                       FormatCall, nullptr, nullptr, FormatShimDestroy) != SQLITE_OK)
            return false;
    }
    return true;
}

}  // namespace

// SQLite's own defaults are kept where a lower value would refuse requests and schemas that are
// valid and small; the values that bound the work or memory of one step are lowered.
const ConnectionLimit kConnectionLimits[] = {
    // No value or row can be larger than a reply frame can carry, so printf, zeroblob,
    // randomblob, replace and group_concat cannot build one of a gigabyte in a single step.
    {SQLITE_LIMIT_LENGTH, kMaxFrameBody},
    // A request's SQL arrives in one frame.
    {SQLITE_LIMIT_SQL_LENGTH, kMaxFrameBody},
    {SQLITE_LIMIT_COLUMN, 2000},
    {SQLITE_LIMIT_EXPR_DEPTH, 1000},
    {SQLITE_LIMIT_COMPOUND_SELECT, 500},
    {SQLITE_LIMIT_VDBE_OP, 250000000},
    {SQLITE_LIMIT_FUNCTION_ARG, 127},
    {SQLITE_LIMIT_ATTACHED, 10},
    // A LIKE or GLOB is matched inside one step that nothing interrupts; its cost grows with the
    // pattern's length times the value's.
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000},
    {SQLITE_LIMIT_VARIABLE_NUMBER, 32766},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 1000},
    // No helper threads: every file a statement opens is opened on its connection's own thread,
    // where the file gate knows whose it is.
    {SQLITE_LIMIT_WORKER_THREADS, 0},
};
const int kConnectionLimitCount = static_cast<int>(sizeof kConnectionLimits / sizeof kConnectionLimits[0]);

int AuthorizeAction(void*, int iAction, const char* str1, const char* str2, const char*, const char*) {
    if (iAction == SQLITE_PRAGMA) {
        // Process-wide: the folders every connection's temporary and relative files go to, and
        // the heap limits shared by all.
        if (Is(str1, "temp_store_directory") || Is(str1, "data_store_directory") || Is(str1, "soft_heap_limit") ||
            Is(str1, "hard_heap_limit"))
            return SQLITE_DENY;
        // Setting these would undo the handle's set-up: a schema trusted again, or SQLite's own
        // busy wait in place of the one a kill can end.
        if (str2 && (Is(str1, "trusted_schema") || Is(str1, "busy_timeout"))) return SQLITE_DENY;
        // An exclusive locking mode keeps a connection's locks after its transactions end, so
        // that every other user of the file waits for ever.
        if (str2 && Is(str1, "locking_mode") && Is(str2, "exclusive")) return SQLITE_DENY;
        return SQLITE_OK;
    }
    if (iAction == SQLITE_FUNCTION) {
        // Even its one-argument form hands out an address inside the SQLite library.
        if (Is(str2, "fts3_tokenizer") || Is(str2, "load_extension")) return SQLITE_DENY;
    }
    return SQLITE_OK;
}

bool HardenConnection(sqlite3* db) {
    struct Flag {
        int iOp;
        int iValue;
    };
    static constexpr Flag kFlags[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    for (const Flag& f : kFlags) {
        int iNow = -1;
        if (sqlite3_db_config(db, f.iOp, f.iValue, &iNow) != SQLITE_OK || iNow != f.iValue) return false;
    }
    // Only ever lowered: a limit already below ours (set by an embedding harness) stays.
    for (int i = 0; i < kConnectionLimitCount; ++i) {
        const ConnectionLimit& l = kConnectionLimits[i];
        if (sqlite3_limit(db, l.iId, -1) > l.iValue) sqlite3_limit(db, l.iId, l.iValue);
        if (sqlite3_limit(db, l.iId, -1) > l.iValue) return false;
    }
    return InstallFormatShims(db) && sqlite3_set_authorizer(db, AuthorizeAction, nullptr) == SQLITE_OK;
}

std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void StatementWatch::Begin(sockio::Socket s, std::uint32_t iQueryTimeoutS) {
    sock = s;
    bTimedOut = false;
    bPeerGone = false;
    const std::int64_t iNow = SteadyNowNs();
    iNextLookNs = iNow + kLookEveryNs;
    iDeadlineNs = iQueryTimeoutS ? iNow + std::int64_t{iQueryTimeoutS} * 1'000'000'000 : 0;
}

bool StatementWatch::MustStop() {
    if (pStop && pStop->load(std::memory_order_relaxed)) return true;
    if (bPeerGone || bTimedOut) return true;
    const std::int64_t iNow = SteadyNowNs();
    if (iDeadlineNs && iNow >= iDeadlineNs) {
        bTimedOut = true;
        return true;
    }
    if (iNow >= iNextLookNs) {
        iNextLookNs = iNow + kLookEveryNs;
        if (sock != sockio::kNoSocket && sockio::PeerGone(sock)) {
            bPeerGone = true;
            return true;
        }
    }
    return false;
}

void WatchStatements(sqlite3* db, StatementWatch* pWatch) {
    sqlite3_progress_handler(db, kStepsBetweenChecks, Progress, pWatch);
    sqlite3_busy_handler(db, Busy, pWatch);
}
