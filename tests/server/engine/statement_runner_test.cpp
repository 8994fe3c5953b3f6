#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "statement_runner.h"

namespace {

// The rc starts at -1, which is no SQLite result code, so a run that never sets it cannot pass for
// SQLITE_OK. The optional keeps "no message" apart from an empty one.
struct Outcome {
    int rc = -1;
    std::optional<std::string> msg;
    std::vector<std::string> rows;  // each row's values joined by '|', NULL as "<null>"
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Outcome& r) {
    o << "rc " << r.rc << " msg " << (r.msg ? *r.msg : "<none>") << " rows";
    for (const auto& x : r.rows) o << " [" << x << "]";
    return o;
}

// The separator goes before every value but the first: 1 and 'x' give "1|x", NULL and 2.5 give
// "<null>|2.5".
std::string Join(int n, const char* const* v) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? "|" : "") + (v[i] ? v[i] : "<null>");
    return s;
}

// What sqlite3_exec gives, with a callback that stops after `stopAfter` rows (0: never).
Outcome ByExec(sqlite3* db, const char* sql, int stopAfter) {
    // A C callback cannot capture, so the outcome and the stop count travel through the void
    // pointer.
    struct Arg {
        Outcome* o;
        int stop;
    } a{nullptr, stopAfter};
    Outcome o;
    a.o = &o;
    char* msg = nullptr;
    o.rc = sqlite3_exec(
        db, sql,
        [](void* p, int n, char** v, char**) {
            auto& x = *static_cast<Arg*>(p);
            x.o->rows.push_back(Join(n, v));
            // The row is stored before this check, so a stop after 2 leaves two rows, and the
            // non-zero return makes sqlite3_exec end with SQLITE_ABORT.
            return x.stop && static_cast<int>(x.o->rows.size()) >= x.stop ? 1 : 0;
        },
        &a, &msg);
    // The message is SQLite's allocation: it is copied first and then freed. sqlite3_free accepts
    // null.
    if (msg) o.msg = msg;
    sqlite3_free(msg);
    return o;
}

// The counterpart of ByExec, with the same stop rule. A null cache runs the text without keeping
// statements.
Outcome ByRunner(sqlite3* db, CStatementCache* cache, const char* sql, int stopAfter) {
    struct Arg {
        Outcome* o;
        int stop;
    } a{nullptr, stopAfter};
    Outcome o;
    a.o = &o;
    const RunResult r = RunStatements(
        db, cache, sql, std::strlen(sql),
        [](void* p, sqlite3_stmt* st, int n) {
            auto& x = *static_cast<Arg*>(p);
            std::vector<const char*> v(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                v[static_cast<size_t>(i)] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            // Join copies the texts before the handler returns, as the column pointers do not
            // outlive the next step. Read as C strings they end at the first zero byte, so
            // CAST(x'610062' AS TEXT) gives "a" on both sides.
            x.o->rows.push_back(Join(n, v.data()));
            return x.stop && static_cast<int>(x.o->rows.size()) >= x.stop ? 1 : 0;
        },
        &a);
    o.rc = r.rc;
    if (r.strMessage) o.msg = r.strMessage;
    return o;
}

struct Db {
    sqlite3* db = nullptr;
    Db() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    ~Db() { sqlite3_close(db); }
};

}  // namespace

// The runner gives sqlite3_exec's rows, result code and message for every text, kept statement
// or not, and a stop by the row handler gives SQLITE_ABORT as a stop by the callback does.
TEST(StatementRunner, RunsATextAsSqliteExecDoes) {
    // The rows bring NULL, a real and a blob to the text conversion; x'41' reads as "A".
    const char* setup = "CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x'), (NULL, 2.5), (3, x'41')";
    Db mine, ref;
    ASSERT_EQ(sqlite3_exec(mine.db, setup, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(ref.db, setup, nullptr, nullptr, nullptr), SQLITE_OK);
    struct Row {
        const char* sql;
        int stopAfter;
    } rows[] = {
        {"SELECT * FROM t", 0},
        {"SELECT * FROM t", 2},
        {"SELECT a FROM t WHERE 0", 0},
        {"", 0},
        {" ; -- nothing", 0},
        {"SELECT 1; SELECT 2, 3", 0},
        {"SELECT 1; SELECT 2, 3", 1},
        {"SELECT 1; SELEC", 0},
        {"SELEC; SELECT 1", 0},
        {"SELECT nope FROM t", 0},
        {"SELECT a FROM t; SELECT abs(-9223372036854775807 - 1)", 0},
        {"INSERT INTO t VALUES(9, 9); SELECT count(*) FROM t; DELETE FROM t WHERE a = 9", 0},
        {"CREATE TABLE t(z)", 0},
        {"BEGIN; SELECT 1; COMMIT", 0},
        {"COMMIT", 0},
        {"SELECT CAST(x'610062' AS TEXT)", 0},
    };
    CStatementCache cache;
    // Pass 0 runs without a cache; passes 1 and 2 share one, so kept statements are run again,
    // also after an early stop.
    for (int pass = 0; pass < 3; ++pass) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string("pass ") + std::to_string(pass) + ": " + r.sql);
            EXPECT_EQ(ByRunner(mine.db, pass == 0 ? nullptr : &cache, r.sql, r.stopAfter),
                      ByExec(ref.db, r.sql, r.stopAfter));
        }
    }
    EXPECT_GT(cache.Count(), 0u);
    // The kept statements belong to mine.db and must be finalized before its destructor, because
    // sqlite3_close refuses while statements are live.
    cache.Clear();
}

// Only one-statement texts are kept, at most kMaxStatements of them (the least recently used go
// first), none with a text longer than kMaxTextBytes, within the memory bound; Clear finalizes
// them all, so the handle closes.
TEST(StatementRunner, TheCacheIsBounded) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    CStatementCache cache;
    auto run = [&](const std::string& sql) {
        return RunStatements(db, &cache, sql.c_str(), sql.size(), nullptr, nullptr).rc;
    };
    ASSERT_EQ(run("SELECT 1; SELECT 2"), SQLITE_OK);
    ASSERT_EQ(run("SELEC 1"), SQLITE_ERROR);
    EXPECT_EQ(cache.Count(), 0u) << "several statements, or a failed prepare, are not kept";
    ASSERT_EQ(run("SELECT 1 ; "), SQLITE_OK);
    EXPECT_EQ(cache.Count(), 1u) << "blanks after the one statement";
    EXPECT_NE(cache.Find("SELECT 1 ; "), nullptr);
    EXPECT_EQ(cache.Find("SELECT 1 ;"), nullptr) << "the key is the exact text";
    for (std::size_t i = 0; i < CStatementCache::kMaxStatements + 5; ++i)
        ASSERT_EQ(run("SELECT " + std::to_string(i)), SQLITE_OK);
    EXPECT_EQ(cache.Count(), CStatementCache::kMaxStatements);
    EXPECT_EQ(cache.Find("SELECT 1 ; "), nullptr) << "the oldest went first";
    // With the loop's texts, kMaxStatements + 6 were offered. The first text and SELECT 0 to
    // SELECT 4 had to go, which leaves SELECT 5 as the oldest.
    EXPECT_NE(cache.Find("SELECT 5"), nullptr);
    // The quotes and the keyword bring this to kMaxTextBytes + 9 bytes. It still runs, but is not
    // kept.
    std::string longText = "SELECT '" + std::string(CStatementCache::kMaxTextBytes, 'x') + "'";
    ASSERT_EQ(run(longText), SQLITE_OK);
    EXPECT_EQ(cache.Find(longText), nullptr);
    // Large statements: one past the per-statement bound is not kept; several within it are,
    // until together they would pass the total bound.
    auto wide = [](int n, int k) {
        // Each column multiplies by its own parameter, so the compiled statement grows with n. The
        // trailing comment makes each k a different key: wide(3, 7) is "SELECT 0, 1 * ?, 2 * ? --
        // 7".
        std::string w = "SELECT 0";
        for (int i = 1; i < n; ++i) w += ", " + std::to_string(i) + " * ?";
        return w + " -- " + std::to_string(k);
    };
    cache.Clear();
    ASSERT_EQ(run(wide(200, 0)), SQLITE_OK);
    EXPECT_EQ(cache.Count(), 0u);
    for (int k = 0; k < 16; ++k) ASSERT_EQ(run(wide(90, k)), SQLITE_OK);
    EXPECT_LE(cache.Bytes(), CStatementCache::kMaxTotalBytes);
    // More than half full shows that making room drops only some statements, not the whole cache.
    EXPECT_GT(cache.Bytes(), CStatementCache::kMaxTotalBytes / 2);
    EXPECT_LT(cache.Count(), 16u);
    EXPECT_NE(cache.Find(wide(90, 15)), nullptr);
    EXPECT_EQ(cache.Find(wide(90, 0)), nullptr);
    // A refused close leaves the handle usable, so the same handle can be closed again after
    // Clear.
    EXPECT_EQ(sqlite3_close(db), SQLITE_BUSY) << "kept statements hold the handle open";
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(StatementRunner, FindsThePragmaOfEmptyResultCallbacksInAnyCase) {
    struct Row {
        const char* sql;
        bool want;
    } rows[] = {
        {"PRAGMA empty_result_callbacks=1", true},
        {"pragma main.EMPTY_Result_Callbacks = on", true},
        {"PRAGMA \"empty_result_callbacks\"", true},
        {"PRAGMA empty_result_callback", false},
        {"SELECT 1", false},
        {"", false},
        {"empty_result_callbacks", true},
    };
    for (const Row& r : rows) EXPECT_EQ(MentionsEmptyResultCallbacks(r.sql, std::strlen(r.sql)), r.want) << r.sql;
}
