// DataRoot against the real program: which paths a client may open, ATTACH and VACUUM INTO
// once the server confines them to one folder, and that without the key nothing changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "server_process.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testserver::RawClient;
using testserver::Request;

namespace {

constexpr std::int32_t kCantOpen = 14;  // SQLITE_CANTOPEN

std::string Users(std::uint16_t port, const std::string& strDataRoot) {
    // dba has every right; "writer" (password "q") may read and write but not create.
    std::string s = "[Quorvel]\nServerPort=" + std::to_string(port) + "\n";
    if (!strDataRoot.empty()) s += "DataRoot=" + strDataRoot + "\n";
    s += std::string("NumUsers=2\n\n[Quorvel_User0]\nUserName=") + testserver::kUser + "\nPassWord=" + testserver::kDigest +
         "\nRights=7\n\n[Quorvel_User1]\nUserName=writer\nPassWord=" + testserver::kDigestQ + "\nRights=3\n";
    return s;
}

// T/prog (the program and its settings), T/root (the data root) with a.db, sub/, a link out/
// to T/outside and a link link.db to T/outside/x.db; T/outside/x.db.
class DataRootE2ETest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::string base, root, outside;
    std::uint16_t port = 0;
    std::optional<testserver::ServerProcess> server;

    void SetUp() override {
        base = fs::canonical(tmp.path).string();
        root = base + "/root";
        outside = base + "/outside";
        fs::create_directories(base + "/prog");
        fs::create_directories(root + "/sub");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, root + "/out");
        fs::create_symlink(outside + "/x.db", root + "/link.db");
        MakeDatabase(root + "/a.db");
        MakeDatabase(outside + "/x.db");
    }
    // An empty file is an empty database to SQLite.
    void MakeDatabase(const std::string& path) { testserver::WriteFile(path, ""); }
    void Start(const std::string& strDataRoot) {
        port = testutil::FreePort();
        server.emplace(base + "/prog", Users(port, strDataRoot));
        ASSERT_TRUE(server->Start(port)) << server->Output();
    }
};

TEST_F(DataRootE2ETest, PathsAreTakenUnderTheRootAndKeptThere) {
    Start(root + "/sub/..");  // the configured text need not be canonical
    struct Case {
        const char* what;
        std::string path;
        std::int32_t rc;      // SQLite's result of the open
        std::string created;  // a file the open must have made ("" for none)
    } cases[] = {
        {"inside, existing", "a.db", 0, ""},
        {"a new file inside", "new.db", 0, root + "/new.db"},
        {"a new file in a sub-folder", "sub/n.db", 0, root + "/sub/n.db"},
        {"'..' that stays inside", "sub/../b.db", 0, root + "/b.db"},
        {"absolute, inside", root + "/c.db", 0, root + "/c.db"},
        {"'..' out", "../outside/y.db", kCantOpen, ""},
        {"'..' out to an existing file", "../outside/x.db", kCantOpen, ""},
        {"absolute, outside", outside + "/z.db", kCantOpen, ""},
        {"absolute, system", "/etc/passwd", kCantOpen, ""},
        {"a folder link out", "out/w.db", kCantOpen, ""},
        {"a file link out", "link.db", kCantOpen, ""},
        {"the root itself", ".", kCantOpen, ""},
    };
    RawClient c(port);
    ASSERT_TRUE(c.Auth());
    for (const Case& k : cases) {
        EXPECT_EQ(c.OpenRc(k.path), k.rc) << k.what << ": " << k.path;
        if (!k.created.empty()) {
            EXPECT_TRUE(fs::exists(k.created)) << k.what;
        }
    }
    // Nothing was made outside the root.
    for (const char* f : {"/y.db", "/z.db", "/w.db"}) EXPECT_FALSE(fs::exists(outside + f)) << f;

    // ATTACH and VACUUM INTO go through the same rule.
    ASSERT_EQ(c.OpenRc("a.db"), 0);
    ASSERT_EQ(c.ExecRc("create table t(x); insert into t values (1)"), 0);
    struct Sql {
        const char* what;
        std::string sql;
        bool ok;
        std::string file;  // made when ok, absent when refused
    } sqls[] = {
        {"ATTACH inside", "attach 'sub/att.db' as a1", true, root + "/sub/att.db"},
        {"ATTACH '..' out", "attach '../outside/att.db' as a2", false, outside + "/att.db"},
        {"ATTACH absolute out", "attach '" + outside + "/att2.db' as a3", false, outside + "/att2.db"},
        {"ATTACH through a link", "attach 'out/att3.db' as a4", false, outside + "/att3.db"},
        {"VACUUM INTO inside", "vacuum into 'copy.db'", true, root + "/copy.db"},
        {"VACUUM INTO '..' out", "vacuum into '../outside/copy.db'", false, outside + "/copy.db"},
        {"VACUUM INTO absolute out", "vacuum into '" + outside + "/copy2.db'", false, outside + "/copy2.db"},
    };
    for (const Sql& s : sqls) {
        const std::int32_t rc = c.ExecRc(s.sql);
        if (s.ok) {
            EXPECT_EQ(rc, 0) << s.what;
            EXPECT_TRUE(fs::exists(s.file)) << s.what;
        } else {
            EXPECT_EQ(rc, kCantOpen) << s.what;
            EXPECT_FALSE(fs::exists(s.file)) << s.what;
        }
    }
    // The copy made inside is a database of its own with the row.
    ASSERT_EQ(c.OpenRc("copy.db"), 0);
    EXPECT_EQ(c.RowCount("select x from t"), 1);
}

TEST_F(DataRootE2ETest, ANewFileNeedsTheCreateRightInsideToo) {
    Start(root);
    RawClient c(port);
    ASSERT_TRUE(c.Auth("writer", testserver::kDigestQ));
    EXPECT_EQ(c.OpenRc("a.db"), 0);              // exists: opened
    EXPECT_EQ(c.OpenRc("fresh.db"), kCantOpen);  // would be new: refused
    EXPECT_FALSE(fs::exists(root + "/fresh.db"));
    EXPECT_EQ(c.ExecRc("attach 'fresh2.db' as f"), kCantOpen);
    EXPECT_FALSE(fs::exists(root + "/fresh2.db"));
    RawClient d(port);
    ASSERT_TRUE(d.Auth());
    EXPECT_EQ(d.OpenRc("fresh.db"), 0);  // with the right: made inside
    EXPECT_TRUE(fs::exists(root + "/fresh.db"));
}

TEST_F(DataRootE2ETest, AnUnusableRootRefusesEveryPath) {
    Start(base + "/missing");
    RawClient c(port);
    ASSERT_TRUE(c.Auth());
    EXPECT_EQ(c.OpenRc("a.db"), kCantOpen);
    EXPECT_EQ(c.OpenRc(root + "/a.db"), kCantOpen);
    EXPECT_EQ(c.OpenRc(":memory:"), 0);  // no file at all
    EXPECT_NE(server->Output().find("DataRoot"), std::string::npos) << server->Output();
}

TEST_F(DataRootE2ETest, WithoutTheKeyPathsAreUsedAsSent) {
    Start("");
    RawClient c(port);
    ASSERT_TRUE(c.Auth());
    EXPECT_EQ(c.OpenRc(outside + "/x.db"), 0);
    // A relative path is the server's working directory's, as it always was.
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(server->Pid()) + "/cwd");
    const std::string name = "qv-dataroot-" + std::to_string(::getpid()) + ".db";
    EXPECT_EQ(c.OpenRc(name), 0);
    EXPECT_TRUE(fs::exists(cwd / name));
    ASSERT_TRUE(c.Call(Request(3)));  // close before the file goes
    fs::remove(cwd / name);
}

}  // namespace
