#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "protocol.h"
#include "server_context.h"
#include "testutil.h"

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
    Req& Str(const char* t) { s.PushString(t); return *this; }
    Req& Int(std::int32_t i) { s.PushInt(i); return *this; }
    Bytes Body() const { return Bytes(s.Data(), s.Data() + s.Used()); }
};

// Reads a reply body value by value.
struct Reply {
    Bytes b;
    size_t pos = 0;
    std::int32_t Int() {
        EXPECT_LE(pos + 4, b.size());
        if (pos + 4 > b.size()) return INT32_MIN;
        std::uint32_t u = b[pos] | b[pos + 1] << 8 | b[pos + 2] << 16 | std::uint32_t(b[pos + 3]) << 24;
        pos += 4;
        return static_cast<std::int32_t>(u);
    }
    std::optional<std::string> Str() {
        EXPECT_LT(pos, b.size());
        if (pos >= b.size()) return "<missing>";
        std::uint32_t c = b[pos++];
        if (c == 0) return std::nullopt;
        if (c == 0xFF) { c = static_cast<std::uint32_t>(Int()); }
        std::string s(reinterpret_cast<const char*>(b.data() + pos), c - 1);
        pos += c;
        return s;
    }
    bool AtEnd() const { return pos == b.size(); }
};

Bytes Frame(const Bytes& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    Bytes f = B({int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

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
    struct Row { const char* name; const char* user; const char* digest; std::int32_t status; } rows[] = {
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
    struct Row { std::int32_t rights, requested; Effect effect; } rows[] = {
        {1, 6, kReadOnly},        {3, 6, kReadWrite},      {7, 6, kReadWriteCreate},
        {4, 6, kRejected},        {5, 6, kRejected},       {2, 1, kReadOnly},
        {1, 0, kReadOnly},        {7, 2, kReadWrite},      {6, 1, kReadOnly},
        // Bits other than 1, 2 and 4 never reach SQLite: 0x80 (in-memory) would keep the file from
        // being created on disk, 0x08 (delete on close) would remove it.
        {7, 6 | 0x80 | 0x08 | 0x40, kReadWriteCreate},
    };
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
    struct Row { const char* sql; std::int32_t rc; const char* msg; } rows[] = {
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
    struct Row { const char* sql; std::int32_t rows, cols; std::vector<std::optional<std::string>> cells; } rows[] = {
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
    struct Row { const char* id; std::int32_t sent; } rows[] = {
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
    struct Row { const char* name; Bytes body; std::int32_t serve; std::int32_t status; } rows[] = {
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
        EXPECT_EQ(Status(Req(CMD_PING).Body()), STATUS_OK);  // the connection goes on
        EXPECT_EQ(Status(Req(CMD_LIBVERSION).Body()), STATUS_OK);  // with its rights
    }
}

TEST_F(Executor, TransportFailuresEndTheConnection) {
    struct Row { const char* name; Bytes wire; std::int32_t serve; } rows[] = {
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
