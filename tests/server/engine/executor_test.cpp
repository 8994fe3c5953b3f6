#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "executor.h"
#include "file_gate.h"
#include "heap_ceiling.h"
#include "protocol.h"
#include "server_context.h"
#include "sql_guard.h"
#include "testutil.h"
#include "wire.h"

using testutil::B;
using testutil::Bytes;

namespace {

class TestAuth : public CAuthInterface {
public:
    std::map<std::string, std::pair<std::string, std::int32_t>> users;
    int calls = 0;
    std::int32_t Authenticate(const char* user, const char* digest) override {
        ++calls;
        if (!user || !digest) return 0;
        auto it = users.find(user);
        return it != users.end() && it->second.first == digest ? it->second.second : 0;
    }
};

// Builds request bodies the way a client writes them.
struct Req {
    CSocketStream s;
    explicit Req(std::uint8_t code) { s.PushByte(code); }
    Req& Str(const char* t) {
        s.PushString(t);
        return *this;
    }
    Req& Int(std::int32_t i) {
        s.PushInt(i);
        return *this;
    }
    Bytes Body() const { return Bytes(s.Data(), s.Data() + s.Used()); }
};

// Reads a reply body value by value.
struct Reply {
    Bytes b;
    size_t pos = 0;
    std::int32_t Int() {
        EXPECT_LE(pos + 4, b.size());
        if (pos + 4 > b.size()) return INT32_MIN;
        const std::uint32_t u = wire::U32(b.data() + pos);
        pos += 4;
        return static_cast<std::int32_t>(u);
    }
    std::optional<std::string> Str() {
        EXPECT_LT(pos, b.size());
        if (pos >= b.size()) return "<missing>";
        std::uint32_t c = b[pos++];
        if (c == 0) return std::nullopt;
        if (c == 0xFF) {
            c = static_cast<std::uint32_t>(Int());
        }
        std::string s(reinterpret_cast<const char*>(b.data() + pos), c - 1);
        pos += c;
        return s;
    }
    bool AtEnd() const { return pos == b.size(); }
};

using wire::Frame;

const std::string kDigest(128, 'a');

class Executor : public ::testing::Test {
protected:
    testutil::TempDir dir;
    ServerContext server;
    TestAuth auth;
    testutil::SocketPair sp;
    CSocketStack stack;
    std::optional<ConnectionContext> ctx;

    void SetUp() override {
        auth.users["full"] = {kDigest, RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE};
        auth.users["zero"] = {kDigest, 0};
        server.m_pAuth = &auth;
        ctx.emplace(&server);
    }

    // Sends one request frame and serves it; the reply body, or nullopt when none came.
    std::optional<Reply> Call(const Bytes& body, std::int32_t expectServe = 0) {
        testutil::SendAll(sp.b, Frame(body));
        EXPECT_EQ(ctx->ServeRequest(sp.a, stack), expectServe);
        Bytes reply;
        if (!testutil::RecvFrame(sp.b, reply, expectServe == 0 ? 5000 : 50)) return std::nullopt;
        return Reply{reply};
    }
    // As Call, for replies too large to wait in the socket's buffer: read while being served.
    std::optional<Reply> CallBig(const Bytes& body) {
        testutil::SendAll(sp.b, Frame(body));
        auto reader = std::async(std::launch::async, [this] {
            Bytes reply;
            return testutil::RecvFrame(sp.b, reply, 60000) ? std::optional<Bytes>(reply) : std::nullopt;
        });
        EXPECT_EQ(ctx->ServeRequest(sp.a, stack), 0);
        auto got = reader.get();
        if (!got) return std::nullopt;
        return Reply{*got};
    }
    std::int32_t Status(const Bytes& body) {
        auto r = Call(body);
        return r ? r->Int() : -1;
    }
    // A status-only reply: exactly the four bytes of the status.
    void ExpectAlone(const Bytes& body, std::int32_t status) {
        auto r = Call(body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->b.size(), 4u);
        EXPECT_EQ(r->Int(), status);
    }
    void Login(const char* user = "full") {
        ASSERT_EQ(Status(Req(CMD_AUTH).Str(user).Str(kDigest.c_str()).Body()), STATUS_OK);
    }
    // Opens a path; returns SQLite's result code from the reply.
    std::int32_t Open(const std::string& path, std::int32_t flags = 6, std::optional<std::string>* msg = nullptr) {
        auto r = Call(Req(CMD_OPEN).Str(path.c_str()).Int(flags).Body());
        if (!r) return -1;
        EXPECT_EQ(r->Int(), STATUS_OK);
        std::int32_t rc = r->Int();
        auto m = r->Str();
        if (msg) *msg = m;
        EXPECT_TRUE(r->AtEnd());
        return rc;
    }
    std::int32_t Exec(const char* sql, std::optional<std::string>* msg = nullptr) {
        auto r = Call(Req(CMD_EXEC).Str(sql).Body());
        if (!r) return -1;
        EXPECT_EQ(r->Int(), STATUS_OK);
        std::int32_t rc = r->Int();
        auto m = r->Str();
        if (msg) *msg = m;
        return rc;
    }
};

void MakeDb(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

}  // namespace

TEST_F(Executor, BeforeAuthenticationOnlyPingAndAuthAreServed) {
    EXPECT_EQ(Status(Req(CMD_PING).Body()), STATUS_OK);
    for (std::uint8_t code = CMD_OPEN; code <= CMD_GET_TABLE; ++code) {
        SCOPED_TRACE(int(code));
        // Arguments are not even read: a bare code byte is answered the same way.
        ExpectAlone(Req(code).Body(), STATUS_NOT_AUTHORIZED);
    }
    EXPECT_EQ(auth.calls, 0);
}

TEST_F(Executor, AuthenticationReplacesRightsButKeepsTheDatabase) {
    struct Row {
        const char* name;
        const char* user;
        const char* digest;
        std::int32_t status;
    } rows[] = {
        {"unknown user", "nobody", kDigest.c_str(), STATUS_NOT_AUTHORIZED},
        {"wrong digest", "full", "bad", STATUS_NOT_AUTHORIZED},
        {"null user name", nullptr, kDigest.c_str(), STATUS_NOT_AUTHORIZED},
        {"null digest", "full", nullptr, STATUS_NOT_AUTHORIZED},
        {"user with rights 0", "zero", kDigest.c_str(), STATUS_NOT_AUTHORIZED},
    };
    MakeDb(dir / "a.db");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Login();
        ASSERT_EQ(Open(dir / "a.db"), SQLITE_OK);
        ExpectAlone(Req(CMD_AUTH).Str(r.user).Str(r.digest).Body(), r.status);
        ExpectAlone(Req(CMD_CHANGES).Body(), STATUS_NOT_AUTHORIZED);  // earlier rights withdrawn
        Login();
        auto rep = Call(Req(CMD_CHANGES).Body());  // the database opened before is still open
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->Int(), STATUS_OK);
    }
}

// Each row: the user's rights and the flags the client asks for, and what the opened database
// then allows. The effective flags are observed, not computed: a new file exists only with create,
// a write works only read-write, and flag sets SQLite rejects give SQLITE_MISUSE.
TEST_F(Executor, RightsNarrowTheRequestedOpenFlags) {
    enum Effect { kReadOnly, kReadWrite, kReadWriteCreate, kRejected };
    // clang-format off
    struct Row { std::int32_t rights, requested; Effect effect; } rows[] = {
        {1, 6, kReadOnly},        {3, 6, kReadWrite},      {7, 6, kReadWriteCreate},
        {4, 6, kRejected},        {5, 6, kRejected},       {2, 1, kReadOnly},
        {1, 0, kReadOnly},        {7, 2, kReadWrite},      {6, 1, kReadOnly},
        // Bits other than 1, 2 and 4 never reach SQLite: 0x80 (in-memory) would keep the file from
        // being created on disk, 0x08 (delete on close) would remove it.
        {7, 6 | 0x80 | 0x08 | 0x40, kReadWriteCreate},
    };
    // clang-format on
    MakeDb(dir / "existing.db");
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE("rights " + std::to_string(r.rights) + " flags " + std::to_string(r.requested));
        auth.users["u"] = {kDigest, r.rights};
        Login("u");
        const std::string fresh = dir / ("fresh" + std::to_string(i++) + ".db");
        const std::int32_t rcFresh = Open(fresh, r.requested);
        const std::int32_t rcExisting = Open(dir / "existing.db", r.requested);
        if (r.effect == kRejected) {
            EXPECT_EQ(rcFresh, SQLITE_MISUSE);
            EXPECT_EQ(rcExisting, SQLITE_MISUSE);
            continue;
        }
        EXPECT_EQ(rcFresh, r.effect == kReadWriteCreate ? SQLITE_OK : SQLITE_CANTOPEN);
        EXPECT_EQ(std::filesystem::exists(fresh), r.effect == kReadWriteCreate);
        ASSERT_EQ(rcExisting, SQLITE_OK);
        EXPECT_EQ(Exec("INSERT INTO t VALUES(1)"), r.effect == kReadOnly ? SQLITE_READONLY : SQLITE_OK);
        EXPECT_EQ(Status(Req(CMD_CLOSE).Body()), STATUS_OK);
    }
}

TEST_F(Executor, RequestsThatNeedADatabase) {
    Login();
    for (std::uint8_t code : {CMD_CHANGES, CMD_LAST_INSERT_ROWID, CMD_INTERRUPT}) {
        SCOPED_TRACE(int(code));
        ExpectAlone(Req(code).Body(), STATUS_NO_DATABASE);
    }
    ExpectAlone(Req(CMD_EXEC).Str("SELECT 1").Body(), STATUS_NO_DATABASE);
    ExpectAlone(Req(CMD_GET_TABLE).Str("SELECT 1").Body(), STATUS_NO_DATABASE);
    // The SQL is read before the database is looked at: a missing argument fails first.
    ExpectAlone(Req(CMD_EXEC).Body(), STATUS_EXCEPTION);
    ExpectAlone(Req(CMD_CLOSE).Body(), STATUS_OK);  // nothing open is fine
}

TEST_F(Executor, SqliteErrorsTravelWithStatusOk) {
    Login();
    ASSERT_EQ(Open(dir / "a.db"), SQLITE_OK);
    ASSERT_EQ(Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2)"), SQLITE_OK);
    struct Row {
        const char* sql;
        std::int32_t rc;
        const char* msg;
    } rows[] = {
        {"SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error"},
        {"INSERT INTO nowhere VALUES(1)", SQLITE_ERROR, "no such table: nowhere"},
        {"CREATE TABLE t(y)", SQLITE_ERROR, "table t already exists"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sql);
        std::optional<std::string> msg;
        EXPECT_EQ(Exec(r.sql, &msg), r.rc);
        EXPECT_EQ(msg, std::optional<std::string>(r.msg));
    }
    // A failed open keeps the database that was open.
    std::optional<std::string> msg;
    EXPECT_EQ(Open(dir / "no/such/dir/b.db", 6, &msg), SQLITE_CANTOPEN);
    EXPECT_EQ(msg, std::optional<std::string>("unable to open database file"));
    ASSERT_EQ(Exec("DELETE FROM t"), SQLITE_OK);
    auto rep = Call(Req(CMD_CHANGES).Body());
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->Int(), STATUS_OK);
    EXPECT_EQ(rep->Int(), 2);
}

TEST_F(Executor, GetTableSendsTheWholeTableHeaderFirst) {
    Login();
    ASSERT_EQ(Open(dir / "a.db"), SQLITE_OK);
    ASSERT_EQ(Exec("CREATE TABLE t(a, b, c); INSERT INTO t VALUES(1, 'x', NULL), (2.5, '', 'é')"), SQLITE_OK);
    struct Row {
        const char* sql;
        std::int32_t rows, cols;
        std::vector<std::optional<std::string>> cells;
    } rows[] = {
        {"SELECT * FROM t WHERE 0", 0, 0, {}},
        {"SELECT a, b, c FROM t", 2, 3, {"a", "b", "c", "1", "x", std::nullopt, "2.5", "", "é"}},
        {"SELECT 1 AS a", 1, 1, {"a", "1"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sql);
        auto rep = Call(Req(CMD_GET_TABLE).Str(r.sql).Body());
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->Int(), STATUS_OK);
        EXPECT_EQ(rep->Int(), SQLITE_OK);
        EXPECT_EQ(rep->Str(), std::nullopt);
        EXPECT_EQ(rep->Int(), r.rows);
        EXPECT_EQ(rep->Int(), r.cols);
        ASSERT_EQ(rep->Int(), static_cast<std::int32_t>(r.cells.size()));
        for (const auto& c : r.cells) EXPECT_EQ(rep->Str(), c);
        EXPECT_TRUE(rep->AtEnd());
    }
    // A failing query: result code and message, no table.
    auto rep = Call(Req(CMD_GET_TABLE).Str("SELECT nope FROM t").Body());
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->Int(), STATUS_OK);
    EXPECT_EQ(rep->Int(), SQLITE_ERROR);
    EXPECT_EQ(rep->Str(), std::optional<std::string>("no such column: nope"));
    EXPECT_EQ(rep->Int(), 0);
    EXPECT_EQ(rep->Int(), 0);
    EXPECT_EQ(rep->Int(), 0);
    EXPECT_TRUE(rep->AtEnd());
}

TEST_F(Executor, LastInsertRowidIsTheLow32Bits) {
    Login();
    ASSERT_EQ(Open(dir / "a.db"), SQLITE_OK);
    ASSERT_EQ(Exec("CREATE TABLE t(x)"), SQLITE_OK);
    struct Row {
        const char* id;
        std::int32_t sent;
    } rows[] = {
        {"4294967296", 0}, {"2147483648", INT32_MIN}, {"4294967298", 2}, {"7", 7}, {"-1", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        ASSERT_EQ(Exec(("INSERT INTO t(rowid, x) VALUES(" + std::string(r.id) + ", 0)").c_str()), SQLITE_OK);
        auto rep = Call(Req(CMD_LAST_INSERT_ROWID).Body());
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->Int(), STATUS_OK);
        EXPECT_EQ(rep->Int(), r.sent);
    }
}

TEST_F(Executor, VersionInterruptAndClose) {
    Login();
    auto rep = Call(Req(CMD_LIBVERSION).Body());
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->Int(), STATUS_OK);
    EXPECT_EQ(rep->Str(), std::optional<std::string>(sqlite3_libversion()));
    ASSERT_EQ(Open(dir / "a.db"), SQLITE_OK);
    ExpectAlone(Req(CMD_INTERRUPT).Body(), STATUS_OK);
    EXPECT_EQ(Exec("CREATE TABLE t(x)"), SQLITE_OK);  // an interrupt between statements hurts nobody
    ExpectAlone(Req(CMD_CLOSE).Body(), STATUS_OK);
    ExpectAlone(Req(CMD_CHANGES).Body(), STATUS_NO_DATABASE);
}

TEST_F(Executor, APathIsAlwaysAPlainFileName) {
    Login();
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    // Read as a URI this would open "uri.db" without locking; it must be a file of that very name.
    const std::int32_t rc = Open("file:uri.db?nolock=1&mode=rwc");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rc, SQLITE_OK);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "file:uri.db?nolock=1&mode=rwc"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "uri.db"));
}

// Malformed requests: the connection either ends without a reply, or gets STATUS_EXCEPTION and
// goes on serving.
TEST_F(Executor, MalformedRequests) {
    Login();
    struct Row {
        const char* name;
        Bytes body;
        std::int32_t serve;
        std::int32_t status;
    } rows[] = {
        {"code 10", B({10}), STATUS_BAD_REQUEST, -1},
        {"code 255", B({255, 1, 2, 3}), STATUS_BAD_REQUEST, -1},
        {"empty body", {}, STATUS_BAD_REQUEST, -1},
        {"open without its flags", Req(CMD_OPEN).Str("x.db").Body(), 0, STATUS_EXCEPTION},
        {"auth with a string running past the body", B({CMD_AUTH, 0x40, 'a', 'b'}), 0, STATUS_EXCEPTION},
        {"auth with an unterminated long string", B({CMD_AUTH, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'}), 0, STATUS_EXCEPTION},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto rep = Call(r.body, r.serve);
        if (r.serve != 0) {
            EXPECT_FALSE(rep);
            continue;
        }
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->b.size(), 4u);
        EXPECT_EQ(rep->Int(), r.status);
        EXPECT_EQ(Status(Req(CMD_PING).Body()), STATUS_OK);        // the connection goes on
        EXPECT_EQ(Status(Req(CMD_LIBVERSION).Body()), STATUS_OK);  // with its rights
    }
}

TEST_F(Executor, TransportFailuresEndTheConnection) {
    struct Row {
        const char* name;
        Bytes wire;
        std::int32_t serve;
    } rows[] = {
        {"peer closed", {}, STATUS_RECV_HEADER},
        {"length word cut", B({1, 0}), STATUS_RECV_HEADER},
        {"body cut", B({5, 0, 0, 0, 0}), STATUS_RECV_BODY},
        {"length 1,048,577", B({0x01, 0x00, 0x10, 0x00, 0}), STATUS_BAD_REQUEST},
        {"negative length", B({0xF0, 0xFF, 0xFF, 0xFF}), STATUS_BAD_REQUEST},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        testutil::SocketPair pair;
        testutil::SendAll(pair.b, r.wire);
        if (r.serve != STATUS_BAD_REQUEST) ::shutdown(pair.b, SHUT_WR);
        CSocketStack st;
        ConnectionContext c(&server);
        EXPECT_EQ(c.ServeRequest(pair.a, st), r.serve);
        Bytes nothing;
        EXPECT_FALSE(testutil::RecvExactly(pair.b, 1, nothing, 50));
    }
    // The reply cannot be delivered: the request was carried out, the result says so.
    testutil::SocketPair pair;
    testutil::SendAll(pair.b, Frame(Req(CMD_PING).Body()));
    pair.CloseB();
    CSocketStack st;
    ConnectionContext c(&server);
    EXPECT_EQ(c.ServeRequest(pair.a, st), STATUS_SEND_FAILED);
}

// ------------------------------------------------------------------ SQL from an untrusted peer

namespace {

struct Table {
    std::int32_t rc = -1;
    std::optional<std::string> msg;
    std::int32_t rows = -1, cols = -1;
    std::vector<std::optional<std::string>> cells;
    bool operator==(const Table&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Table& t) {
    o << "rc " << t.rc << " msg " << (t.msg ? *t.msg : "<null>") << " rows " << t.rows << " cols " << t.cols << " [";
    for (const auto& c : t.cells) o << (c ? "'" + *c + "'" : "NULL") << ' ';
    return o << ']';
}

Table ReadTable(Reply& r) {
    Table t;
    EXPECT_EQ(r.Int(), STATUS_OK);
    t.rc = r.Int();
    t.msg = r.Str();
    t.rows = r.Int();
    t.cols = r.Int();
    const std::int32_t n = r.Int();
    for (std::int32_t i = 0; i < n && !r.AtEnd(); ++i) t.cells.push_back(r.Str());
    EXPECT_TRUE(r.AtEnd());
    return t;
}

// What the server sent before its get-table was built on the stream: sqlite3_get_table's table,
// its first (rows + 1) * columns entries, or none when it returned no table.
Table ReferenceTable(sqlite3* db, const char* sql) {
    Table t;
    char** az = nullptr;
    int nRow = 0, nCol = 0;
    char* msg = nullptr;
    t.rc = sqlite3_get_table(db, sql, &az, &nRow, &nCol, &msg);
    if (msg) t.msg = msg;
    sqlite3_free(msg);
    t.rows = az ? nRow : 0;
    t.cols = az ? nCol : 0;
    const int n = az ? (nRow + 1) * nCol : 0;
    for (int i = 0; i < n; ++i) t.cells.push_back(az[i] ? std::optional<std::string>(az[i]) : std::nullopt);
    sqlite3_free_table(az);
    return t;
}

}  // namespace

// Each statement runs on the server's connection and, as sqlite3_get_table, on a plain second
// handle of the same file; the replies must be the same: counts, header rows, NULLs, several
// statements, failures part-way, result code and message, and what printf and format give.
TEST_F(Executor, GetTableGivesExactlyWhatSqliteGetTableGives) {
    Login();
    const std::string path = dir / "g.db";
    ASSERT_EQ(Open(path), SQLITE_OK);
    ASSERT_EQ(Exec("CREATE TABLE t(a, b, c); INSERT INTO t VALUES(1, 'x', NULL), (2.5, '', 'é'), (NULL, x'41', -7)"),
              SQLITE_OK);
    sqlite3* ref = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &ref), SQLITE_OK);
    // SQLite's own functions (printf without the server's shim), under the same length limit.
    sqlite3_limit(ref, SQLITE_LIMIT_LENGTH, kMaxFrameBody);
    const char* rows[] = {
        "SELECT * FROM t",
        "SELECT a FROM t WHERE 0",
        "",
        "   ;  ;",
        "SELECT 1; SELECT 2",
        "SELECT 1; SELECT 1, 2",
        "SELECT 1 WHERE 0; SELECT 1, 2",
        "SELECT a FROM t; SELECT nope",
        "SELECT a FROM t; SELEC",
        "SELECT abs(-9223372036854775807 - 1)",
        "SELECT a, abs(CASE WHEN a IS NULL THEN -9223372036854775807 - 1 ELSE 1 END) FROM t",
        "SELECT CAST(x'610062' AS TEXT) AS z, 1/0, 'a' || NULL",
        "CREATE TEMP TABLE tt(q); INSERT INTO tt VALUES(1),(2); SELECT q, q * 2 FROM tt",
        // Statements with rows after ones without, in any order.
        "CREATE TEMP TABLE u(q); INSERT INTO u VALUES(3); SELECT * FROM u; DROP TABLE u; SELECT 9 AS n",
        "SELECT 1 AS a WHERE 0; SELECT 2 AS b WHERE 0",
        "SELECT b, c FROM t WHERE a IS NULL; DELETE FROM tt WHERE 0; SELECT a || b, c FROM t",
        // Failures in the second statement: syntax, a missing table, a missing column, at run time.
        "SELECT 1; SELEC 2",
        "SELECT 1 AS x; SELECT * FROM nope",
        "SELECT a FROM t WHERE 0; SELECT q FROM t",
        "SELECT 1 AS x; SELECT abs(-9223372036854775807 - 1)",
        "SELECT 1, 2; SELECT 3",
        "SELECT 1 UNION ALL SELECT 2; SELECT 'x'; SELECT NULL",
        "SELECT * FROM t; ",
        "/* lead */ SELECT 2 AS z /* tail */ ; -- the end",
        "SELECT 1;;  ;SELECT 2;",
        "SELECT printf('%.*c', 300, 'y') AS long, printf('%.*c', 252, 'z'), printf('%.*c', 253, 'w')",
        "SELECT * FROM nope",
        "  \n\t",
        "PRAGMA empty_result_callbacks = 1",
        "SELECT a FROM t WHERE 0",
        "SELECT 1 WHERE 0; SELECT 5 AS f",
        "SELECT 1 WHERE 0; SELECT 2 WHERE 0; SELECT 3 AS x, 4 AS y; SELECT 5, 6; SELECT 7, 8",
        "CREATE TEMP TABLE e(z); SELECT 1 AS a, 2 AS b",
        "SELECT 1, 2 WHERE 0; SELECT 3",
        "PRAGMA empty_result_callbacks = 0",
        "SELECT zeroblob(2000000)",
        "SELECT printf('%d|%5.2f|%-4s|%q|%Q|%c|%%|%x|%,d|%.*c', 42, 3.14159, 'ab', 'it''s', NULL, 'xyz', 255, 1234567, 3, 'z')",
        "SELECT format('%s-%s', a, b), printf(), printf(NULL), printf('%s'), printf('%*d', -6, 7) FROM t",
        "SELECT printf('%w', x'00'), printf('%.3s', 'abcdef'), printf('%lld', 9223372036854775807), printf('%!.20g', 0.1)",
    };
    // Twice each: the second call of a one-statement text runs its kept prepared statement.
    for (int pass = 0; pass < 2; ++pass) {
        for (const char* sql : rows) {
            SCOPED_TRACE(std::string(pass ? "again: " : "") + sql);
            auto rep = Call(Req(CMD_GET_TABLE).Str(sql).Body());
            ASSERT_TRUE(rep);
            EXPECT_EQ(ReadTable(*rep), ReferenceTable(ref, sql));
        }
    }
    sqlite3_close(ref);
}

// A kept statement gives what a freshly prepared one would when the schema changes between two
// calls: by this connection, by another one on the same file, and with its table gone. Kept
// statements hold no lock between requests, and the database closes and is replaced with them.
TEST_F(Executor, KeptStatementsFollowSchemaChanges) {
    Login();
    const std::string path = dir / "s.db";
    ASSERT_EQ(Open(path), SQLITE_OK);
    ASSERT_EQ(Exec("CREATE TABLE d(a); INSERT INTO d VALUES(1)"), SQLITE_OK);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    auto table = [&](const char* sql) {
        auto rep = Call(Req(CMD_GET_TABLE).Str(sql).Body());
        EXPECT_TRUE(rep);
        return rep ? ReadTable(*rep) : Table{};
    };
    const char* kSelect = "SELECT * FROM d";
    struct Step {
        const char* what;
        const char* change;  // run before the select
        bool bHere;          // on this connection (else on the other handle)
        Table want;
    } steps[] = {
        {"first call", "", true, {SQLITE_OK, std::nullopt, 1, 1, {"a", "1"}}},
        {"same text again", "", true, {SQLITE_OK, std::nullopt, 1, 1, {"a", "1"}}},
        {"dropped and re-created here",
         "DROP TABLE d; CREATE TABLE d(x, y); INSERT INTO d VALUES(7, 'eight')",
         true,
         {SQLITE_OK, std::nullopt, 1, 2, {"x", "y", "7", "eight"}}},
        {"dropped and re-created by another connection",
         "DROP TABLE d; CREATE TABLE d(p, q, r); INSERT INTO d VALUES(NULL, 2, 3), (4, 5, 6)",
         false,
         {SQLITE_OK, std::nullopt, 2, 3, {"p", "q", "r", std::nullopt, "2", "3", "4", "5", "6"}}},
        {"a column added",
         "ALTER TABLE d ADD COLUMN s DEFAULT 's'",
         true,
         {SQLITE_OK, std::nullopt, 2, 4, {"p", "q", "r", "s", std::nullopt, "2", "3", "s", "4", "5", "6", "s"}}},
        {"dropped", "DROP TABLE d", true, {SQLITE_ERROR, "no such table: d", 0, 0, {}}},
        {"still dropped", "", true, {SQLITE_ERROR, "no such table: d", 0, 0, {}}},
        {"re-created by another connection",
         "CREATE TABLE d(z); INSERT INTO d VALUES('back')",
         false,
         {SQLITE_OK, std::nullopt, 1, 1, {"z", "back"}}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        if (*st.change) {
            if (st.bHere) {
                ASSERT_EQ(Exec(st.change), SQLITE_OK);
            } else {
                ASSERT_EQ(sqlite3_exec(other, st.change, nullptr, nullptr, nullptr), SQLITE_OK);
            }
        }
        EXPECT_EQ(table(kSelect), st.want);
        // The statement kept for the text was reset: another connection can take every lock.
        EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // A denied statement is never kept: the authorizer refuses it on every call.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(table("PRAGMA temp_store_directory = '/tmp'").rc, SQLITE_AUTH);
    // The database closes with statements kept: its file is no longer open in this process but
    // by the other handle (a handle with live statements would refuse to close and stay open).
    const auto fdsOn = [](const std::string& p) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == std::filesystem::path(p)) ++n;
        }
        return n;
    };
    EXPECT_EQ(fdsOn(path), 2);
    ASSERT_EQ(Status(Req(CMD_CLOSE).Body()), STATUS_OK);
    EXPECT_EQ(fdsOn(path), 1);
    ExpectAlone(Req(CMD_GET_TABLE).Str(kSelect).Body(), STATUS_NO_DATABASE);
    const std::string path2 = dir / "s2.db";
    ASSERT_EQ(Open(path2), SQLITE_OK);
    ASSERT_EQ(Exec("CREATE TABLE d(w); INSERT INTO d VALUES(2)"), SQLITE_OK);
    EXPECT_EQ(table(kSelect), (Table{SQLITE_OK, std::nullopt, 1, 1, {"w", "2"}}));
    ASSERT_EQ(Open(path), SQLITE_OK);  // replaced while a statement of s2.db is kept
    EXPECT_EQ(table(kSelect), (Table{SQLITE_OK, std::nullopt, 1, 1, {"z", "back"}}));
    EXPECT_EQ(fdsOn(path2), 0);
    sqlite3_close(other);
}

// A table whose reply would pass the frame limit is stopped while it is built (this one never
// ends otherwise), the reply is SQLITE_TOOBIG with its text, and the connection goes on; one
// that fits to the byte is sent whole.
// A get-table's large text stays with the connection until it goes idle (the handler then asks
// and gives it back), so a connection that goes straight on does not build it again.
TEST_F(Executor, ALargeGetTableTextIsKeptUntilReleased) {
    Login();
    ASSERT_EQ(Open(dir / "a.db"), SQLITE_OK);
    const std::string large = "SELECT 1 AS one" + std::string(static_cast<size_t>(kKeptBufferBytes), ' ');
    const std::string small = "SELECT 1 AS one";
    for (const std::string* sql : {&small, &large}) {
        SCOPED_TRACE(sql->size());
        auto rep = Call(Req(CMD_GET_TABLE).Str(sql->c_str()).Body());
        ASSERT_TRUE(rep);
        EXPECT_EQ(ReadTable(*rep), (Table{SQLITE_OK, std::nullopt, 1, 1, {"one", "1"}}));
        EXPECT_EQ(ctx->HoldsLargeBuffers(), sql == &large);
    }
    ctx->ReleaseBuffers();
    EXPECT_FALSE(ctx->HoldsLargeBuffers());
    auto again = Call(Req(CMD_GET_TABLE).Str(small.c_str()).Body());
    ASSERT_TRUE(again);
    EXPECT_EQ(ReadTable(*again), (Table{SQLITE_OK, std::nullopt, 1, 1, {"one", "1"}}));
    EXPECT_FALSE(ctx->HoldsLargeBuffers());
}

TEST_F(Executor, GetTableTooBigForOneReplyIsStoppedWhileBuilt) {
    Login();
    ASSERT_EQ(Open(dir / "big.db"), SQLITE_OK);
    const std::string endless = "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
    // Reply body: 21 bytes before the cells, the header "a" in 3, the value in 5 + L + 1.
    const int kFits = kMaxFrameBody - 21 - 3 - 6;
    struct Row {
        std::string sql;
        std::int32_t rc;
    } rows[] = {
        {endless, SQLITE_TOOBIG},
        {"SELECT printf('%.*c', " + std::to_string(kFits + 1) + ", 'x') AS a", SQLITE_TOOBIG},
        {"SELECT printf('%.*c', " + std::to_string(kFits) + ", 'x') AS a", SQLITE_OK},
        {"SELECT printf('%.*c', 1000, 'x') AS a, b.* FROM (SELECT 1) JOIN (SELECT x FROM (" + endless + ") LIMIT 3000) b",
         SQLITE_TOOBIG},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sql.substr(0, 60));
        auto rep = CallBig(Req(CMD_GET_TABLE).Str(r.sql.c_str()).Body());
        ASSERT_TRUE(rep);
        EXPECT_LE(rep->b.size(), static_cast<size_t>(kMaxFrameBody));
        Table t = ReadTable(*rep);
        EXPECT_EQ(t.rc, r.rc);
        if (r.rc == SQLITE_TOOBIG) {
            EXPECT_EQ(t.msg,
                      std::optional<std::string>("the result table does not fit in one reply (1048576 bytes at most)"));
            EXPECT_EQ(t.rows, 0);
            EXPECT_TRUE(t.cells.empty());
        } else {
            EXPECT_EQ(rep->b.size(), static_cast<size_t>(kMaxFrameBody));
            ASSERT_EQ(t.cells.size(), 2u);
            EXPECT_EQ(t.cells[1]->size(), static_cast<size_t>(kFits));
        }
        auto again = Call(Req(CMD_GET_TABLE).Str("SELECT 1 AS one").Body());
        ASSERT_TRUE(again);
        EXPECT_EQ(ReadTable(*again), (Table{SQLITE_OK, std::nullopt, 1, 1, {"one", "1"}}));
    }
}

// The attacks of a peer with few rights, each refused with SQLite's own result code, the process
// unchanged, and no file made where its rights do not allow one.
TEST_F(Executor, UntrustedSqlReachesOnlyItsOwnDatabaseAndRights) {
    MakeDb(dir / "main.db");
    MakeDb(dir / "other.db");
    const std::string d = dir.path.string();
    struct Row {
        std::int32_t rights;
        std::string sql;
        std::int32_t rc;
        std::string mustNotExist;  // relative to dir; "" for none
    } rows[] = {
        {1, "SELECT fts3_tokenizer('simple')", SQLITE_ERROR, ""},
        {1, "SELECT fts3_tokenizer('simple', x'4141414141414141')", SQLITE_ERROR, ""},
        {1, "PRAGMA temp_store_directory = '" + d + "'", SQLITE_AUTH, ""},
        {1, "PRAGMA temp_store_directory", SQLITE_AUTH, ""},
        {7, "PRAGMA data_store_directory = '" + d + "'", SQLITE_AUTH, ""},
        {7, "PRAGMA hard_heap_limit = 1000", SQLITE_AUTH, ""},
        {7, "PRAGMA soft_heap_limit = 1000", SQLITE_AUTH, ""},
        {7, "PRAGMA trusted_schema = 1", SQLITE_AUTH, ""},
        {7, "PRAGMA busy_timeout = 100000000", SQLITE_AUTH, ""},
        {1, "PRAGMA locking_mode = EXCLUSIVE", SQLITE_AUTH, ""},
        {1, "PRAGMA locking_mode", SQLITE_OK, ""},
        {7, "PRAGMA trusted_schema", SQLITE_OK, ""},
        {7, "SELECT load_extension('libm.so.6')", SQLITE_ERROR, ""},
        {1, "VACUUM INTO '" + d + "/v1.db'", SQLITE_CANTOPEN, "v1.db"},
        {3, "VACUUM INTO '" + d + "/v3.db'", SQLITE_CANTOPEN, "v3.db"},
        {3, "ATTACH '" + d + "/a3.db' AS x", SQLITE_CANTOPEN, "a3.db"},
        {1, "ATTACH '" + d + "/other.db' AS x; INSERT INTO x.t VALUES(1)", SQLITE_READONLY, ""},
        {3, "ATTACH '" + d + "/other.db' AS x; INSERT INTO x.t VALUES(1); DETACH x", SQLITE_OK, ""},
        // Nor does printf fill a %c's huge precision one character at a time (seconds in one step).
        {1, "SELECT length(printf('%.*c', 999999999, 'x'))", SQLITE_TOOBIG, ""},
        {1, "SELECT length(format('%.*c%.*c', 600000, 'x', 600000, 'y'))", SQLITE_TOOBIG, ""},
        {1, "SELECT length(printf('%999999999c', 'x'))", SQLITE_TOOBIG, ""},
        {1, "SELECT length(zeroblob(1048577))", SQLITE_TOOBIG, ""},
        {1, "SELECT length(randomblob(1048577))", SQLITE_TOOBIG, ""},
        {1, "SELECT length(replace(printf('%.*c', 600000, 'x'), 'x', 'yy'))", SQLITE_TOOBIG, ""},
        // Pieces of 1000 bytes: SQLite grows the text by little more than each piece, and small
        // pieces made this row a minute of reallocations under AddressSanitizer.
        {1,
         "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
         "SELECT length(group_concat(printf('%.*c', 1000, 'a'))) FROM c",
         SQLITE_TOOBIG, ""},
        {3, "PRAGMA writable_schema = ON; DELETE FROM sqlite_master", SQLITE_ERROR, ""},
        {7, "VACUUM INTO '" + d + "/v7.db'", SQLITE_OK, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("rights " + std::to_string(r.rights) + ": " + r.sql);
        auth.users["u"] = {kDigest, r.rights};
        Login("u");
        ASSERT_EQ(Open(dir / "main.db"), SQLITE_OK);
        std::optional<std::string> msg;
        EXPECT_EQ(Exec(r.sql.c_str(), &msg), r.rc) << (msg ? *msg : "<null>");
        if (!r.mustNotExist.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir / r.mustNotExist));
        }
        EXPECT_EQ(sqlite3_temp_directory, nullptr);
        EXPECT_EQ(sqlite3_data_directory, nullptr);
        EXPECT_EQ(Exec("SELECT count(*) FROM t"), SQLITE_OK);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "v7.db"));  // a user with every right still may
    EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
}

// The gate's rules, path by path: SQLite's own temporary files always; a database file keeps
// create only with the create right and write only with the write right; journals and WAL files
// of a database that passed keep their flags; deleting needs the write right.
TEST(FileGate, DecidesByRightsAndKindOfFile) {
    const int rwc = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    struct Row {
        std::int32_t rights;
        const char* path;
        int flags;
        int result;
    } rows[] = {
        {1, nullptr, rwc | SQLITE_OPEN_TEMP_JOURNAL, rwc | SQLITE_OPEN_TEMP_JOURNAL},
        {0, nullptr, rwc | SQLITE_OPEN_TRANSIENT_DB, rwc | SQLITE_OPEN_TRANSIENT_DB},
        {7, "/d/a.db", rwc | SQLITE_OPEN_MAIN_DB, rwc | SQLITE_OPEN_MAIN_DB},
        {3, "/d/a.db", rwc | SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB},
        {1, "/d/a.db", rwc | SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB},
        {5, "/d/a.db", rwc | SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB},
        {0, "/d/a.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB},
        {3, "/d/a.db-journal", rwc | SQLITE_OPEN_MAIN_JOURNAL, rwc | SQLITE_OPEN_MAIN_JOURNAL},
        {1, "/d/a.db-wal", rwc | SQLITE_OPEN_WAL, rwc | SQLITE_OPEN_WAL},
        {7, "/d/a.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, -1},
        {7, "/d/a.db", SQLITE_OPEN_MAIN_DB, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.rights) + " " + (r.path ? r.path : "<temp>") + " " + std::to_string(r.flags));
        EXPECT_EQ(DecideOpen(FilePolicy{r.rights}, r.path, r.flags), r.result);
    }
    EXPECT_TRUE(MayDelete(FilePolicy{3}, "/d/a.db-journal"));
    EXPECT_FALSE(MayDelete(FilePolicy{5}, "/d/a.db-journal"));
    EXPECT_FALSE(MayDelete(FilePolicy{7}, nullptr));
}

// A statement that runs past QueryTimeout is interrupted and the connection goes on; one whose
// peer has gone stops although nobody killed it.
TEST_F(Executor, QueryTimeoutAndAGonePeerStopAStatement) {
    const char* endless = "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
    server.m_limits.iQueryTimeoutS = 1;
    Login();
    ASSERT_EQ(Open(dir / "q.db"), SQLITE_OK);
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> msg;
    EXPECT_EQ(Exec(endless, &msg), SQLITE_INTERRUPT);
    EXPECT_EQ(msg, std::optional<std::string>("interrupted"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(Exec("SELECT 1"), SQLITE_OK);

    server.m_limits.iQueryTimeoutS = 0;
    testutil::SendAll(sp.b, Frame(Req(CMD_EXEC).Str(endless).Body()));
    auto served = std::async(std::launch::async, [this] { return ctx->ServeRequest(sp.a, stack); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sp.CloseB();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(served.get(), STATUS_SEND_FAILED);
}

// A write that meets another connection's lock waits for it (BusyTimeout) instead of failing at
// once; the wait ends at once when its connection is killed.
TEST_F(Executor, AWriterWaitsForALockUntilKilled) {
    Login();
    MakeDb(dir / "w.db");
    ASSERT_EQ(Open(dir / "w.db"), SQLITE_OK);
    ASSERT_EQ(Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"), SQLITE_OK);

    std::atomic<bool> killed{false};
    testutil::SocketPair sp2;
    ConnectionContext other(&server, &killed);
    other.m_iRights = 7;
    CSocketStack st2;
    auto serve = [&](const Bytes& body) {
        testutil::SendAll(sp2.b, Frame(body));
        return std::async(std::launch::async, [&] { return other.ServeRequest(sp2.a, st2); });
    };
    auto readRc = [&]() {
        Bytes reply;
        EXPECT_TRUE(testutil::RecvFrame(sp2.b, reply, 60000));
        Reply r{reply};
        EXPECT_EQ(r.Int(), STATUS_OK);
        return r.Int();
    };
    ASSERT_EQ(serve(Req(CMD_OPEN).Str((dir / "w.db").c_str()).Int(6).Body()).get(), 0);
    ASSERT_EQ(readRc(), SQLITE_OK);

    // Overlapping writers: the second waits, and succeeds once the first commits.
    auto waiting = serve(Req(CMD_EXEC).Str("INSERT INTO t VALUES(2)").Body());
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_EQ(Exec("COMMIT"), SQLITE_OK);
    ASSERT_EQ(waiting.get(), 0);
    EXPECT_EQ(readRc(), SQLITE_OK);

    // A kill ends the wait long before the 5 s of BusyTimeout.
    ASSERT_EQ(Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(3)"), SQLITE_OK);
    auto blocked = serve(Req(CMD_EXEC).Str("INSERT INTO t VALUES(4)").Body());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    killed = true;
    ASSERT_EQ(blocked.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_EQ(readRc(), SQLITE_BUSY);
    ASSERT_EQ(Exec("COMMIT"), SQLITE_OK);
}

// The heap ceiling: an allocation that would pass it fails (the statement ends with
// SQLITE_NOMEM), and the connection works again once it is lifted.
TEST_F(Executor, TheHeapCeilingRefusesWhatWouldPassIt) {
    Login();
    ASSERT_EQ(Open(dir / "h.db"), SQLITE_OK);
    const std::int64_t iOld = HeapCeiling();
    EXPECT_GT(iOld, 0);  // sized to the machine by default
    SetHeapCeiling(HeapInUse() + 4 * 1024 * 1024);
    std::optional<std::string> msg;
    // Temporary tables held in memory: 20 MB of rows.
    const std::int32_t rc = Exec(
        "PRAGMA temp_store = MEMORY; CREATE TEMP TABLE m AS "
        "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
        "SELECT printf('%.200c', x) AS v FROM c",
        &msg);
    SetHeapCeiling(iOld);
    EXPECT_EQ(rc, SQLITE_NOMEM) << (msg ? *msg : "");
    EXPECT_EQ(Exec("SELECT 1"), SQLITE_OK);
}

// The gate lets a read-only user read a database in WAL mode (SQLite opens its -wal file for
// reading and writing even then), and a user without the create right write an existing one
// (its journal is a new file).
TEST_F(Executor, CompanionFilesOfAnAllowedDatabaseAreAllowed) {
    MakeDb(dir / "wal.db");
    MakeDb(dir / "plain.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "wal.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auth.users["reader"] = {kDigest, RIGHT_READ};
    Login("reader");
    ASSERT_EQ(Open(dir / "wal.db"), SQLITE_OK);
    auto rep = Call(Req(CMD_GET_TABLE).Str("SELECT count(*) AS n FROM t").Body());
    ASSERT_TRUE(rep);
    EXPECT_EQ(ReadTable(*rep), (Table{SQLITE_OK, std::nullopt, 1, 1, {"n", "1"}}));
    EXPECT_EQ(Exec("INSERT INTO t VALUES(2)"), SQLITE_READONLY);

    auth.users["writer"] = {kDigest, RIGHT_READ | RIGHT_WRITE};
    Login("writer");
    ASSERT_EQ(Open(dir / "plain.db"), SQLITE_OK);
    EXPECT_EQ(Exec("BEGIN; INSERT INTO t VALUES(1); COMMIT"), SQLITE_OK);
    EXPECT_FALSE(std::filesystem::exists(dir / "plain.db-journal"));  // made and deleted again
    ASSERT_EQ(Open(dir / "wal.db"), SQLITE_OK);
    EXPECT_EQ(Exec("INSERT INTO t VALUES(3)"), SQLITE_OK);
}
