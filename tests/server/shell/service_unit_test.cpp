/*
 * Checks the text of a systemd unit, and the steps that put the unit file in place and take it
 * away again. ServiceUnitOptions and WithServiceUser fill a UnitOptions, and MakeUnitText turns
 * that, or a bare executable path, into text or returns nothing when a value is refused.
 * InstallService writes the same text to a file; here it is pointed at temporary directories. The
 * last test runs small real programs to check how their exit status and arguments are handled.
 */
#include "service_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testutil.h"

namespace {

using testutil::ReadFile;

// Puts each hardening line on a line of its own, as in the unit. The whole-text comparison builds
// on this, so a changed line does not break it; the confinement test below pins the lines that
// must be there.
std::string Hardening() {
    std::string strLines;
    for (std::string_view l : HardeningLines()) strLines += std::string(l) + "\n";
    return strLines;
}

TEST(ServiceUnitTest, UnitText) {
    // With only an executable path the unit has no User= or Group= line, and the one writable path
    // is the executable's folder.
    std::optional<std::string> strText = MakeUnitText("/opt/q/quorvel");
    ASSERT_TRUE(strText);
    EXPECT_EQ(*strText,
              "[Unit]\nDescription=Quorvel\nAfter=network.target\n"
              "\n[Service]\nType=notify\nExecStart=\"/opt/q/quorvel\"\nExecReload=/bin/kill -HUP $MAINPID\n"
              "Restart=on-failure\nLimitNOFILE=65536\n" +
                  Hardening() +
                  "ProtectHome=yes\nReadWritePaths=\"/opt/q\"\n"
                  "\n[Install]\nWantedBy=multi-user.target\n");
}

TEST(ServiceUnitTest, ConfinementCoversWhatTheIssueNames) {
    const std::string strLines = Hardening();
    // The line break ends each searched text so that a longer value does not match.
    // "CapabilityBoundingSet=\n" thus demands an empty value, which leaves the service no
    // capabilities.
    for (const char* l : {"NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "PrivateTmp=yes\n", "PrivateDevices=yes\n",
                          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n", "CapabilityBoundingSet=\n",
                          "SystemCallFilter=@system-service\n", "UMask=0077\n"})
        EXPECT_NE(strLines.find(l), std::string::npos) << l;
}

TEST(ServiceUnitTest, UserSettingsAndDataRoot) {
    UnitOptions o;
    o.m_strExePath = "/usr/local/bin/quorvel";
    o.m_strSettingsPath = "/var/lib/my q/Settings.ini";
    o.m_strServiceUser = "qsvc";
    o.m_strServiceGroup = "qgrp";
    o.m_strDataRoot = "/srv/data 100%";
    std::optional<std::string> strText = MakeUnitText(o);
    ASSERT_TRUE(strText);
    // The settings argument is quoted as a whole because of its blank, and the writable folder is
    // now that of the settings file, not of the executable. The percent sign is doubled since
    // systemd expands it, and the dash before the data root makes systemd ignore the path if it
    // does not exist.
    for (const char* l :
         {"\nExecStart=\"/usr/local/bin/quorvel\" \"/settings:/var/lib/my q/Settings.ini\"\n", "\nUser=qsvc\nGroup=qgrp\n",
          "\nReadWritePaths=\"/var/lib/my q\"\n", "\nReadWritePaths=-\"/srv/data 100%%\"\n", "\nProtectHome=yes\n"})
        EXPECT_NE(strText->find(l), std::string::npos) << l << " in\n" << *strText;

    // A path under a home folder stays visible, read-only but for the listed paths.
    o.m_strDataRoot = "/home/ann/dbs";
    // ProtectHome=yes would hide /home/ann/dbs from the service altogether, so the value has to
    // change with the data root.
    strText = MakeUnitText(o);
    ASSERT_TRUE(strText);
    EXPECT_NE(strText->find("\nProtectHome=read-only\n"), std::string::npos);

    // Each row spoils one value and keeps the others acceptable, so a refusal can only come from
    // that value. The line break in the user name would otherwise start a directive of its own in
    // the unit.
    struct Bad {
        const char* what;
        UnitOptions o;
    } bad[] = {
        {"relative settings", {"/q/quorvel", "rel/Settings.ini", "", "", std::nullopt}},
        {"control character in settings", {"/q/quorvel", "/q/a\nb.ini", "", "", std::nullopt}},
        {"relative data root", {"/q/quorvel", std::nullopt, "", "", "data"}},
        {"user with a blank", {"/q/quorvel", std::nullopt, "a b", "", std::nullopt}},
        {"user with a line break", {"/q/quorvel", std::nullopt, "a\nExecStartPre=/x", "", std::nullopt}},
        {"group starting with a dash", {"/q/quorvel", std::nullopt, "q", "-g", std::nullopt}},
    };
    for (const Bad& b : bad) EXPECT_FALSE(MakeUnitText(b.o)) << b.what;
}

TEST(ServiceUnitTest, ServiceUserFromTheUserDatabase) {
    UnitOptions o;
    o.m_strExePath = "/q/quorvel";
    // Only the user is named; the group is looked up as well. An unknown or empty name gives no
    // options at all, not options without a user.
    std::optional<UnitOptions> withRoot = WithServiceUser(o, "root");
    ASSERT_TRUE(withRoot);
    EXPECT_EQ(withRoot->m_strServiceUser, "root");
    EXPECT_EQ(withRoot->m_strServiceGroup, "root");
    EXPECT_FALSE(WithServiceUser(o, "no-such-user-qv15"));
    EXPECT_FALSE(WithServiceUser(o, ""));
}

TEST(ServiceUnitTest, OptionsTakeTheDataRootOfTheSettings) {
    testutil::TempDir dir;
    const std::string strIni = dir / "Settings.ini";
    // The blanks around the value are deliberate: the data root must come back without them.
    std::ofstream(strIni) << "[Quorvel]\nDataRoot = /srv/dbs \n";
    std::optional<UnitOptions> o = ServiceUnitOptions("/q/quorvel", strIni, std::nullopt);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->m_strDataRoot, "/srv/dbs");
    EXPECT_EQ(o->m_strSettingsPath, strIni);
    EXPECT_TRUE(o->m_strServiceUser.empty());
    // Beside the executable when not named: there is none there, so no data root.
    o = ServiceUnitOptions(dir / "sub/quorvel", std::nullopt, std::nullopt);
    ASSERT_TRUE(o);
    // The temporary folder does hold a Settings.ini, but the executable is placed in "sub", and
    // only its own folder counts. A missing settings file is no failure.
    EXPECT_FALSE(o->m_strDataRoot);
    // The settings file is fine here, so the unknown user alone makes the call fail.
    EXPECT_FALSE(ServiceUnitOptions("/q/quorvel", strIni, std::string("no-such-user-qv15")));
}

TEST(ServiceUnitTest, ExecStartEscapesWhatSystemdReadsSpecially) {
    // Quotes and backslashes gain a backslash, while percent and dollar signs are doubled. A
    // semicolon stays as it is, since it stands inside the quotes. Control characters and paths
    // that are not absolute are refused.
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

    // Removing what is not there counts as a failure, both before the first install and after the
    // removal.
    EXPECT_FALSE(RemoveService(place));  // nothing installed yet
    ASSERT_TRUE(InstallService("/opt/q/quorvel", place));
    ASSERT_TRUE(std::filesystem::exists(strUnit));
    EXPECT_EQ(ReadFile(strUnit), *MakeUnitText("/opt/q/quorvel"));
    struct stat st {};
    ASSERT_EQ(::stat(strUnit.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: everyone may read the unit, only
    // the owner may write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Installing again fails and leaves the first unit as it was.
    EXPECT_FALSE(InstallService("/other/quorvel", place));
    EXPECT_EQ(ReadFile(strUnit), *MakeUnitText("/opt/q/quorvel"));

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
    // Covers the relative path above: a refused install must not leave a partial or temporary
    // file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(ServiceUnitTest, RunProgramReportsExitStatus) {
    EXPECT_TRUE(RunProgram("/bin/sh", {"-c", "exit 0"}));
    // A program that ran but ended with a status other than 0 counts as failed, just like one that
    // cannot be started.
    EXPECT_FALSE(RunProgram("/bin/sh", {"-c", "exit 3"}));
    EXPECT_FALSE(RunProgram("/nonexistent/program", {}));
    // Arguments reach the program as they are, with no shell reading them.
    testutil::TempDir dir;
    // A shell would split this name at the blank and the semicolon. Finding one file of exactly
    // this name shows that it arrived as a single argument.
    const std::string strFile = dir / "a b;c";
    EXPECT_TRUE(RunProgram("/usr/bin/touch", {strFile}));
    EXPECT_TRUE(std::filesystem::exists(strFile));
}

}  // namespace
