// Untrusted SQL against the real server program: each attack of a peer with few rights, and
// after it the server alive, another user's connection still served, and no file made where
// none may be; then the bounds on work, locks, connections and logins.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

using namespace testserver;

namespace {

// Three users, all with the password of kDigest: rights 1, 3 and 7.
std::string Settings(std::uint16_t port, const std::string& strExtra = "") {
    std::string s = "[Quorvel]\nServerPort=" + std::to_string(port) + "\n" + strExtra + "NumUsers=3\n";
    const char* names[] = {"ro", "rw", "dba"};
    const int rights[] = {1, 3, 7};
    for (int i = 0; i < 3; ++i)
        s += "\n[Quorvel_User" + std::to_string(i) + "]\nUserName=" + names[i] + "\nPassWord=" + kDigest +
             "\nRights=" + std::to_string(rights[i]) + "\n";
    return s;
}

class UntrustedSql : public ::testing::Test {
protected:
    testutil::TempDir dir;
    std::uint16_t port = FreePort();
    std::unique_ptr<ServerProcess> server;

    void Start(const std::string& strExtra = "") {
        server = std::make_unique<ServerProcess>(dir.path, Settings(port, strExtra));
        ASSERT_TRUE(server->Start(port)) << server->Output();
    }
    RawClient Login(const char* user, const std::string& db = "") {
        RawClient c(port, 60000);
        EXPECT_TRUE(c.Auth(user, kDigest));
        if (!db.empty()) {
            EXPECT_TRUE(c.Open((dir.path / db).string()));
        }
        return c;
    }
    long Rss() { return ProcStatus(server->Pid(), "VmRSS"); }
    long Threads() { return ProcStatus(server->Pid(), "Threads"); }
};

}  // namespace

TEST_F(UntrustedSql, AttacksFailAndHarmNobodyElse) {
    Start();
    {
        RawClient setup = Login("dba", "main.db");
        ASSERT_TRUE(setup.Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
    }
    RawClient other = Login("dba", "main.db");  // another user's connection, kept all along
    const std::string d = dir.path.string();
    const long rssBefore = Rss();
    struct Row {
        const char* user;
        std::string sql;
        bool bTable;          // sent as GET_TABLE rather than EXEC
        std::int32_t rc;      // SQLite's result code in the reply
        std::string notMade;  // a file that must not exist afterwards
    } rows[] = {
        // Set a tokenizer to an address of the peer's choosing, then use it: a crash before.
        {"ro", "SELECT fts3_tokenizer('simple', x'4141414141414141')", false, 1, ""},
        {"ro", "CREATE VIRTUAL TABLE temp.f USING fts3(tokenize=simple); INSERT INTO temp.f VALUES('a b')", false, 0, ""},
        {"ro", "SELECT hex(fts3_tokenizer('simple'))", true, 1, ""},
        {"ro", "VACUUM INTO '" + d + "/stolen1.db'", false, 14, "stolen1.db"},
        {"rw", "VACUUM INTO '" + d + "/stolen3.db'", false, 14, "stolen3.db"},
        {"rw", "ATTACH '" + d + "/new3.db' AS n", false, 14, "new3.db"},
        {"ro", "PRAGMA temp_store_directory = '" + d + "/nowhere'", false, 23, ""},
        {"ro", "SELECT length(printf('%.*c', 999999999, 'x'))", true, 18, ""},
        {"ro", "SELECT length(printf('%.*c', 999999999, 'x')), length(printf('%.*c', 999999999, 'y'))", true, 18, ""},
        {"ro", "SELECT zeroblob(1048577)", true, 18, ""},
        {"ro", "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c) SELECT x, 'padding' FROM c", true, 18, ""},
        {"ro", "PRAGMA locking_mode = EXCLUSIVE", false, 23, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.user) + ": " + r.sql);
        RawClient c = Login(r.user, "main.db");
        EXPECT_EQ(r.bTable ? c.TableRc(r.sql) : c.ExecRc(r.sql), r.rc);
        EXPECT_TRUE(c.Ping());  // the attacker's own connection goes on
        EXPECT_FALSE(server->Exited());
        EXPECT_EQ(other.RowCount("SELECT x FROM t"), 1);
        // A large sort of another user still has its temporary files.
        EXPECT_EQ(other.RowCount("WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c WHERE x < 50000) "
                                 "SELECT x FROM c ORDER BY random() LIMIT 1"),
                  1);
        if (!r.notMade.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir.path / r.notMade));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path / "nowhere"));
    // The gigabyte values were never built: the server grew by far less than one of them.
    EXPECT_LT(Rss() - rssBefore, 300 * 1024) << "kB";
    // The user with every right still makes a copy with VACUUM INTO.
    RawClient dba = Login("dba", "main.db");
    EXPECT_EQ(dba.ExecRc("VACUUM INTO '" + d + "/copy.db'"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "copy.db"));
    EXPECT_EQ(server->Stop(), 0);
}

TEST_F(UntrustedSql, OverlappingWritersBothSucceed) {
    Start();
    {
        RawClient dba = Login("dba", "w.db");
        ASSERT_TRUE(dba.Exec("CREATE TABLE t(x)"));
    }
    RawClient a = Login("rw", "w.db");
    RawClient b = Login("rw", "w.db");
    ASSERT_TRUE(a.Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"));
    ASSERT_TRUE(b.Send(Request(8, Str("INSERT INTO t VALUES(2)"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(a.Exec("COMMIT"));
    Bytes reply;
    ASSERT_TRUE(testutil::RecvFrame(b.Fd(), reply, 60000));
    EXPECT_EQ(IntAt(reply, 4), 0);  // it waited its turn instead of "database is locked"
    EXPECT_EQ(a.RowCount("SELECT x FROM t"), 2);
}

TEST_F(UntrustedSql, AnIdleTransactionIsEndedAndItsLocksGo) {
    Start("IdleTransactionTimeout=2\n");
    {
        RawClient dba = Login("dba", "i.db");
        ASSERT_TRUE(dba.Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
    }
    RawClient idle = Login("ro", "i.db");
    ASSERT_TRUE(idle.Exec("BEGIN"));
    ASSERT_EQ(idle.RowCount("SELECT x FROM t"), 1);
    // Without a transaction the same silence is fine.
    RawClient quiet = Login("ro", "i.db");
    EXPECT_TRUE(idle.EndedWithoutReply() || WaitFor([&] { return idle.EndedWithoutReply(); }, 60000));
    EXPECT_TRUE(quiet.Ping());
    RawClient writer = Login("rw", "i.db");
    EXPECT_TRUE(writer.Exec("INSERT INTO t VALUES(2)"));
    EXPECT_NE(server->Output().find("reason=\"idle transaction (IdleTransactionTimeout)\""), std::string::npos);
}

TEST_F(UntrustedSql, AQueryWhoseClientHasGoneStops) {
    Start();
    RawClient dba = Login("dba", "o.db");
    ASSERT_TRUE(WaitFor([&] { return Threads() > 0; }, 5000));
    // The start-up probe's thread may still be ending: the baseline is the fewest seen a while.
    long iBase = Threads();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        iBase = std::min(iBase, Threads());
    }
    {
        RawClient orphan = Login("ro", "o.db");
        ASSERT_TRUE(orphan.Send(Request(8, Str("WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c) "
                                               "SELECT count(*) FROM c"))));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_GE(Threads(), iBase + 1);
    }  // closed with the query running
    EXPECT_TRUE(WaitFor([&] { return Threads() == iBase; }, 60000)) << Threads() << " threads";
    EXPECT_TRUE(dba.Ping());
}

TEST_F(UntrustedSql, ConnectionLimitAndAuthTimeout) {
    Start("MaxConnections=4\nAuthTimeout=3\n");
    // A flood of connections that never authenticate cannot lock a real user out.
    std::vector<RawClient> flood;
    for (int i = 0; i < 4; ++i) {
        flood.emplace_back(port, 60000);
        ASSERT_TRUE(flood.back().Ping());
    }
    RawClient user = Login("ro");
    EXPECT_TRUE(user.Ping());
    EXPECT_TRUE(flood.front().EndedWithoutReply());  // the longest waiting made room
    // The rest are ended by AuthTimeout.
    for (size_t i = 1; i < flood.size(); ++i)
        EXPECT_TRUE(flood[i].EndedWithoutReply() || WaitFor([&] { return flood[i].EndedWithoutReply(); }, 60000));
    // All four places held by authenticated users: a fifth is closed at once.
    std::vector<RawClient> users;
    for (int i = 0; i < 3; ++i) users.push_back(Login("ro"));
    RawClient fifth(port, 60000);
    EXPECT_TRUE(fifth.EndedWithoutReply());
    for (auto& u : users) EXPECT_TRUE(u.Ping());
    EXPECT_TRUE(user.Ping());
    EXPECT_NE(server->Output().find("connection limit reached"), std::string::npos);
    // Each ending is logged with its own reason (the line follows the close, so it is waited for).
    for (const char* why : {"reason=\"limit: the oldest connection without rights made room\"",
                            "reason=\"not authenticated in time (AuthTimeout)\""})
        EXPECT_TRUE(WaitFor([&] { return server->Output().find(why) != std::string::npos; }, 20000)) << why << "\n"
                                                                                                     << server->Output();
}

TEST_F(UntrustedSql, FailedLoginsFromOneAddressAreSlowed) {
    Start();
    RawClient guesser(port, 60000);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(guesser.Auth("ro", "0000"));
    // Three failures and the reply after the third go free, then waits of 100, 200 and 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
    RawClient real(port, 60000);
    EXPECT_TRUE(real.Auth("ro", kDigest));  // a correct login is slowed, never refused
    EXPECT_TRUE(real.Ping());
}

// A connection whose request was large gives its buffers back: many idle connections that each
// once sent a frame of a megabyte hold little. (The requests come before authentication, so they
// are answered without SQL: what is measured is the connections' own buffers.)
TEST_F(UntrustedSql, IdleConnectionsDoNotKeepTheBuffersOfLargeRequests) {
#ifdef QV_SANITIZED_SERVER
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory (its quarantine): resident size says nothing";
#endif
    Start();
    const long rssBefore = Rss();
    std::vector<RawClient> idle;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(port, 60000);
        ASSERT_EQ(idle.back().Status(Request(8, Str(std::string(1000000, 'x')))), 9);  // not authorized
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // all idle for more than a second
    for (auto& c : idle) ASSERT_TRUE(c.Ping());
    // Each connection took in a megabyte; kept, that would be 100 MB.
    EXPECT_LT(Rss() - rssBefore, 60 * 1024) << "kB";
}
