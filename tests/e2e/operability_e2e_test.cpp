// The server as a Linux service is run: what it logs, the exit status it ends with, and what it
// tells systemd, for the situations an operator meets. Each case runs a copy of the real program
// in a folder of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_lines.h"
#include "notify_socket.h"
#include "sqlite_connection.h"
#include "server_process.h"
#include "testutil.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::FindEvent;
using testutil::LogEvent;
using testutil::ParseLog;

using testserver::kSecretDigest;

using testserver::ReadFile;
using testserver::ServerProcess;
using testserver::WriteFile;

using testserver::AliceSettings;

using testutil::NotifySocket;

// --- raw frames for the few requests these tests send ---------------------------------------

using wire::Int;
using wire::Request;
using wire::Str;

// The status of the reply, or -1 when none came.
std::int32_t Call(int fd, const Bytes& request) {
    testutil::SendAll(fd, request);
    Bytes body;
    // A reply shorter than four bytes cannot hold the status, so it counts as no reply; the status
    // is the Int at offset 0 of the body.
    if (!testutil::RecvFrame(fd, body, 10000) || body.size() < 4) return -1;
    return wire::IntAt(body, 0);
}
std::int32_t Auth(int fd, const std::string& user, const std::string& digest) {
    // Request 1 carries the user name first and the digest second. The login belongs to the
    // connection, so later requests must go out on the same fd.
    return Call(fd, Request(1, testutil::Cat({Str(user), Str(digest)})));
}

using testutil::ConnectLoopback6;

// Tries a real bind to ::1, because a kernel can hand out IPv6 sockets while the host has no ::1
// address. The port stays 0, so the system picks a free one and a port in use cannot make the
// answer false.
bool Ipv6LoopbackUsable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bOk = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bOk;
}

// A port held by a listener of the test's own, on the address the server binds by default.
struct BusyPort {
    int fd = -1;
    std::uint16_t port = 0;
    BusyPort() {
        // Close-on-exec keeps a launched server from inheriting this listener, so the port is held
        // by the test process alone.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        // Order matters: bind with port 0 lets the system choose a port, and getsockname then
        // overwrites the address with the chosen one, which is read below. The first failing call
        // stops the chain.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("busy port");
        port = ntohs(a.sin_port);
    }
    ~BusyPort() {
        if (fd >= 0) ::close(fd);
    }
};

// --- the table ----------------------------------------------------------------------------------

struct Expected {
    // Fields are matched as a subset: a row lists just those it cares about, and an empty map asks
    // for the event alone.
    std::string event;
    std::map<std::string, std::string> fields;
    // Syslog numbering: the rows use 3 for errors, 4 for warnings and 6 for info.
    int priority = -1;  // -1: any
};

// One row of the table. Rows are filled by position, so a member added in the middle would shift
// the values of the rows below; add new ones at the end with a default, which existing rows can
// then leave out.
struct Situation {
    const char* name;
    // Runs before the launch, since the settings are read at start. Null when the case needs no
    // settings file.
    std::function<void(const testutil::TempDir&, std::uint16_t port, ServerProcess&)> prepare;  // writes Settings.ini
    // The text {port} in an argument is replaced by the row's port, which is not yet known when
    // the table is built.
    std::vector<std::string> args;
    bool bService = false;           // run with NOTIFY_SOCKET, as systemd does
    bool bRunsUntilStopped = false;  // keeps running: the test stops it with SIGTERM once it listens or warned
    // Called once the server accepts connections or has warned, so it can change what the shutdown
    // will meet. May be null.
    std::function<void(const testutil::TempDir&, ServerProcess&)> whileRunning;  // before the stop
    int iStatus = 0;
    std::vector<Expected> logged;        // lines expected on stderr
    std::vector<std::string> notLogged;  // events that must not appear
    // A text may leave off its variable end, as the listening row does with the port number.
    std::vector<std::string> notified;   // texts of datagrams expected (service mode)
    std::vector<std::string> notNotified;
    std::string stdoutStarts;       // stdout begins with this
    // When set, it also switches off the check that every stderr line is a log line.
    std::string stderrStarts;       // stderr begins with this (a box's text before the log line)
    const char* unitDir = nullptr;  // QUORVEL_UNIT_DIR, inside the test's folder
    bool bVersionLine = false;      // stdout is the one version line and nothing else is said
};

// Builds the table first, then runs one server process per row: prepare the folder, launch, stop
// it if it would keep running, and compare exit status, stderr, datagrams and stdout. An ASSERT
// that fails inside the loop ends the whole test, so the rows after it do not run.
TEST(OperabilityE2E, SituationsExitStatusLogAndSystemd) {
    // Must live until the loop is done, because the busy-port rows need the port still taken when
    // their server starts.
    std::unique_ptr<BusyPort> busy = std::make_unique<BusyPort>();
    const std::string strBusy = std::to_string(busy->port);
    const std::string strVersionStart = "Quorvel ";
    const auto writeSettings = [](const std::string& extra = "") {
        // Captures extra by value: the row calls this lambda long after writeSettings has returned
        // and its parameter is gone.
        return [extra](const testutil::TempDir&, std::uint16_t port, ServerProcess& s) {
            WriteFile(s.SettingsPath(), AliceSettings(port, extra));
        };
    };
    // Ignores the row's own free port and points the server at the one already held.
    const auto busySettings = [&](const testutil::TempDir&, std::uint16_t, ServerProcess& s) {
        WriteFile(s.SettingsPath(), AliceSettings(busy->port));
    };

    std::vector<Situation> rows;
    // clang-format off
    rows.push_back({"busy port, headless /start", busySettings, {"/start"}, false, false, nullptr, 1,
                    {{"listening failed", {{"port", strBusy}, {"reason", "Address already in use"}}, 3},
                     {"shutdown", {{"status", "1"}}, 3}},
                    {"listening started", "settings saved"}, {}, {}, "", ""});
    // No argument asks for a start here; NOTIFY_SOCKET in the environment is enough to make the
    // server try to listen. The failure must reach systemd as a STATUS text, without a READY=1.
    rows.push_back({"busy port, service mode", busySettings, {}, true, false, nullptr, 1,
                    {{"listening failed", {{"port", strBusy}, {"reason", "Address already in use"}}, 3}},
                    {"listening started"},
                    {"STATUS=Cannot listen on 0.0.0.0 port " + strBusy + ": Address already in use"},
                    {"READY=1"}, "", ""});
    rows.push_back({"service mode listening", writeSettings("ListenAddress=127.0.0.1\n"), {}, true, true, nullptr, 0,
                    {{"start", {{"mode", "service"}, {"address", "127.0.0.1"}}, 6},
                     {"listening started", {{"address", "127.0.0.1"}}, 6},
                     {"shutdown", {{"status", "0"}}, 6}},
                    {}, {"READY=1\nSTATUS=Listening on 127.0.0.1 port ", "STOPPING=1"}, {}, "", ""});
    // A host name is not resolved: ListenAddress takes a literal address, so even localhost is
    // refused.
    rows.push_back({"listen address that is no address", writeSettings("ListenAddress=localhost\n"), {"/start"}, false,
                    false, nullptr, 1,
                    {{"listening failed", {{"address", "localhost"}, {"reason", "not an IPv4 or IPv6 address"}}, 3}},
                    {}, {}, {}, "", ""});
    // With no readable file the port has to come from the command line. The server still runs, but
    // it declines to save over settings it could not read, and that turns the exit status into 1.
    rows.push_back({"unreadable settings (a directory)",
                    [](const testutil::TempDir&, std::uint16_t, ServerProcess& s) { fs::create_directory(s.SettingsPath()); },
                    {"/start", "/port:{port}"}, false, true, nullptr, 1,
                    {{"settings unreadable", {{"reason", "it is a directory"}}, 3},
                     {"settings not saved", {{"reason", "it could not be read at start"}}, 3},
                     {"shutdown", {{"status", "1"}}, 3}},
                    {"settings loaded", "settings saved"}, {}, {}, "", ""});
    // Starts with good settings and serves normally; the failed save at the end alone makes the
    // status 1.
    rows.push_back({"settings unwritable at shutdown", writeSettings(), {"/start"}, false, true,
                    [](const testutil::TempDir&, ServerProcess& s) {
                        // Root writes through any mode bits: a directory in the file's place stops it.
                        fs::remove(s.SettingsPath());
                        fs::create_directory(s.SettingsPath());
                    },
                    1, {{"settings loaded", {{"users", "1"}}, 6}, {"settings not saved", {}, 3}, {"shutdown", {{"status", "1"}}, 3}},
                    {"settings saved"}, {}, {}, "", ""});
    // Nothing creates no/such/folder, so writing the unit fails. The box's text precedes the log
    // line on stderr.
    rows.push_back({"unit install into a missing folder",
                    nullptr, {"/instsvc"}, false, false, nullptr, 1, {{"service not installed", {}, 3}}, {"start"}, {},
                    {}, "", "Quorvel Service\nAn error occurred while installing as a service!\n", "no/such/folder"});
    // The misspelt /strat is only warned about, so nothing asks the server to listen. It stays up
    // idle and ends with 0 when stopped.
    rows.push_back({"unknown arguments, headless without /start", writeSettings(), {"/strat", "--frobnicate"}, false,
                    true, nullptr, 0,
                    {{"unknown argument ignored", {{"argument", "/strat"}}, 4},
                     {"unknown argument ignored", {{"argument", "--frobnicate"}}, 4},
                     {"not listening", {}, 4},
                     {"shutdown", {{"status", "0"}}, 6}},
                    {"listening started"}, {}, {}, "", ""});
    rows.push_back({"--version", nullptr, {"--version"}, false, false, nullptr, 0, {}, {"start"}, {}, {},
                    strVersionStart, "", nullptr, true});
    // Same outcome as --version: the switch works with a slash and in capitals too.
    rows.push_back({"/VERSION", nullptr, {"/VERSION"}, false, false, nullptr, 0, {}, {"start"}, {}, {}, strVersionStart, "",
                    nullptr, true});
    rows.push_back({"-h", nullptr, {"-h"}, false, false, nullptr, 0, {}, {"start"}, {}, {},
                    "Quorvel Command Line Arguments\nArguments:\n", ""});
    // No log line can signal readiness at this level, so the row relies on the port accepting
    // connections.
    rows.push_back({"LogLevel=error keeps the info lines out", writeSettings("LogLevel=error\n"), {"/start"}, false, true,
                    nullptr, 0, {}, {"start", "listening started", "shutdown"}, {}, {}, "", ""});
    // clang-format on

    for (Situation& row : rows) {
        SCOPED_TRACE(row.name);
        testutil::TempDir dir;
        // Declared after dir and therefore destroyed before it, so the folder outlasts the process
        // object that uses it.
        ServerProcess server(dir.path);
        const std::uint16_t port = testutil::FreePort();
        if (row.prepare) row.prepare(dir, port, server);
        std::vector<std::string> env;
        std::unique_ptr<NotifySocket> notify;
        if (row.bService) {
            // The socket has to exist before the launch, or the first datagrams would have nowhere
            // to go.
            notify = std::make_unique<NotifySocket>(dir / "notify.sock");
            env.push_back("NOTIFY_SOCKET=" + notify->path);
        }
        if (row.unitDir) env.push_back("QUORVEL_UNIT_DIR=" + (dir / row.unitDir));
        std::vector<std::string> args = row.args;
        // Six is the length of {port}: with port 40123, /port:{port} becomes /port:40123. One
        // occurrence per argument is replaced.
        for (std::string& a : args)
            if (const auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port));
        server.Launch(args, env);

        std::optional<int> status;
        if (row.bRunsUntilStopped) {
            // Running and serving (or warned that it will not): then stopped the orderly way.
            const bool bListens = std::find(row.args.begin(), row.args.end(), "/start") != row.args.end() || row.bService;
            if (bListens) {
                ASSERT_TRUE(server.WaitAccepting(port)) << server.Stderr();
            } else {
                ASSERT_TRUE(server.WaitLogged("not listening")) << server.Stderr();
            }
            // Has to come before SIGTERM, because the settings are saved during the shutdown that
            // the signal starts.
            if (row.whileRunning) row.whileRunning(dir, server);
            server.Signal(SIGTERM);
        }
        // Rows that do not run until stopped must end by themselves; an empty result means the
        // process was still there.
        status = server.WaitExit();
        ASSERT_TRUE(status) << "did not end: " << server.Stderr();
        EXPECT_EQ(*status, row.iStatus) << server.Stderr();

        // Read after the exit, so the shutdown lines are included.
        const std::string strErr = server.Stderr();
        const auto log = ParseLog(strErr);
        for (const Expected& e : row.logged) {
            const auto ev = FindEvent(log, e.event, e.fields);
            EXPECT_TRUE(ev) << "missing: " << e.event << "\n" << strErr;
            // The test on ev keeps a missing event, already reported above, from being
            // dereferenced.
            if (ev && e.priority >= 0) {
                EXPECT_EQ(ev->priority, e.priority) << ev->line;
            }
        }
        // Searched by name alone, so the event counts as unexpected whatever its fields are.
        for (const std::string& e : row.notLogged) EXPECT_FALSE(FindEvent(log, e)) << "unexpected: " << e << "\n" << strErr;
        if (notify) {
            notify->Drain(1000);
            for (const std::string& n : row.notified) EXPECT_TRUE(notify->Got(n)) << n << " in " << notify->All();
            for (const std::string& n : row.notNotified) EXPECT_FALSE(notify->Got(n)) << n << " in " << notify->All();
            // Under systemd no line may fall back to the plain form, so each one is checked, not
            // just the expected ones.
            for (const LogEvent& ev : log) EXPECT_TRUE(ev.bJournal) << ev.line;
        }
        if (!row.stdoutStarts.empty()) {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test.
            EXPECT_EQ(server.Stdout().rfind(row.stdoutStarts, 0), 0u) << server.Stdout();
        }
        if (!row.stderrStarts.empty()) {
            EXPECT_EQ(strErr.rfind(row.stderrStarts, 0), 0u) << strErr;
        }
        if (row.bVersionLine) {
            // "Quorvel <version> (SQLite <version>)", one line, nothing else.
            const std::string out = server.Stdout();
            EXPECT_NE(out.find(" (SQLite 3."), std::string::npos) << out;
            // The first newline must be the last character, which gives exactly one finished line.
            // Empty output would make both sides npos, but the check above already fails it.
            EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
            EXPECT_EQ(strErr, "");
            // Asking for the version must not leave a settings file behind.
            EXPECT_FALSE(fs::exists(server.SettingsPath()));
        }
        // Whatever happened, every line on stderr is a log line (unless a box's text comes first).
        if (row.stderrStarts.empty()) {
            for (const LogEvent& ev : log) EXPECT_GT(ev.priority, 0) << "not a log line: " << ev.line;
        }
    }
}

// A client on ::1 against ListenAddress=::1 (the client library, given the host "::1"): served,
// and logged with its IPv6 address; IPv4 loopback then finds nobody.
TEST(OperabilityE2E, ListensOnIPv6Loopback) {
    if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback on this host";
    testutil::TempDir dir;
    ServerProcess server(dir.path);
    const std::uint16_t port = testutil::FreePort();
    WriteFile(server.SettingsPath(), AliceSettings(port, "ListenAddress=::1\n"));
    server.Launch({"/start"});
    ASSERT_TRUE(server.WaitLogged("listening started")) << server.Stderr();

    sockio::Startup();
    {
        // The inner scope destroys the connection before sockio::Cleanup runs.
        CSQLiteConnection conn;
        conn.SetHost(std::string_view("::1"));
        conn.m_wPort = port;
        ASSERT_TRUE(conn.Connect());
        EXPECT_TRUE(conn.Authenticate(std::string_view("alice"), std::string_view(kSecretDigest)));
        // Together with the login this makes the two requests that the "connection ended" line
        // must report.
        EXPECT_TRUE(conn.LibVersionUtf8().has_value());
        conn.Disconnect();
    }
    sockio::Cleanup();
    // The server is bound to ::1 alone, so a negative descriptor, meaning no connection, is the
    // expected result.
    const int v4 = testutil::ConnectLoopback(port);
    EXPECT_LT(v4, 0);
    if (v4 >= 0) ::close(v4);

    server.Signal(SIGTERM);
    // WaitExit gives an optional; an empty one never equals 0, so a server that does not end fails
    // here as well.
    ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
    const auto log = ParseLog(server.Stderr());
    EXPECT_TRUE(FindEvent(log, "listening started", {{"address", "::1"}, {"port", std::to_string(port)}}))
        << server.Stderr();
    const auto login = FindEvent(log, "login succeeded", {{"user", "alice"}});
    ASSERT_TRUE(login) << server.Stderr();
    // The client's own port differs from run to run, so just the address part is compared.
    EXPECT_EQ(login->fields.at("peer").rfind("[::1]:", 0), 0u) << login->line;
    EXPECT_TRUE(FindEvent(log, "connection ended", {{"requests", "2"}, {"reason", "closed by client"}})) << server.Stderr();
}

// "::" takes both families where the system allows it; an IPv4 peer is logged as IPv4.
TEST(OperabilityE2E, DualStackTakesIPv4PeersToo) {
    if (!Ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback on this host";
    testutil::TempDir dir;
    ServerProcess server(dir.path);
    const std::uint16_t port = testutil::FreePort();
    // The spaces around the equals sign are deliberate input: the setting has to be read with them
    // too.
    WriteFile(server.SettingsPath(), AliceSettings(port, "ListenAddress = ::\n"));
    server.Launch({"/start"});
    ASSERT_TRUE(server.WaitLogged("listening started")) << server.Stderr();
    const int v4 = testutil::ConnectLoopback(port);
    ASSERT_GE(v4, 0);
    EXPECT_EQ(Auth(v4, "alice", kSecretDigest), 0);
    ::close(v4);
    const int v6 = ConnectLoopback6(port);
    ASSERT_GE(v6, 0);
    // Sent without a login and still answered with 0, which is enough to show that the IPv6 side
    // is served.
    EXPECT_EQ(Call(v6, Request(0)), 0);
    ::close(v6);
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();
    // Only the IPv4 client logs in, so the event name alone finds the right line.
    const auto login = FindEvent(ParseLog(server.Stderr()), "login succeeded");
    ASSERT_TRUE(login) << server.Stderr();
    EXPECT_EQ(login->fields.at("peer").rfind("127.0.0.1:", 0), 0u) << login->line;
}

// A user name that tries to forge log lines or drive the terminal stays inside one line, escaped;
// at debug the SQL of each request is logged the same way.
TEST(OperabilityE2E, PeerTextIsLoggedAsOneSafeLine) {
    testutil::TempDir dir;
    ServerProcess server(dir.path);
    const std::uint16_t port = testutil::FreePort();
    WriteFile(server.SettingsPath(), AliceSettings(port, "LogLevel=debug\n"));
    server.Launch({"/start"});
    ASSERT_TRUE(server.WaitLogged("listening started")) << server.Stderr();

    const std::string evil = "mallory\n2026-01-01T00:00:00.000+00:00 info: login succeeded: user=\"root\"\x1b[2J\r\"x";
    const int fd = testutil::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Auth(fd, evil, kSecretDigest), 9);  // STATUS_NOT_AUTHORIZED
    // Uses the same connection on purpose: a refused login leaves it open for another try.
    EXPECT_EQ(Auth(fd, "alice", kSecretDigest), 0);
    const std::string strDb = dir / "t.db";
    EXPECT_EQ(Call(fd, Request(2, testutil::Cat({Str(strDb), Int(6)}))), 0);
    // Needs the login and the open database from the calls before it. The literal puts <3> right
    // after a newline, where the journal would read it as the priority of a new line.
    EXPECT_EQ(Call(fd, Request(8, Str("SELECT '\n<3>forged'"))), 0);
    ::close(fd);
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitExit(), 0) << server.Stderr();

    const std::string strErr = server.Stderr();
    // Checked on the raw text, before parsing could hide a control character.
    EXPECT_EQ(strErr.find('\x1b'), std::string::npos);
    EXPECT_EQ(strErr.find('\r'), std::string::npos);
    const auto log = ParseLog(strErr);
    for (const LogEvent& ev : log) EXPECT_GT(ev.priority, 0) << "not a log line: " << ev.line;
    // Exactly one login success, alice's: the forged one is text inside the failure's field.
    int iSucceeded = 0;
    // Each comparison adds 0 or 1, so the sum counts the real events; a forged line that got
    // through would make it 2.
    for (const LogEvent& ev : log) iSucceeded += ev.event == "login succeeded";
    EXPECT_EQ(iSucceeded, 1) << strErr;
    const auto failed = FindEvent(log, "login failed");
    ASSERT_TRUE(failed) << strErr;
    // The newline, escape and carriage return stay as visible text, for example a backslash and an
    // n, while the quotes come back plain from the parsed field.
    EXPECT_EQ(failed->fields.at("user"),
              "mallory\\n2026-01-01T00:00:00.000+00:00 info: login succeeded: user=\"root\"\\x1b[2J\\r\"x");
    const auto sql = FindEvent(log, "request", {{"code", "exec"}, {"rc", "0"}});
    ASSERT_TRUE(sql) << strErr;
    EXPECT_EQ(sql->fields.at("sql"), "SELECT '\\n<3>forged'");
    EXPECT_TRUE(FindEvent(log, "database opened", {{"path", strDb}, {"mode", "create"}})) << strErr;
}

}  // namespace
