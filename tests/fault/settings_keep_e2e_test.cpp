// Settings.ini through the real server: a table of files written by hand or by other tools, each
// started on and stopped the orderly way, and what the file holds afterwards; a second server on
// the same file; files the server must refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server_process.h"

namespace {

using namespace testserver;
using testutil::TempDir;

using testutil::ModeOf;
using testutil::Utf16WithMark;

const std::string kDba = std::string("UserName=") + kUser + "\nPassWord=" + kDigest + "\nRights=7\n";
const std::string kQ = std::string("UserName=q\nPassWord=") + kDigestQ + "\nRights=1\n";

// The port comes from the command line (the file has none), so the orderly stop writes nothing
// back but the users, which are unchanged: the file must come back byte for byte.
TEST(SettingsKeptByTheServer, StartAndOrderlyStopKeepTheFileByteForByte) {
    const std::string crlf = std::string("[Quorvel]\r\nNumUsers=1\r\n[Quorvel_User0]\r\nUserName=") + kUser +
                             "\r\nPassWord=" + kDigest + "\r\nRights=7\r\n";
    struct Row {
        const char* name;
        std::string bytes;
        bool bQ;  // q/q loads besides dba/pw
    } rows[] = {
        {"a NUL byte in a comment after the first user",
         "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kDba + std::string("; \0 note\n", 9) + "[Quorvel_User1]\n" + kQ, true},
        {"UTF-16LE with a byte-order mark", Utf16WithMark(crlf, false), false},
        {"UTF-16BE with a byte-order mark", Utf16WithMark(crlf, true), false},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + crlf, false},
        {"a Latin-1 name",
         "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=J\xF6rg\nPassWord=x\nRights=7\n"
         "[Quorvel_User1]\n" +
             kDba + "[Quorvel_User2]\n" + kQ,
         true},
        {"garbage lines",
         "junk\n[Quorvel]\n==\nNumUsers=2\n[broken\n\x01\x02\x03\n[Quorvel_User0]\n" + kDba +
             "no equals sign\n[Quorvel_User1]\n" + kQ + "trailing junk",
         true},
        {"keys before any section", "Owner = ops\nNumUsers=0\n\n[Quorvel]\nNumUsers=1\n[Quorvel_User0]\n" + kDba, false},
        {"duplicate keys",
         "[Quorvel]\nNumUsers=7\nNumUsers = 2\n[Quorvel_User0]\nUserName=nobody\n" + kDba +
             "[Quorvel_User1]\nPassWord=old\n" + kQ,
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::uint16_t port = FreePort();
        ServerProcess server(dir.path, r.bytes);
        ::chmod(server.SettingsPath().c_str(), 0600);
        ASSERT_TRUE(server.Start(port, {"/start", "/port:" + std::to_string(port)})) << server.Output();
        RawClient c(port);
        EXPECT_TRUE(c.Auth()) << server.Output();
        EXPECT_EQ(c.Auth("q", kDigestQ), r.bQ);
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
        EXPECT_EQ(ReadFile(server.SettingsPath()), r.bytes);
        EXPECT_EQ(ModeOf(server.SettingsPath()), 0600u);
        EXPECT_NE(server.Output().find("settings saved: path=\"" + server.SettingsPath() + "\" users=" + (r.bQ ? "2" : "1")),
                  std::string::npos)
            << server.Output();
    }
}

TEST(SettingsKeptByTheServer, AFileOthersMayReadIsWarnedAboutAndMadeOwnerOnly) {
    TempDir dir;
    const std::uint16_t port = FreePort();
    const std::string text = "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\n" + kDba;
    ServerProcess server(dir.path, text);
    ASSERT_EQ(::chmod(server.SettingsPath().c_str(), 0644), 0);
    ASSERT_TRUE(server.Start(port, {"/start", "/port:" + std::to_string(port)})) << server.Output();
    EXPECT_NE(server.Output().find("settings readable by others: path=\"" + server.SettingsPath() + "\" mode=0644"),
              std::string::npos)
        << server.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    EXPECT_EQ(ModeOf(server.SettingsPath()), 0600u);
    EXPECT_EQ(ReadFile(server.SettingsPath()), text);
}

TEST(SettingsKeptByTheServer, TemporaryFilesOfAnInterruptedSaveAreRemovedAtStart) {
    TempDir dir;
    const std::uint16_t port = FreePort();
    ServerProcess server(dir.path, OneUserSettings(port));
    const std::string stale = server.SettingsPath() + ".Xq3b9Z", backup = server.SettingsPath() + ".backup";
    WriteFile(stale, "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\n" + kDba.substr(0, 40));  // cut off mid-save
    WriteFile(backup, OneUserSettings(port));
    ::chmod(stale.c_str(), 0600);
    ::chmod(backup.c_str(), 0600);
    ASSERT_TRUE(server.Start(port)) << server.Output();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(backup));  // the operator's own copy stays
    EXPECT_NE(server.Output().find("settings: stale temporary file removed: path=\"" + stale + "\""), std::string::npos)
        << server.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

TEST(SettingsKeptByTheServer, ASecondServerOnTheSameFileRefuses) {
    TempDir dir, other;
    const std::uint16_t port = FreePort(), port2 = FreePort();
    ServerProcess first(dir.path, OneUserSettings(port));
    ASSERT_TRUE(first.Start(port)) << first.Output();
    const std::string before = ReadFile(first.SettingsPath());

    // The same program in the same folder, on another port: it must not start.
    const Outcome second = RunCommand(other.path, {first.Exe(), "/start", "/port:" + std::to_string(port2)});
    ASSERT_EQ(second.iExit, 1);  // ended by itself, with 1
    const std::string said = second.strOut + second.strErr;
    EXPECT_NE(said.find("Another Quorvel server is already running with " + first.SettingsPath()), std::string::npos)
        << said;
    EXPECT_FALSE(RawClient(port2, 500).IsOpen());

    // The first one goes on serving, and the file is as it was.
    EXPECT_TRUE(RawClient(port).Auth());
    EXPECT_EQ(ReadFile(first.SettingsPath()), before);
    EXPECT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);

    // A killed server leaves no lock behind: the next one starts.
    ServerProcess again(dir.path, before);
    ASSERT_TRUE(again.Start(port)) << again.Output();
    EXPECT_TRUE(RawClient(port).Auth());
    EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Output();
}

TEST(SettingsKeptByTheServer, AFileThatCannotBeKeptStopsTheServerAtStart) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string said;
    } rows[] = {
        {"UTF-16LE without a byte-order mark",
         Utf16WithMark("[Quorvel]\nNumUsers=1\n[Quorvel_User0]\n" + kDba, false).substr(2),
         "line 1: looks like UTF-16LE text without a byte-order mark"},
        {"UTF-32", std::string("\xFF\xFE\0\0[\0\0\0", 8), "line 1: UTF-32 text"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::uint16_t port = FreePort();
        ServerProcess server(dir.path, r.bytes);
        EXPECT_FALSE(server.Start(port, {"/start", "/port:" + std::to_string(port)}, 1500));
        EXPECT_EQ(server.WaitExit(20000), 1) << server.Output();  // it ends by itself
        EXPECT_NE(server.Output().find("Settings.ini cannot be kept as it is: " + server.SettingsPath() + ": " + r.said),
                  std::string::npos)
            << server.Output();
        EXPECT_EQ(ReadFile(server.SettingsPath()), r.bytes);
    }
}

// A user written into the file by hand while the server runs is not lost at its stop: the stop
// reads the file again and takes the user in.
TEST(SettingsKeptByTheServer, AUserAddedByHandWhileRunningSurvivesTheStop) {
    TempDir dir;
    const std::uint16_t port = FreePort();
    const std::string text = "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\n" + kDba;
    ServerProcess server(dir.path, text);
    ::chmod(server.SettingsPath().c_str(), 0600);
    ASSERT_TRUE(server.Start(port, {"/start", "/port:" + std::to_string(port)})) << server.Output();
    WriteFile(server.SettingsPath(), "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kDba + "[Quorvel_User1]\n" + kQ);
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    EXPECT_EQ(ReadFile(server.SettingsPath()), "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kDba + "[Quorvel_User1]\n" + kQ);
    EXPECT_NE(
        server.Output().find("user taken from the file: path=\"" + server.SettingsPath() + "\" user=\"q\" change=added"),
        std::string::npos)
        << server.Output();
    ServerProcess again(dir.path, ReadFile(server.SettingsPath()));
    ASSERT_TRUE(again.Start(port, {"/start", "/port:" + std::to_string(port)})) << again.Output();
    RawClient c(port);
    EXPECT_TRUE(c.Auth());
    EXPECT_TRUE(c.Auth("q", kDigestQ));
    EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Output();
}

}  // namespace
