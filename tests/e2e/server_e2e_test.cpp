// The server program as an operator runs it: a copy of the binary in a temporary folder with its
// own Settings.ini, started headless, used by a client over loopback TCP, stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "notify_socket.h"
#include "protocol.h"
#include "server_process.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

using testserver::kSecretDigest;

constexpr const char* kHelpOutput =
    "Quorvel Command Line Arguments\n"
    "Arguments:\n"
    "/instsvc - Install as a service\n"
    "/remsvc - Uninstall service\n"
    "/minimize - minimize to tray on startup\n"
    "/start - Start listening on startup\n"
    "/port:[port_num] - Set server listen port to [port_num]\n"
    "/? or /help - this message\n";

using testserver::ReadFile;
using testserver::ServerProcess;
using testserver::WriteFile;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The keys of one section of an INI text (names folded to lower case), for checking what the
// server wrote; nullopt when the section is absent.
std::optional<std::map<std::string, std::string>> IniSection(const std::string& strText, const std::string& strSection) {
    std::optional<std::map<std::string, std::string>> keys;
    bool bIn = false;
    std::istringstream in(strText);
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            bIn = Lower(line.substr(1, line.size() - 2)) == Lower(strSection);
            if (bIn && !keys) keys.emplace();
            continue;
        }
        size_t eq = line.find('=');
        if (bIn && eq != std::string::npos) (*keys)[Lower(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
    }
    return keys;
}

std::optional<std::string> IniValue(const std::string& strText, const std::string& strSection, const std::string& strKey) {
    auto keys = IniSection(strText, strSection);
    if (!keys) return std::nullopt;
    auto it = keys->find(Lower(strKey));
    if (it == keys->end()) return std::nullopt;
    return it->second;
}

// A client connection driven with the protocol's exchanges.
struct Client {
    ExchangeLink link;
    explicit Client(std::uint16_t port) {
        link.m_iSocket = testutil::ConnectLoopback(port);
        link.m_bConnected = link.m_iSocket >= 0;
    }
    ~Client() {
        if (link.m_iSocket >= 0) ::close(link.m_iSocket);
    }
};

TEST(ServerE2ETest, ServesAClientAndSavesOnStop) {
    testutil::TempDir dir;
    ServerProcess server(dir.path);
    const std::uint16_t port = testutil::FreePort();
    WriteFile(server.SettingsPath(), testserver::AliceSettings(port));
    server.Launch({"/start"});
    ASSERT_TRUE(server.WaitAccepting(port)) << server.Stderr();

    {
        Client refused(port);
        ASSERT_TRUE(refused.link.m_bConnected);
        EXPECT_EQ(RequestAuth(refused.link, "alice", std::string(kSecretDigest).replace(0, 1, "0").c_str()),
                  STATUS_NOT_AUTHORIZED);
    }

    Client c(port);
    ASSERT_TRUE(c.link.m_bConnected);
    ASSERT_EQ(RequestAuth(c.link, "ALICE", kSecretDigest), STATUS_OK);
    const std::string strDb = dir / "data.db";
    std::int32_t iResult = -1;
    std::optional<std::string> strErr;
    ASSERT_EQ(RequestOpen(c.link, strDb.c_str(), &iResult, &strErr), STATUS_OK);
    ASSERT_EQ(iResult, 0) << strErr.value_or("");
    ASSERT_EQ(RequestExec(c.link, "CREATE TABLE t(a, b); INSERT INTO t VALUES(1, 'x'); INSERT INTO t VALUES(2, NULL);",
                          &iResult, &strErr),
              STATUS_OK);
    ASSERT_EQ(iResult, 0) << strErr.value_or("");
    std::int32_t iRows = -1, iCols = -1;
    StringArray cells;
    ASSERT_EQ(RequestGetTable(c.link, "SELECT a, b FROM t ORDER BY a", &iResult, &strErr, &iRows, &iCols, &cells),
              STATUS_OK);
    EXPECT_EQ(iResult, 0);
    ASSERT_EQ(iRows, 2);
    ASSERT_EQ(iCols, 2);
    ASSERT_EQ(cells.count, 6);
    EXPECT_STREQ(cells.items[0], "a");
    EXPECT_STREQ(cells.items[1], "b");
    EXPECT_STREQ(cells.items[2], "1");
    EXPECT_STREQ(cells.items[3], "x");
    EXPECT_STREQ(cells.items[4], "2");
    EXPECT_EQ(cells.items[5], nullptr);
    EXPECT_TRUE(fs::exists(strDb));

    // The client is still connected: the stop must not wait for it.
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
    EXPECT_TRUE(testutil::ClosedWithoutData(c.link.m_iSocket));

    const std::string strIni = ReadFile(server.SettingsPath());
    EXPECT_EQ(IniValue(strIni, "Quorvel", "ServerPort"), std::to_string(port));
    EXPECT_EQ(IniValue(strIni, "Quorvel", "NumUsers"), "1");
    EXPECT_EQ(IniValue(strIni, "Quorvel_User0", "UserName"), "alice");
    EXPECT_EQ(IniValue(strIni, "Quorvel_User0", "PassWord"), kSecretDigest);
    EXPECT_EQ(IniValue(strIni, "Quorvel_User0", "Rights"), "7");
    EXPECT_EQ(server.Stdout(), "");

    // The whole run, as the operator reads it on stderr; the digests never appear.
    const std::string strLog = server.Stderr();
    const auto log = testutil::ParseLog(strLog);
    const std::string strPort = std::to_string(port);
    for (const testutil::LogEvent& ev : log) EXPECT_GT(ev.priority, 0) << "not a log line: " << ev.line;
    EXPECT_TRUE(
        testutil::FindEvent(log, "start", {{"port", strPort}, {"mode", "headless"}, {"settings", server.SettingsPath()}}))
        << strLog;
    EXPECT_TRUE(testutil::FindEvent(log, "settings loaded", {{"users", "1"}})) << strLog;
    EXPECT_TRUE(testutil::FindEvent(log, "listening started", {{"address", "0.0.0.0"}, {"port", strPort}})) << strLog;
    const auto failed = testutil::FindEvent(log, "login failed", {{"user", "alice"}});
    ASSERT_TRUE(failed) << strLog;
    EXPECT_EQ(failed->priority, 4);
    EXPECT_EQ(failed->fields.at("peer").rfind("127.0.0.1:", 0), 0u) << failed->line;
    EXPECT_TRUE(testutil::FindEvent(log, "login succeeded", {{"user", "ALICE"}, {"rights", "7"}})) << strLog;
    EXPECT_TRUE(testutil::FindEvent(log, "database opened", {{"path", strDb}, {"mode", "create"}})) << strLog;
    EXPECT_TRUE(testutil::FindEvent(log, "connection ended", {{"requests", "1"}, {"reason", "closed by client"}})) << strLog;
    // The client that was still connected: killed by the stop, after its four requests.
    EXPECT_TRUE(testutil::FindEvent(log, "connection ended", {{"requests", "4"}, {"reason", "killed"}})) << strLog;
    EXPECT_TRUE(testutil::FindEvent(log, "settings saved", {{"users", "1"}})) << strLog;
    EXPECT_TRUE(testutil::FindEvent(log, "listening stopped", {{"port", strPort}})) << strLog;
    EXPECT_TRUE(testutil::FindEvent(log, "shutdown", {{"status", "0"}})) << strLog;
    EXPECT_EQ(strLog.find(kSecretDigest), std::string::npos);
    EXPECT_EQ(strLog.find(std::string(kSecretDigest).substr(1)), std::string::npos);
}

TEST(ServerE2ETest, PortPrecedence) {
    struct Case {
        const char* name;
        bool bFilePort;    // the file has "ServerPort" = filePort + fileOffset
        long iFileOffset;  // 65536: the same port after the low 16 bits are taken
        bool bArgPort;     // "/port:" with argPort is given
        int iStopSignal;
        bool bListensOnArg;   // otherwise on filePort
        bool bFilePortAfter;  // "ServerPort" in the file after shutdown (then = filePort + fileOffset or filePort)
        long iFilePortAfterOffset;
    } cases[] = {
        {"file wins over argument", true, 0, true, SIGTERM, false, true, 0},
        {"argument used without file key, not saved", false, 0, true, SIGINT, true, false, 0},
        {"file value taken to 16 bits, current port written back", true, 65536, false, SIGINT, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        ServerProcess server(dir.path);
        const std::uint16_t filePort = testutil::FreePort();
        std::uint16_t argPort = testutil::FreePort();
        while (argPort == filePort) argPort = testutil::FreePort();
        std::optional<long> written;
        if (c.bFilePort) written = static_cast<long>(filePort) + c.iFileOffset;
        WriteFile(server.SettingsPath(), testserver::AliceSettings(written));
        std::vector<std::string> args{"/start"};
        if (c.bArgPort) args.push_back("/port:" + std::to_string(argPort));
        server.Launch(args);

        const std::uint16_t expected = c.bListensOnArg ? argPort : filePort;
        const std::uint16_t other = c.bListensOnArg ? filePort : argPort;
        ASSERT_TRUE(server.WaitAccepting(expected)) << server.Stderr();
        int s = testutil::ConnectLoopback(other);
        EXPECT_LT(s, 0);
        if (s >= 0) ::close(s);
        {
            Client client(expected);
            EXPECT_EQ(RequestAuth(client.link, "alice", kSecretDigest), STATUS_OK);
        }

        server.Signal(c.iStopSignal);
        ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
        const std::string strIni = ReadFile(server.SettingsPath());
        std::optional<std::string> after = IniValue(strIni, "Quorvel", "ServerPort");
        if (c.bFilePortAfter) {
            EXPECT_EQ(after, std::to_string(static_cast<long>(filePort) + c.iFilePortAfterOffset));
        } else {
            EXPECT_FALSE(after.has_value()) << *after;
        }
        EXPECT_EQ(IniValue(strIni, "Quorvel_User0", "UserName"), "alice");
    }
}

TEST(ServerE2ETest, HelpIsPrintedAndEnds) {
    struct Case {
        std::vector<std::string> args;
        int iBoxes;
    } cases[] = {
        {{"/?"}, 1},
        {{"/HELP", "/start", "/?"}, 2},
        {{"/port:1", "/Help"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        testutil::TempDir dir;
        ServerProcess server(dir.path);
        ASSERT_EQ(server.RunToEnd(c.args), 0);
        std::string strExpected;
        for (int i = 0; i < c.iBoxes; ++i) strExpected += kHelpOutput;
        EXPECT_EQ(server.Stdout(), strExpected);
        EXPECT_EQ(server.Stderr(), "");                   // "/start" is known: no warning
        EXPECT_FALSE(fs::exists(server.SettingsPath()));  // no server ran, nothing was saved
    }
}

// A DISPLAY that no X server answers (an old SSH session's, say) must not end the program inside
// the window system: it falls back to running without windows and prints its boxes.
TEST(ServerE2ETest, UnreachableDisplayFallsBackToHeadless) {
    testutil::TempDir dir;
    ServerProcess server(dir.path);
    server.Launch({"/?"}, {"DISPLAY=:987"});
    ASSERT_EQ(server.WaitExit(), 0);
    EXPECT_EQ(server.Stdout(), kHelpOutput);
    // Quietly: none of the window system's own error texts, one line that says what happens (a
    // build without windows never looks for the display, and says nothing).
#if QV_SERVER_HAS_GUI
    const auto log = testutil::ParseLog(server.Stderr());
    ASSERT_EQ(log.size(), 1u) << server.Stderr();
    EXPECT_EQ(log[0].event, "running headless");
    EXPECT_EQ(log[0].priority, 4);
    EXPECT_EQ(log[0].line.find("could not be reached"), log[0].line.size() - std::strlen("could not be reached"));
#else
    EXPECT_EQ(server.Stderr(), "");
#endif
}

TEST(ServerE2ETest, InstallAndRemoveTheService) {
    testutil::TempDir dir;
    ServerProcess server(dir.path);
    const std::string strUnit = dir / "Quorvel.service";
    const std::string strOkInstall = "Quorvel Service\nService installed successfully\n";
    const std::string strFailInstall = "Quorvel Service\nAn error occurred while installing as a service!\n";
    const std::string strOkRemove = "Quorvel Service\nService uninstalled successfully\n";
    const std::string strFailRemove = "Quorvel Service\nAn error occurred while uninstalling the service!\n";

    // A failure keeps its box text and adds the reason on a log line; the status says it failed.
    ASSERT_EQ(server.RunToEnd({"/remsvc"}), 1);
    EXPECT_EQ(server.Stderr().rfind(strFailRemove, 0), 0u) << server.Stderr();
    const auto notRemoved = testutil::FindEvent(testutil::ParseLog(server.Stderr()), "service not removed");
    ASSERT_TRUE(notRemoved) << server.Stderr();
    EXPECT_EQ(notRemoved->fields.at("reason"), "no unit file at " + strUnit);
    EXPECT_EQ(server.Stdout(), "");

    // With /start as well, it installs and ends without serving.
    ASSERT_EQ(server.RunToEnd({"/instsvc", "/start"}), 0);
    EXPECT_EQ(server.Stdout(), strOkInstall);
    EXPECT_EQ(server.Stderr(), "");
    const std::string strText = ReadFile(strUnit);
    EXPECT_NE(strText.find("\nExecStart=\"" + server.Exe() + "\"\n"), std::string::npos) << strText;
    EXPECT_NE(strText.find("\nType=notify\n"), std::string::npos);
    EXPECT_NE(strText.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(server.SettingsPath()));

    // Install wins over remove; a second install fails and keeps the unit.
    ASSERT_EQ(server.RunToEnd({"/remsvc", "/INSTSVC"}), 1);
    EXPECT_EQ(server.Stderr().rfind(strFailInstall, 0), 0u) << server.Stderr();
    const auto notInstalled = testutil::FindEvent(testutil::ParseLog(server.Stderr()), "service not installed");
    ASSERT_TRUE(notInstalled) << server.Stderr();
    EXPECT_EQ(notInstalled->fields.at("reason"), strUnit + " already exists");
    EXPECT_EQ(ReadFile(strUnit), strText);

    ASSERT_EQ(server.RunToEnd({"/RemSvc"}), 0);
    EXPECT_EQ(server.Stdout(), strOkRemove);
    EXPECT_FALSE(fs::exists(strUnit));
}

using testutil::NotifySocket;

TEST(ServerE2ETest, ServiceModeListensAndReportsToSystemd) {
    testutil::TempDir dir;
    ServerProcess server(dir.path);
    const std::uint16_t port = testutil::FreePort();
    WriteFile(server.SettingsPath(), testserver::AliceSettings(port));
    NotifySocket notify(dir / "notify.sock");
    // "/minimize" and the absence of "/start" do not matter to a service.
    server.Launch({"/minimize"}, {"NOTIFY_SOCKET=" + notify.path});

    std::optional<std::string> ready = notify.WaitFor("READY=1");
    ASSERT_TRUE(ready) << server.Stderr();
    EXPECT_NE(ready->find("STATUS="), std::string::npos);
    // Readiness comes after listening started.
    {
        Client c(port);
        ASSERT_TRUE(c.link.m_bConnected);
        EXPECT_EQ(RequestAuth(c.link, "alice", kSecretDigest), STATUS_OK);
    }

    server.Signal(SIGTERM);
    EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
    ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
    EXPECT_EQ(IniValue(ReadFile(server.SettingsPath()), "Quorvel", "ServerPort"), std::to_string(port));
    EXPECT_EQ(server.Stdout(), "");
    // Under systemd every line carries its priority for the journal, and no time stamp.
    const auto log = testutil::ParseLog(server.Stderr());
    ASSERT_FALSE(log.empty());
    for (const testutil::LogEvent& ev : log) EXPECT_TRUE(ev.bJournal) << ev.line;
    const auto start = testutil::FindEvent(log, "start", {{"mode", "service"}});
    ASSERT_TRUE(start) << server.Stderr();
    EXPECT_EQ(start->line.rfind("<6>start: ", 0), 0u);
    EXPECT_TRUE(testutil::FindEvent(log, "shutdown", {{"status", "0"}})) << server.Stderr();
}

}  // namespace
