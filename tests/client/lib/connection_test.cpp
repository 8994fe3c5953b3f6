// CSQLiteConnection against the real request engine on a loopback port, with real SQLite files.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "digest.h"
#include "protocol.h"
#include "server_context.h"
#include "sqlite_connection.h"
#include "test_server.h"
#include "testutil.h"

namespace {

using clienttest::CFakeServer;
using clienttest::CTestAuth;
using clienttest::CTestServer;

// Checks what CSQLiteConnection returns, and which state it keeps, after success, a refusal, an
// SQL error and a lost connection. The ClientConnection fixture gives each test its own server,
// user list and folder; ConnectTo opens the connection, and LoginAs also authenticates, which the
// server wants before it carries out other requests. A refusal or an SQL error leaves the
// connection up, while a failed exchange takes it down and needs a new Connect and login. Widen
// copies byte by byte and so suits ASCII text only.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The buffer has one place more than the digest for the closing null, and the array is copied into
// the returned string before it goes away. MakePasswordDigest gives 0 on success.
std::u16string Digest(const char16_t* strPassword) {
    char16_t out[kDigestChars + 1];
    EXPECT_EQ(MakePasswordDigest(strPassword, out), 0);
    return out;
}

// Turns a null pointer into a visible text, so a comparison tells null from empty and a failed
// check can print it.
std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// Every remote operation, each with a check that it gave its failure value.
struct OpCase {
    const char* name;
    // Gives true when the operation failed the way it should. The lambdas below capture nothing,
    // so they convert to this plain function pointer.
    bool (*gaveFailureValue)(CSQLiteConnection&);
};

// The failure value depends on the return type: false, -1 or a null pointer. The arguments are
// ordinary ones, so a failure comes from the state of the connection.
const OpCase kOps[] = {
    {"Authenticate", [](CSQLiteConnection& c) { return !c.Authenticate(u"dba", u"00"); }},
    {"Open", [](CSQLiteConnection& c) { return !c.Open(u"x.db"); }},
    {"Close", [](CSQLiteConnection& c) { return !c.Close(); }},
    {"Changes", [](CSQLiteConnection& c) { return c.Changes() == -1; }},
    {"LastInsertRowid", [](CSQLiteConnection& c) { return c.LastInsertRowid() == -1; }},
    {"LibVersion", [](CSQLiteConnection& c) { return c.LibVersion() == nullptr; }},
    {"Exec", [](CSQLiteConnection& c) { return !c.Exec(u"select 1"); }},
    {"GetTable",
     [](CSQLiteConnection& c) {
         // A failed GetTable still returns a table object, with no rows and no columns, so a
         // caller can walk it without testing the pointer first.
         CSQLiteTablePtr t = c.GetTable(u"select 1");
         return t && t->GetRowCount() == 0 && t->GetColCount() == 0 && !t->MoveFirst() && t->GetColName(0) == nullptr &&
                t->GetValue(0) == nullptr;
     }},
};

class ClientConnection : public ::testing::Test {
protected:
    void SetUp() override {
        sockio::Startup();
        // Two users for two levels of rights: dba may read, write and create, reader may only
        // read.
        m_auth.AddUser("dba", PasswordDigestHex(u"secret"), RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE);
        m_auth.AddUser("reader", PasswordDigestHex(u"read"), RIGHT_READ);
        // Port 0 stands for a server that does not listen; the test stops here instead of failing
        // at each connection.
        ASSERT_NE(m_server.Port(), 0);
    }

    // Opens the connection without logging in, so the caller has no rights yet.
    bool ConnectTo(CSQLiteConnection& c) {
        c.SetHost(u"127.0.0.1");
        c.m_wPort = m_server.Port();
        return c.Connect();
    }

    // Connected and authenticated (the dialog's way: the digest computed on the client).
    void LoginAs(CSQLiteConnection& c, const char16_t* strUser, const char16_t* strPassword) {
        // A failed ASSERT leaves only this function, not the test that called it; the test goes on
        // and its own checks fail next.
        ASSERT_TRUE(ConnectTo(c));
        ASSERT_TRUE(c.Authenticate(strUser, Digest(strPassword).c_str()));
    }

    std::u16string DbPath(const char16_t* strName) const { return Widen(m_dir.path.string()) + u"/" + strName; }

    testutil::TempDir m_dir;
    // Declared before m_server, which holds a pointer to it: members are destroyed in reverse
    // order, so the server goes first.
    CTestAuth m_auth;
    CTestServer m_server{&m_auth};
};

TEST_F(ClientConnection, StartsDisconnectedWithDefaults) {
    CSQLiteConnection c;
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.Socket(), -1);
    EXPECT_FALSE(c.HasAddressList());
    EXPECT_EQ(c.m_wPort, 1278);
    EXPECT_EQ(c.Host(), nullptr);
    EXPECT_EQ(c.LastError(), 0);
    EXPECT_EQ(c.LastErrorText(), nullptr);
}

TEST_F(ClientConnection, EveryOperationFailsAndSendsNothingWhenNotConnected) {
    CSQLiteConnection fresh;
    // An object that was connected once must behave like a fresh one after Disconnect, so both go
    // through the same loop.
    CSQLiteConnection closed;
    ASSERT_TRUE(ConnectTo(closed));
    closed.Disconnect();
    EXPECT_FALSE(closed.HasAddressList());
    for (CSQLiteConnection* c : {&fresh, &closed}) {
        for (const auto& op : kOps) {
            SCOPED_TRACE(op.name);
            EXPECT_TRUE(op.gaveFailureValue(*c));
            EXPECT_FALSE(c->IsConnected());
            EXPECT_EQ(c->Socket(), -1);
            // Being unconnected is not an SQLite error, so the last error stays 0.
            EXPECT_EQ(c->LastError(), 0);
        }
    }
    // The client's Connect can return before the server has accepted, so the counts are read only
    // after waiting for both events.
    ASSERT_TRUE(m_server.WaitAccepted(1));
    ASSERT_TRUE(m_server.WaitIdle());
    // The single connection is the one closed made itself. None served and no login seen prove
    // that no operation reconnected or sent anything.
    EXPECT_EQ(m_server.Accepted(), 1);
    EXPECT_EQ(m_server.Served(), 0);
    EXPECT_TRUE(m_auth.SeenCalls().empty());
}

TEST_F(ClientConnection, ConnectOnAConnectedObjectFailsAndKeepsTheConnection) {
    CSQLiteConnection c;
    ASSERT_TRUE(ConnectTo(c));
    const sockio::Socket s = c.Socket();
    EXPECT_NE(s, -1);
    EXPECT_TRUE(c.HasAddressList());
    // The second Connect reports failure but leaves the socket alone; the login below shows that
    // the old connection still works, and the accept count that no new one was made.
    EXPECT_FALSE(c.Connect());
    EXPECT_TRUE(c.IsConnected());
    EXPECT_EQ(c.Socket(), s);
    EXPECT_TRUE(c.Authenticate(u"dba", Digest(u"secret").c_str()));
    EXPECT_EQ(m_server.Accepted(), 1);
}

TEST_F(ClientConnection, NullHostAsksTheResolverForTheLocalHost) {
    CSQLiteConnection c;
    c.SetHost(u"somewhere");
    // Setting null removes the earlier name instead of keeping it; Connect then goes to the local
    // host.
    c.SetHost(nullptr);
    EXPECT_EQ(c.Host(), nullptr);
    c.m_wPort = m_server.Port();
    ASSERT_TRUE(c.Connect());
    EXPECT_TRUE(c.Authenticate(u"dba", Digest(u"secret").c_str()));
}

TEST_F(ClientConnection, ConnectFailuresLeaveNoSocketAndNoAddressList) {
    // A port that was just bound and released: nothing listens there.
    const sockio::Socket probe = sockio::ListenTcp4(0);
    ASSERT_NE(probe, sockio::kNoSocket);
    const std::uint16_t wFreePort = sockio::LocalPort(probe);
    sockio::Close(probe);

    // The cases with a bad host use the port of the running server, so only the host can be the
    // cause. Names under .invalid are reserved and do not resolve.
    struct Case {
        const char* name;
        const char16_t* host;
        std::uint16_t port;
    } cases[] = {
        {"nothing listening", u"127.0.0.1", wFreePort},
        {"port 0", u"127.0.0.1", 0},
        {"unresolvable host", u"no-such-host.invalid", m_server.Port()},
        {"empty host", u"", m_server.Port()},
        {"not a host name", u"bad host!", m_server.Port()},
        {"non-ASCII host", u"hôte.invalid", m_server.Port()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CSQLiteConnection c;
        c.SetHost(k.host);
        c.m_wPort = k.port;
        EXPECT_FALSE(c.Connect());
        EXPECT_FALSE(c.IsConnected());
        EXPECT_EQ(c.Socket(), -1);
        EXPECT_FALSE(c.HasAddressList());
        // Host and port stay for the next attempt.
        EXPECT_EQ(Text(c.Host()), k.host);
        EXPECT_EQ(c.m_wPort, k.port);
        EXPECT_EQ(c.Changes(), -1);
        // The same object connects once it is given a server.
        c.SetHost(u"127.0.0.1");
        c.m_wPort = m_server.Port();
        EXPECT_TRUE(c.Connect());
    }
}

TEST_F(ClientConnection, AuthenticateSendsWhatItIsGivenAndNullAsEmpty) {
    const std::u16string good = Digest(u"secret");
    // Differs from the right password only in the case of one letter, which must give another
    // digest.
    const std::u16string bad = Digest(u"Secret");
    // The last two fields hold what the server should have seen, in UTF-8: the ü of the last case
    // arrives as the two bytes C3 BC, and a null argument as empty text.
    struct Case {
        const char* name;
        const char16_t* user;
        const char16_t* digest;
        bool accepted;
        std::string seenUser;
        std::string seenDigest;
    } cases[] = {
        {"right user and digest", u"dba", good.c_str(), true, "dba", PasswordDigestHex(u"secret")},
        {"wrong digest", u"dba", bad.c_str(), false, "dba", PasswordDigestHex(u"Secret")},
        {"unknown user", u"nobody", good.c_str(), false, "nobody", PasswordDigestHex(u"secret")},
        {"null user", nullptr, good.c_str(), false, "", PasswordDigestHex(u"secret")},
        {"null digest", u"dba", nullptr, false, "dba", ""},
        {"non-ASCII user", u"Jürgen", good.c_str(), false, "J\xC3\xBCrgen", PasswordDigestHex(u"secret")},
    };
    // Changes gives -1 even after a successful login, as no database is open; LibVersion is what
    // tells the accepted case from the refused ones.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CSQLiteConnection c;
        ASSERT_TRUE(ConnectTo(c));
        EXPECT_EQ(c.Authenticate(k.user, k.digest), k.accepted);
        EXPECT_TRUE(c.IsConnected());
        EXPECT_EQ(c.LastError(), 0);
        // The list grows over all the cases, so the call of this round is the last entry.
        const auto seen = m_auth.SeenCalls();
        ASSERT_FALSE(seen.empty());
        // The server received texts, never the null string.
        ASSERT_TRUE(seen.back().strUser.has_value());
        ASSERT_TRUE(seen.back().strDigest.has_value());
        EXPECT_EQ(*seen.back().strUser, k.seenUser);
        EXPECT_EQ(*seen.back().strDigest, k.seenDigest);
        // Without rights every other call is refused, and the connection stays.
        EXPECT_EQ(c.Changes() == -1 && c.LibVersion() == nullptr, !k.accepted);
        EXPECT_TRUE(c.IsConnected());
    }
}

TEST_F(ClientConnection, RefusedAuthenticationTakesEarlierRightsAway) {
    CSQLiteConnection c;
    LoginAs(c, u"dba", u"secret");
    ASSERT_TRUE(c.Open(DbPath(u"a.db").c_str()));
    // Zero, not -1: the rights and the open database are both in place before the second login
    // takes them away.
    EXPECT_EQ(c.Changes(), 0);
    EXPECT_FALSE(c.Authenticate(u"dba", Digest(u"wrong").c_str()));
    EXPECT_EQ(c.Changes(), -1);
    EXPECT_FALSE(c.Exec(u"create table t(x)"));
    EXPECT_EQ(c.LastError(), 0);  // a refusal is not an SQLite error
    // Close fails here for lack of rights; a user with rights gets true from it even with no
    // database open.
    EXPECT_FALSE(c.Close());
    EXPECT_TRUE(c.IsConnected());
}

TEST_F(ClientConnection, ReadOnlyUserGetsAReadOnlyDatabase) {
    const std::u16string path = DbPath(u"shared.db");
    {
        // The block ends the writer's connection before the reader starts. The file has to exist
        // by then, since a reader cannot create one.
        CSQLiteConnection writer;
        LoginAs(writer, u"dba", u"secret");
        ASSERT_TRUE(writer.Open(path.c_str()));
        ASSERT_TRUE(writer.Exec(u"create table t(x); insert into t values ('one');"));
    }
    CSQLiteConnection c;
    LoginAs(c, u"reader", u"read");
    // The client always asks for read-write and create; the server narrows that to read-only.
    ASSERT_TRUE(c.Open(path.c_str()));
    CSQLiteTablePtr t = c.GetTable(u"select x from t");
    ASSERT_EQ(t->GetRowCount(), 1);
    EXPECT_EQ(Text(t->GetValue(0)), u"one");

    EXPECT_FALSE(c.Exec(u"insert into t values ('two')"));
    // This refusal comes from SQLite, which opened the file read-only, so it sets the last error;
    // a call refused for lack of rights leaves it at 0.
    EXPECT_EQ(c.LastError(), SQLITE_READONLY);
    EXPECT_EQ(Text(c.LastErrorText()), u"attempt to write a readonly database");
    EXPECT_TRUE(c.IsConnected());

    // Nor may a reader create a file.
    EXPECT_FALSE(c.Open(DbPath(u"new.db").c_str()));
    EXPECT_EQ(c.LastError(), SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "new.db"));
}

TEST_F(ClientConnection, SqlErrorsBecomeTheLastErrorAndStayUntilTheNextConnect) {
    CSQLiteConnection c;
    LoginAs(c, u"dba", u"secret");
    ASSERT_TRUE(c.Open(DbPath(u"e.db").c_str()));

    EXPECT_FALSE(c.Exec(u"SELEC 1"));
    EXPECT_EQ(c.LastError(), SQLITE_ERROR);
    EXPECT_EQ(Text(c.LastErrorText()), u"near \"SELEC\": syntax error");

    // Success never clears the last error.
    EXPECT_TRUE(c.Exec(u"create table t(x)"));
    EXPECT_EQ(c.LastError(), SQLITE_ERROR);
    EXPECT_EQ(Text(c.LastErrorText()), u"near \"SELEC\": syntax error");

    // The error reaches the caller through LastError only; the table itself looks like that of a
    // select without rows.
    CSQLiteTablePtr t = c.GetTable(u"select * from missing");
    EXPECT_EQ(t->GetRowCount(), 0);
    EXPECT_EQ(t->GetColCount(), 0);
    EXPECT_EQ(c.LastError(), SQLITE_ERROR);
    EXPECT_EQ(Text(c.LastErrorText()), u"no such table: missing");

    // A failed open keeps the database that was open.
    EXPECT_FALSE(c.Open(DbPath(u"no/such/folder/x.db").c_str()));
    EXPECT_EQ(c.LastError(), SQLITE_CANTOPEN);
    EXPECT_EQ(Text(c.LastErrorText()), u"unable to open database file");
    // Table t exists only in e.db, so this insert succeeds only if that database is still the open
    // one.
    EXPECT_TRUE(c.Exec(u"insert into t values (1)"));
    EXPECT_EQ(c.Changes(), 1);

    c.Disconnect();
    EXPECT_EQ(c.LastError(), SQLITE_CANTOPEN);  // Disconnect leaves it
    ASSERT_TRUE(ConnectTo(c));
    // The new connection is what clears the error: Connect resets both the code and the text.
    EXPECT_EQ(c.LastError(), 0);
    EXPECT_EQ(c.LastErrorText(), nullptr);
}

TEST_F(ClientConnection, ChangesAndRowidsNeedADatabase) {
    CSQLiteConnection c;
    LoginAs(c, u"dba", u"secret");
    // Logged in but without a database, both calls give -1 and the connection stays up.
    EXPECT_EQ(c.Changes(), -1);
    EXPECT_EQ(c.LastInsertRowid(), -1);
    EXPECT_TRUE(c.IsConnected());

    ASSERT_TRUE(c.Open(DbPath(u"r.db").c_str()));
    ASSERT_TRUE(c.Exec(u"create table t(x)"));
    ASSERT_TRUE(c.Exec(u"insert into t values (1), (2), (3)"));
    EXPECT_EQ(c.Changes(), 3);
    EXPECT_EQ(c.LastInsertRowid(), 3);

    // The wire carries the low 32 bits of the row id.
    struct Case {
        const char16_t* rowid;
        std::int32_t expected;
    } cases[] = {
        {u"5", 5}, {u"2147483647", INT32_MAX}, {u"2147483648", INT32_MIN}, {u"4294967297", 1}, {u"4294967298", 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.expected));
        // The row id is set by hand, which reaches the large values without filling the table.
        ASSERT_TRUE(c.Exec((std::u16string(u"insert into t(rowid, x) values (") + k.rowid + u", 0)").c_str()));
        EXPECT_EQ(c.LastInsertRowid(), k.expected);
        EXPECT_EQ(c.Changes(), 1);
    }

    EXPECT_TRUE(c.Close());
    EXPECT_EQ(c.Changes(), -1);
    EXPECT_TRUE(c.Close());  // no database: still carried out
    EXPECT_TRUE(c.IsConnected());
}

TEST_F(ClientConnection, LibVersionNeedsRightsAndBelongsToTheCaller) {
    CSQLiteConnection c;
    ASSERT_TRUE(ConnectTo(c));
    EXPECT_EQ(c.LibVersion(), nullptr);
    EXPECT_TRUE(c.IsConnected());
    ASSERT_TRUE(c.Authenticate(u"reader", Digest(u"read").c_str()));
    // The text is in memory owned by the caller, which the unique_ptr frees.
    std::unique_ptr<char16_t[]> v = c.LibVersion();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::u16string(v.get()), Widen(sqlite3_libversion()));
}

TEST_F(ClientConnection, GetTableShapes) {
    CSQLiteConnection c;
    LoginAs(c, u"dba", u"secret");
    ASSERT_TRUE(c.Open(DbPath(u"g.db").c_str()));
    ASSERT_TRUE(c.Exec(u"create table t(a, b); insert into t values (1, 'x'), (2, NULL), (3, '');"));

    // The cells are listed row by row. A result without rows has no columns either, so the first
    // select gives 0 columns and no names although it asks for a and b.
    struct Case {
        const char* name;
        const char16_t* sql;
        std::int32_t rows, cols;
        std::vector<std::u16string> names;
        std::vector<std::u16string> cells;
    } cases[] = {
        {"no rows", u"select a, b from t where 0", 0, 0, {}, {}},
        {"statement without a result", u"update t set a = a where 0", 0, 0, {}, {}},
        {"rows and columns, nulls as empty",
         u"select a, b from t order by a",
         3,
         2,
         {u"a", u"b"},
         {u"1", u"x", u"2", u"", u"3", u""}},
        {"one aggregate", u"select count(*) as n from t", 1, 1, {u"n"}, {u"3"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CSQLiteTablePtr t = c.GetTable(k.sql);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->GetRowCount(), k.rows);
        EXPECT_EQ(t->GetColCount(), k.cols);
        std::vector<std::u16string> names;
        for (std::int32_t i = 0; i < t->GetColCount(); ++i) names.push_back(Text(t->GetColName(i)));
        EXPECT_EQ(names, k.names);
        // The index one past the last column gives a null pointer, also for a table without
        // columns, where that index is 0.
        EXPECT_EQ(t->GetColName(t->GetColCount()), nullptr);
        // The dialog's walk.
        std::vector<std::u16string> cells;
        // MoveFirst gives false on an empty table and otherwise stands on the first row already,
        // so the row is read before the first MoveNext.
        if (t->MoveFirst()) {
            do {
                // Text would show a null pointer as <null>; the empty cell expected for the NULL
                // of row 2 therefore proves that the table gives an empty string.
                for (std::int32_t i = 0; i < t->GetColCount(); ++i) cells.push_back(Text(t->GetValue(i)));
            } while (t->MoveNext());
        }
        EXPECT_EQ(cells, k.cells);
        EXPECT_EQ(c.LastError(), 0);
    }
}

TEST_F(ClientConnection, MultibyteTextsRoundTrip) {
    CSQLiteConnection c;
    LoginAs(c, u"dba", u"secret");
    ASSERT_TRUE(c.Open(DbPath(u"データ.db").c_str()));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "データ.db"));

    // The emoji lies outside the basic plane: two UTF-16 units on the client, four bytes in UTF-8.
    // Both directions of the conversion have to keep the pair together.
    const std::u16string value = u"Grüße 日本 😀";
    ASSERT_TRUE(c.Exec(u"create table \"表\"(\"列\")"));
    ASSERT_TRUE(c.Exec((u"insert into \"表\" values ('" + value + u"')").c_str()));
    CSQLiteTablePtr t = c.GetTable(std::u16string_view(u"select \"列\" from \"表\""));
    ASSERT_EQ(t->GetRowCount(), 1);
    EXPECT_EQ(Text(t->GetColName(0)), u"列");
    EXPECT_EQ(Text(t->GetValue(0)), value);

    // The server's error texts come back converted too.
    EXPECT_FALSE(c.Exec(u"select * from 日本"));
    EXPECT_EQ(Text(c.LastErrorText()), u"no such table: 日本");
}

TEST_F(ClientConnection, StringViewOverloadsSendTheViewedText) {
    CSQLiteConnection c;
    const std::u16string host = u"127.0.0.1 and more";
    c.SetHost(std::u16string_view(host).substr(0, 9));
    EXPECT_EQ(Text(c.Host()), u"127.0.0.1");
    c.m_wPort = m_server.Port();
    ASSERT_TRUE(c.Connect());
    const std::u16string digest = Digest(u"secret");
    ASSERT_TRUE(c.Authenticate(std::u16string(u"dba"), std::u16string_view(digest)));
    const std::u16string path = DbPath(u"v.db");
    ASSERT_TRUE(c.Open(std::u16string_view(path)));
    const std::u16string sql = u"create table t(x); insert into t values ('ü'); -- and no more";
    // 18 characters for the create statement, 22 up to the bracket and 6 for ('ü'); make 46, so
    // the view ends right after the second semicolon.
    ASSERT_TRUE(c.Exec(std::u16string_view(sql).substr(0, 46)));
    CSQLiteTablePtr t = c.GetTable(std::u16string(u"select x from t"));
    ASSERT_EQ(t->GetRowCount(), 1);
    EXPECT_EQ(Text(t->GetValue(0)), u"ü");
}

TEST_F(ClientConnection, ServerEndingTheConnectionDisconnectsTheClient) {
    CSQLiteConnection c;
    LoginAs(c, u"dba", u"secret");
    ASSERT_TRUE(c.Open(DbPath(u"k.db").c_str()));
    ASSERT_TRUE(m_server.DropConnections());

    // The client learns of the loss through this request, which gives its usual failure value and
    // takes down the socket and the address list.
    EXPECT_EQ(c.Changes(), -1);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.Socket(), -1);
    EXPECT_FALSE(c.HasAddressList());
    EXPECT_EQ(c.LibVersion(), nullptr);

    // Host and port survive; a new connection starts without rights or database.
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(c.LibVersion(), nullptr);
    ASSERT_TRUE(c.Authenticate(u"dba", Digest(u"secret").c_str()));
    // The login is back, but k.db was open on the old connection only, so there is no database to
    // count changes for.
    EXPECT_EQ(c.Changes(), -1);
    EXPECT_TRUE(c.IsConnected());
}

TEST_F(ClientConnection, DisconnectAndDestructionEndTheServersSide) {
    {
        CSQLiteConnection c;
        LoginAs(c, u"dba", u"secret");
        c.Disconnect();
        EXPECT_TRUE(m_server.WaitIdle());
        // The same object can connect again after Disconnect; this second connection is left open
        // for the destructor to end.
        LoginAs(c, u"dba", u"secret");
        EXPECT_EQ(m_server.Active(), 1);
    }
    EXPECT_TRUE(m_server.WaitIdle());
    EXPECT_EQ(m_server.Accepted(), 2);
}

TEST(ClientConnectionSend, SendFailureDisconnects) {
    CFakeServer fake({}, CFakeServer::Mode::kReset);
    ASSERT_NE(fake.Port(), 0);
    CSQLiteConnection c;
    c.SetHost(u"127.0.0.1");
    c.m_wPort = fake.Port();
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(fake.WaitAnswered());
    // Wait (bounded) until the reset has arrived, so that the next send is the one that fails.
    pollfd p{c.Socket(), POLLIN, 0};
    // poll also returns 1 for an error or a hang-up, so the arriving reset ends the wait although
    // only POLLIN was asked for.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // A link of its own on the same socket shows the status of the failed send, which Changes
    // hides behind -1. The connected flag in c is not touched, so c still tries to send below and
    // has to find the failure itself.
    ExchangeLink link;
    link.m_iSocket = c.Socket();
    link.m_bConnected = true;
    EXPECT_EQ(RequestChanges(link, nullptr), STATUS_SEND_FAILED);

    EXPECT_EQ(c.Changes(), -1);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.Socket(), -1);
    EXPECT_FALSE(c.HasAddressList());
}

}  // namespace
