#include "service_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testutil.h"

namespace {

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ServiceUnitTest, UnitText) {
    std::optional<std::string> strText = MakeUnitText("/opt/q/quorvel");
    ASSERT_TRUE(strText);
    EXPECT_EQ(*strText,
              "[Unit]\nDescription=Quorvel\nAfter=network.target\n"
              "\n[Service]\nType=notify\nExecStart=\"/opt/q/quorvel\"\nExecReload=/bin/kill -HUP $MAINPID\n"
              "Restart=on-failure\nLimitNOFILE=65536\n"
              "\n[Install]\nWantedBy=multi-user.target\n");
}

TEST(ServiceUnitTest, ExecStartEscapesWhatSystemdReadsSpecially) {
    struct Case {
        const char* exe;
        const char* execStart;  // nullptr: refused
    } cases[] = {
        {"/srv/my dir/quorvel", "ExecStart=\"/srv/my dir/quorvel\"\n"},
        {"/srv/a\"b/quorvel", "ExecStart=\"/srv/a\\\"b/quorvel\"\n"},
        {"/srv/a\\b/quorvel", "ExecStart=\"/srv/a\\\\b/quorvel\"\n"},
        {"/srv/100%/quorvel", "ExecStart=\"/srv/100%%/quorvel\"\n"},
        {"/srv/$HOME/quorvel", "ExecStart=\"/srv/$$HOME/quorvel\"\n"},
        {"/srv/a;b/q", "ExecStart=\"/srv/a;b/q\"\n"},
        {"/srv/a\nExecStartPre=/bin/x/q", nullptr},
        {"/srv/a\tb/q", nullptr},
        {"relative/quorvel", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        std::optional<std::string> strText = MakeUnitText(c.exe);
        if (!c.execStart) {
            EXPECT_FALSE(strText);
            continue;
        }
        ASSERT_TRUE(strText);
        EXPECT_NE(strText->find(c.execStart), std::string::npos) << *strText;
    }
}

TEST(ServiceUnitTest, InstallThenRemoveInRedirectedDirectory) {
    testutil::TempDir dir;
    const ServiceUnitPlace place{dir.path.string(), true};
    const std::string strUnit = dir / "Quorvel.service";

    EXPECT_FALSE(RemoveService(place));  // nothing installed yet
    ASSERT_TRUE(InstallService("/opt/q/quorvel", place));
    ASSERT_TRUE(std::filesystem::exists(strUnit));
    EXPECT_EQ(ReadAll(strUnit), *MakeUnitText("/opt/q/quorvel"));
    struct stat st {};
    ASSERT_EQ(::stat(strUnit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Installing again fails and leaves the first unit as it was.
    EXPECT_FALSE(InstallService("/other/quorvel", place));
    EXPECT_EQ(ReadAll(strUnit), *MakeUnitText("/opt/q/quorvel"));

    EXPECT_TRUE(RemoveService(place));
    EXPECT_FALSE(std::filesystem::exists(strUnit));
    EXPECT_FALSE(RemoveService(place));
    // No temporary files are left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(ServiceUnitTest, InstallFailures) {
    testutil::TempDir dir;
    EXPECT_FALSE(InstallService("/opt/q/quorvel", {dir / "missing", true}));
    EXPECT_FALSE(InstallService("relative/quorvel", {dir.path.string(), true}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(ServiceUnitTest, RunProgramReportsExitStatus) {
    EXPECT_TRUE(RunProgram("/bin/sh", {"-c", "exit 0"}));
    EXPECT_FALSE(RunProgram("/bin/sh", {"-c", "exit 3"}));
    EXPECT_FALSE(RunProgram("/nonexistent/program", {}));
    // Arguments reach the program as they are, with no shell reading them.
    testutil::TempDir dir;
    const std::string strFile = dir / "a b;c";
    EXPECT_TRUE(RunProgram("/usr/bin/touch", {strFile}));
    EXPECT_TRUE(std::filesystem::exists(strFile));
}

}  // namespace
