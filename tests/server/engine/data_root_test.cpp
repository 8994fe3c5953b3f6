#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "data_root.h"
#include "engine_contract.h"
#include "file_gate.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// A root with a file, a sub-folder and links, beside a folder outside it:
//   T/root/a.db  T/root/sub/  T/root/out -> T/outside  T/root/link.db -> T/outside/x.db
//   T/root/in.db -> a.db  T/root/dangling -> T/outside/new.db  T/outside/x.db  T/rootlink -> root
class DataRootTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::string root;  // canonical
    std::string outside;

    void SetUp() override {
        const fs::path base = fs::canonical(tmp.path);
        root = (base / "root").string();
        outside = (base / "outside").string();
        fs::create_directories(base / "root" / "sub");
        fs::create_directories(base / "outside");
        std::ofstream(base / "root" / "a.db") << "x";
        std::ofstream(base / "outside" / "x.db") << "x";
        fs::create_directory_symlink(base / "outside", base / "root" / "out");
        fs::create_symlink(base / "outside" / "x.db", base / "root" / "link.db");
        fs::create_symlink("a.db", base / "root" / "in.db");
        fs::create_symlink(base / "outside" / "new.db", base / "root" / "dangling");
        fs::create_directory_symlink(base / "root", base / "rootlink");
    }
};

TEST_F(DataRootTest, PathsResolveInsideOrAreRefused) {
    struct Case {
        std::string path;                     // as the client sends it ("@" stands for the root)
        std::optional<std::string> expected;  // under the root ("@/..."), or refused
    };
    const Case cases[] = {
        {"a.db", "@/a.db"},                        // inside, existing
        {"new.db", "@/new.db"},                    // a new file inside
        {"sub/new.db", "@/sub/new.db"},            // a new file in a sub-folder
        {"./sub/../a.db", "@/a.db"},               // ".." that stays inside
        {"sub//new.db", "@/sub/new.db"},           // a doubled slash
        {"@/a.db", "@/a.db"},                      // absolute, inside
        {"in.db", "@/a.db"},                       // a link that stays inside
        {"../outside/x.db", std::nullopt},         // ".." out
        {"sub/../../outside/x.db", std::nullopt},  // ".." out through a sub-folder
        {"..", std::nullopt},
        {".", std::nullopt},
        {"/etc/passwd", std::nullopt},   // absolute, outside
        {"/tmp/new.db", std::nullopt},   // absolute, outside, new
        {"out/x.db", std::nullopt},      // a folder link out
        {"out/new.db", std::nullopt},    // a new file behind a folder link out
        {"out/../root/a.db", "@/a.db"},  // ".." after a link goes up from its target
        {"out/../x.db", std::nullopt},
        {"link.db", std::nullopt},         // a file link out
        {"dangling", std::nullopt},        // a link to a file not yet made, outside
        {"missing/new.db", std::nullopt},  // no such folder
        {"a.db/x", std::nullopt},          // a file used as a folder
        {"sub/", std::nullopt},            // a folder
        {"sub", "@/sub"},                  // names a folder: inside (opening it fails later)
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        if (path.rfind("@", 0) == 0) path = root + path.substr(1);
        std::optional<std::string> expected;
        if (c.expected) expected = root + c.expected->substr(1);
        EXPECT_EQ(dataroot::ConfinedPath(root, path), expected) << "path: " << c.path;
    }
}

TEST_F(DataRootTest, RootItselfIsNotInside) {
    EXPECT_FALSE(dataroot::IsInside(root, root));
    EXPECT_FALSE(dataroot::IsInside(root, root + "x/a.db"));  // a sibling sharing the prefix
    EXPECT_TRUE(dataroot::IsInside(root, root + "/a.db"));
    EXPECT_TRUE(dataroot::IsInside("/", "/a.db"));
    EXPECT_FALSE(dataroot::IsInside("/", "/"));
    EXPECT_EQ(dataroot::ConfinedPath(root, "../root"), std::nullopt);
    EXPECT_EQ(dataroot::ConfinedPath(root, root), std::nullopt);
}

TEST_F(DataRootTest, CanonicalRootResolvesOrRefuses) {
    EXPECT_EQ(dataroot::CanonicalRoot(root), root);
    EXPECT_EQ(dataroot::CanonicalRoot(root + "/"), root);
    EXPECT_EQ(dataroot::CanonicalRoot(fs::path(root).parent_path().string() + "/rootlink"), root);
    EXPECT_EQ(dataroot::CanonicalRoot(root + "/sub/.."), root);
    EXPECT_EQ(dataroot::CanonicalRoot("relative/dir"), std::nullopt);
    EXPECT_EQ(dataroot::CanonicalRoot(""), std::nullopt);
    EXPECT_EQ(dataroot::CanonicalRoot(root + "/a.db"), std::nullopt);  // a file
    EXPECT_EQ(dataroot::CanonicalRoot(root + "/missing"), std::nullopt);
    EXPECT_EQ(dataroot::CanonicalRoot("/"), "/");
    // With "/" as the root every absolute path is inside, and relative ones start at "/".
    EXPECT_EQ(dataroot::ConfinedPath("/", root + "/a.db"), root + "/a.db");
    EXPECT_EQ(dataroot::ConfinedPath("/", root.substr(1) + "/a.db"), root + "/a.db");
}

}  // namespace

// The same rule as the file gate applies it to the full paths SQLite hands it.
namespace {

TEST_F(DataRootTest, TheFileGateRefusesFullPathsOutsideTheRoot) {
    const dataroot::Confinement confined = dataroot::Configure(root);
    ASSERT_EQ(confined.m_strRoot, root);
    FilePolicy policy;
    policy.iRights = RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE;
    policy.pDataRoot = &confined;
    const int kMain = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
    const int kJournal = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL;
    struct Case {
        std::string path;
        int flags;
        bool open;    // DecideOpen lets it through
        bool remove;  // MayDelete does
    } cases[] = {
        {root + "/a.db", kMain, true, true},
        {root + "/new.db", kMain, true, true},
        {root + "/a.db-journal", kJournal, true, true},
        {outside + "/x.db", kMain, false, false},
        // A link out, met as a full path: never opened; unlinking it removes the link alone.
        {root + "/link.db", kMain, false, true},
        {outside + "/x.db-journal", kJournal, false, false},
        {root + "x/a.db", kMain, false, false},  // a sibling that shares the root's name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideOpen(policy, c.path.c_str(), c.flags) >= 0, c.open) << c.path;
        EXPECT_EQ(MayDelete(policy, c.path.c_str()), c.remove) << c.path;
    }
    // SQLite's own nameless temporary files stay allowed.
    EXPECT_GE(DecideOpen(policy, nullptr, kMain), 0);

    // A configured root that is no folder refuses every named file; no root refuses none.
    const dataroot::Confinement unusable = dataroot::Configure(root + "/missing");
    EXPECT_TRUE(unusable.m_bConfined);
    EXPECT_TRUE(unusable.m_strRoot.empty());
    policy.pDataRoot = &unusable;
    EXPECT_LT(DecideOpen(policy, (root + "/a.db").c_str(), kMain), 0);
    EXPECT_EQ(dataroot::Resolve(unusable, "a.db"), std::nullopt);
    const dataroot::Confinement none = dataroot::Configure(std::nullopt);
    policy.pDataRoot = &none;
    EXPECT_GE(DecideOpen(policy, (outside + "/x.db").c_str(), kMain), 0);
    EXPECT_EQ(dataroot::Resolve(none, "../any/where.db"), "../any/where.db");
}

}  // namespace
