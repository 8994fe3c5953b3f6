// Administering the real server program from the command line: the same program started with
// /users, /adduser:NAME, /conns, /kill:N, /listen:..., ... against a running server (through its
// control socket) and against Settings.ini when none runs. Clients are real loopback connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "digest.h"
#include "server_process.h"
#include "sockio.h"
#include "testutil.h"
#include "wire.h"

namespace {

using testserver::RawClient;
using testserver::ServerProcess;
using testserver::WaitFor;

// Starts a real server in a temporary folder, runs the same program again with administration
// arguments, and compares exit code, output, Settings.ini and what live clients experience. Each
// fixture test has a folder and port of its own, and no server runs until StartServer is called,
// so commands can also be tried without one. Changes are checked from several sides: by a fresh
// login, in the file, in the listing and in the server's log.
std::string Digest(const std::u16string& strPassword) { return PasswordDigestHex(strPassword); }

using testserver::Outcome;

// Runs the copy of the program in dir with args, standard input from strStdin (a file, so not
// a terminal), as root or, with bAsNobody, as the user nobody through setpriv.
Outcome RunCommand(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& strStdin = "",
                   bool bAsNobody = false) {
    std::vector<std::string> argv{(dir / "quorvel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The qualifier is needed: both functions accept these arguments, so an unqualified call would
    // find this one again and never end.
    return testserver::RunCommand(dir, argv, strStdin, bAsNobody);
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

using sockio::LocalPort;  // the peer port the server lists for a client socket

// The JSON object of /conns --json whose peer_port is port (the listing puts one per line).
std::string ConnLine(const std::string& strJson, std::uint16_t port) {
    // The comma after the port makes the whole number count: 4123 must not find the line of 41234.
    // An empty result means that the connection is not listed.
    std::istringstream in(strJson);
    for (std::string line; std::getline(in, line);)
        if (Contains(line, "\"peer_port\":" + std::to_string(port) + ",")) return line;
    return {};
}

// Takes the number that /kill expects out of one listed object; -1 when the object has no numeric
// socket field.
int SocketOf(const std::string& strObject) {
    std::smatch m;
    if (!std::regex_search(strObject, m, std::regex("\"socket\":([0-9]+)"))) return -1;
    return std::stoi(m[1]);
}

// Members are destroyed in reverse order, so the server object goes before the folder it works in.
// Keep m_dir declared ahead of m_pServer.
class ControlE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is chosen before the server exists because it is written into the settings, and
        // a restart within a test has to come back on the same one.
        m_port = testutil::FreePort();
        m_pServer = std::make_unique<ServerProcess>(m_dir.path, testserver::OneUserSettings(m_port));
    }
    bool StartServer() { return m_pServer->Start(m_port); }
    Outcome Run(const std::vector<std::string>& args, const std::string& strStdin = "") {
        return RunCommand(m_dir.path, args, strStdin);
    }
    // Reads the file anew on each call, so a test sees what the last command left there.
    std::string Settings() const { return testserver::ReadFile(m_pServer->SettingsPath()); }

    testutil::TempDir m_dir;
    std::uint16_t m_port = 0;
    std::unique_ptr<ServerProcess> m_pServer;
};

// Takes one user through adding, a new password, new rights, a restart and deletion. The name is
// given as Carol, carol and CAROL on the way, so names must match without regard to case, while
// the listing keeps the spelling given to /adduser.
TEST_F(ControlE2E, AddedUserAuthenticatesAtOnceIsSavedAtOnceAndSurvivesARestart) {
    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    // These are digests of the bare passwords, so the logins below also prove that the line end on
    // standard input, LF or CRLF, is not taken into the password.
    const std::string strOld = Digest(u"first pw"), strNew = Digest(u"second pw");

    Outcome o = Run({"/adduser:Carol", "/rights:rwc"}, "first pw\n");
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(o.strOut, "added user Carol with Full Permissions")) << o.strOut;
    // In effect at once, for a client that was not told anything, and already in the file.
    EXPECT_TRUE(RawClient(m_port).Auth("carol", strOld.c_str()));
    EXPECT_TRUE(Contains(Settings(), "UserName=Carol")) << Settings();
    EXPECT_TRUE(Contains(Settings(), "PassWord=" + strOld));

    o = Run({"/users"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    // The letters rwc come back as the number 7. Rights may be given either way: /rights:1 is used
    // further down.
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("(^|\n)Carol +7 +Full Permissions\n"))) << o.strOut;
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("(^|\n)dba +7 +Full Permissions\n"))) << o.strOut;

    // A new password (from a pipe, with a CRLF line end): the old one stops working at once.
    o = Run({"/passwd:CAROL"}, "second pw\r\n");
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_FALSE(RawClient(m_port).Auth("Carol", strOld.c_str()));
    EXPECT_TRUE(RawClient(m_port).Auth("Carol", strNew.c_str()));

    o = Run({"/setrights:carol", "/rights:1"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    o = Run({"/users", "/json"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(o.strOut, "{\"name\":\"Carol\",\"rights\":1,\"label\":\"Read Permissions\"}")) << o.strOut;

    ASSERT_EQ(m_pServer->Stop(), 0);
    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    // With the old process gone, only Settings.ini can have carried Carol over, so this login
    // proves that the new password was saved and not just held in memory.
    EXPECT_TRUE(RawClient(m_port).Auth("Carol", strNew.c_str()));

    o = Run({"/deluser:carol"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_FALSE(RawClient(m_port).Auth("Carol", strNew.c_str()));
    // The count has to fall from 2 back to 1, leaving dba alone.
    EXPECT_TRUE(Contains(Settings(), "NumUsers=1\n")) << Settings();
    EXPECT_FALSE(Contains(Run({"/users"}).strOut, "Carol"));
    EXPECT_TRUE(RawClient(m_port).Auth());  // the other user is untouched
    // The log quotes the name as it was typed and the uid of the caller, so this expectation needs
    // the tests to run as root.
    EXPECT_TRUE(Contains(m_pServer->Output(), "control: deluser carol by uid 0: done")) << m_pServer->Output();
    EXPECT_FALSE(Contains(m_pServer->Output(), strNew));  // a digest never reaches the log
}

TEST_F(ControlE2E, ListsConnectionsAndKillsOnlyTheChosenOne) {
    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    const std::string strDb = m_dir / "data.db";
    // Three clients in three states: logged in with a database, logged in without one, and not
    // logged in at all. Each gets an answer before the listing is taken, so the server is sure to
    // have accepted all of them.
    RawClient withDb(m_port), authed(m_port), bare(m_port);
    ASSERT_TRUE(withDb.Auth());
    ASSERT_TRUE(withDb.Open(strDb));
    ASSERT_TRUE(withDb.Exec("CREATE TABLE t(x)"));
    ASSERT_TRUE(authed.Auth());
    ASSERT_TRUE(bare.Ping());

    Outcome o = Run({"/conns", "--json"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    const std::string strWithDb = ConnLine(o.strOut, LocalPort(withDb.Fd()));
    const std::string strAuthed = ConnLine(o.strOut, LocalPort(authed.Fd()));
    const std::string strBare = ConnLine(o.strOut, LocalPort(bare.Fd()));
    ASSERT_FALSE(strWithDb.empty()) << o.strOut;
    ASSERT_FALSE(strAuthed.empty()) << o.strOut;
    ASSERT_FALSE(strBare.empty()) << o.strOut;
    EXPECT_TRUE(Contains(strWithDb, "\"peer_address\":\"127.0.0.1\""));
    EXPECT_TRUE(Contains(strWithDb, "\"user\":\"dba\""));
    EXPECT_TRUE(Contains(strWithDb, "\"database\":\"" + strDb + "\""));
    // Auth, Open and Exec make three requests; the single Ping of the bare client makes one.
    EXPECT_TRUE(Contains(strWithDb, "\"requests\":3"));
    EXPECT_TRUE(Contains(strAuthed, "\"database\":null"));
    EXPECT_TRUE(Contains(strBare, "\"user\":null"));
    EXPECT_TRUE(Contains(strBare, "\"requests\":1"));
    EXPECT_TRUE(std::regex_search(strBare, std::regex("\"connected_at\":\"20[0-9-]+T[0-9:]+Z\"")));

    o = Run({"/conns"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("^SOCKET +PEER +USER +SINCE +REQUESTS +DATABASE\n"))) << o.strOut;
    // The text table has to agree with the JSON for the same peer port: user dba, 3 requests and
    // the full path of the database.
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("127\\.0\\.0\\.1:" + std::to_string(LocalPort(withDb.Fd())) +
                                                       " +dba +[0-9-]+ [0-9:]+ +3 +" + strDb + "\n")))
        << o.strOut;

    const int iAuthed = SocketOf(strAuthed);
    o = Run({"/kill:" + std::to_string(iAuthed)});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(authed.EndedWithoutReply());
    EXPECT_TRUE(withDb.Ping());
    EXPECT_TRUE(bare.Ping());

    // No client connects between the two kills, so the number cannot have passed to a new
    // connection and the command has to fail.
    o = Run({"/kill:" + std::to_string(iAuthed)});  // no longer live
    EXPECT_EQ(o.iExit, 1);
    EXPECT_TRUE(Contains(o.strErr, "no live connection on socket " + std::to_string(iAuthed))) << o.strErr;

    o = Run({"/killall"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    // Two, not three: the connection killed before must not be counted again.
    EXPECT_TRUE(Contains(o.strOut, "killed 2 connections")) << o.strOut;
    EXPECT_TRUE(withDb.EndedWithoutReply());
    EXPECT_TRUE(bare.EndedWithoutReply());
    // Asked without polling: once both clients have seen their end, the list has to be empty
    // already. The text form is then one sentence without the header line.
    o = Run({"/conns"});
    EXPECT_EQ(o.strOut, "No connections.\n");
}

TEST_F(ControlE2E, StartsAndStopsListeningAndTellsTheStatus) {
    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    RawClient kept(m_port);
    ASSERT_TRUE(kept.Ping());

    Outcome o = Run({"/status"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    // This pattern lets the line come first in the output; the ones below ask for a line end
    // before theirs, so they match whole labels only.
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("(^|\n)listening +yes\n"))) << o.strOut;
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("\nport +" + std::to_string(m_port) + "\n")));
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("\naddress +0\\.0\\.0\\.0\n")));
    // Only kept is connected. Neither the start-up probe nor the command's own control connection
    // may be counted.
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("\nconnections +1\n")));
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("\nversion +[0-9.]+ \\(SQLite 3\\.[0-9.]+\\)\n")));
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("\nuptime +[0-9]+h [0-9]{2}m [0-9]{2}s\n")));

    o = Run({"/listen:stop"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    // Tried right after the command returns, so the listening socket has to be closed by then and
    // not some time later.
    EXPECT_EQ(testutil::ConnectLoopback(m_port), -1);
    EXPECT_TRUE(kept.Ping());  // a live connection goes on, as with the window's button
    o = Run({"/status", "/json"});
    // The port is still reported while nothing listens on it.
    EXPECT_TRUE(Contains(o.strOut, "\"listening\":false,\"port\":" + std::to_string(m_port) + ",")) << o.strOut;
    // The switch is in capitals here and has to be understood all the same. Stopping twice is an
    // error with exit code 1, not a silent success.
    o = Run({"/LISTEN:stop"});
    EXPECT_EQ(o.iExit, 1);
    EXPECT_TRUE(Contains(o.strErr, "not listening")) << o.strErr;

    o = Run({"/listen:start"});
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(RawClient(m_port).Ping());
    o = Run({"/listen:start"});
    EXPECT_EQ(o.iExit, 1);
    EXPECT_TRUE(Contains(o.strErr, "already listening on port " + std::to_string(m_port))) << o.strErr;
}

TEST_F(ControlE2E, WithoutAServerUserCommandsEditTheFileAndTheOthersSaySo) {
    // These commands need a live server, so without one each has to fail and name the settings
    // file it was meant for. The user commands below work on the file itself.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"/conns"}, {"/kill:5"}, {"/killall"}, {"/listen:start"}, {"/listen:stop"}, {"/status"}, {"/reload"}}) {
        Outcome o = Run(args);
        EXPECT_EQ(o.iExit, 1) << args[0];
        EXPECT_TRUE(Contains(o.strErr, "no server runs for " + m_pServer->SettingsPath())) << args[0] << ": " << o.strErr;
    }
    Outcome o = Run({"/adduser:eve", "/rights:r"}, "eve's pw");  // no line end: the last line counts
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(Settings(), "UserName=eve")) << Settings();
    o = Run({"/users"});
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("\neve +1 +Read Permissions\n"))) << o.strOut;
    o = Run({"/passwd:ghost"}, "x\n");
    EXPECT_EQ(o.iExit, 1);
    EXPECT_TRUE(Contains(o.strErr, "there is no user named ghost")) << o.strErr;

    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    // The server started now loads what the command wrote. The login of dba after it shows that
    // the edit left the existing user in place.
    EXPECT_TRUE(RawClient(m_port).Auth("eve", Digest(u"eve's pw").c_str()));
    EXPECT_TRUE(RawClient(m_port).Auth());
}

TEST_F(ControlE2E, BadArgumentsChangeNothingAndSayWhy) {
    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    const std::string strBefore = Settings();
    // Each case has one flaw, and the message must name it. Limits are tried just past their edge:
    // a name of 32 characters where 31 are allowed, a password of 64 where 63 are. Where an
    // argument of /adduser is wrong the password is good, and the other way round, so that no
    // second error can hide the first.
    const struct {
        std::vector<std::string> args;
        std::string strStdin;
        const char* strMessage;
    } cases[] = {
        {{"/adduser:x"}, "pw\n", "needs /rights:R"},
        {{"/adduser:x", "/rights:9"}, "pw\n", "are not 0-7"},
        {{"/adduser:x", "/rights:rr"}, "pw\n", "are not 0-7"},
        {{"/users", "/rights:7"}, "", "/rights: goes with"},
        {{"/users", "/conns"}, "", "one administration command at a time"},
        {{"/json"}, "", "go with an administration command"},
        {{"/adduser:" + std::string(32, 'n'), "/rights:7"}, "pw\n", "at most 31 characters"},
        {{"/adduser: lead", "/rights:7"}, "pw\n", "begin or end with a blank"},
        {{"/adduser:", "/rights:7"}, "pw\n", "cannot be empty"},
        {{"/adduser:a\tb", "/rights:7"}, "pw\n", "control characters"},
        {{"/adduser:x", "/rights:7"}, "", "no password on standard input"},
        {{"/adduser:x", "/rights:7"}, "\n", "the password cannot be empty"},
        {{"/adduser:x", "/rights:7"}, std::string(64, 'p') + "\n", "at most 63 characters"},
        {{"/adduser:x", "/rights:7"}, "\xff\xfe\n", "not valid UTF-8"},
        {{"/deluser:nobody-here"}, "", "there is no user named nobody-here"},
        {{"/kill:abc"}, "", "takes a socket number"},
        {{"/listen:later"}, "", "takes start or stop"},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.args, c.strStdin);
        EXPECT_EQ(o.iExit, 1) << c.args[0];
        EXPECT_TRUE(Contains(o.strErr, c.strMessage)) << c.args[0] << ": " << o.strErr;
        // A refused command leaves standard output empty, so a caller that reads it cannot take an
        // error for a result.
        EXPECT_EQ(o.strOut, "") << c.args[0];
    }
    EXPECT_EQ(Settings(), strBefore);
    // 31 units is allowed, counted in UTF-16 units as the window does ("é" is one).
    Outcome o = Run({"/adduser:" + std::string(29, 'n') + "\xc3\xa9\xc3\xa9", "/rights:-"}, "pw\n");
    // The name has 29 + 2 = 31 units but 29 + 4 = 33 bytes, so a limit counted in bytes would
    // refuse it.
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(o.strOut, "with No Permissions!")) << o.strOut;
}

TEST_F(ControlE2E, APeerOfAnotherUserIsRefused) {
    // Only root can run a command as another user, and the messages expected below name uid 0 as
    // the server's own.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    // The folder must be reachable for nobody, for the sake of the test (a temporary folder is
    // not), so that what refuses it is the socket's mode, and then the server itself.
    ASSERT_EQ(::chmod(m_dir.path.c_str(), 0755), 0);
    const std::string strSock = m_pServer->SettingsPath() + ".sock";
    struct stat st {};
    ASSERT_EQ(::stat(strSock.c_str(), &st), 0);
    // The mask removes the file type bits. Mode 0600 leaves the socket to its owner, which is the
    // first of the two barriers tested here.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Outcome o = RunCommand(m_dir.path, {"/deluser:dba"}, "", true);
    EXPECT_EQ(o.iExit, 1);
    // The capital P is the system's own text: connecting fails before the server hears of the
    // command. The server's refusal further down begins in lower case, which tells the two apart.
    EXPECT_TRUE(Contains(o.strErr, "Permission denied")) << o.strErr;

    // With the socket opened to everybody, the server's own check of the peer's user refuses.
    ASSERT_EQ(::chmod(strSock.c_str(), 0666), 0);
    // One command that changes something and one that only reads; both have to be refused.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"/deluser:dba"}, {"/conns"}}) {
        o = RunCommand(m_dir.path, args, "", true);
        EXPECT_EQ(o.iExit, 1) << args[0];
        EXPECT_TRUE(Contains(o.strErr, "permission denied: only root or the server's own user (uid 0)")) << o.strErr;
    }
    EXPECT_TRUE(Contains(m_pServer->Output(), "control channel: refused a command from uid 65534")) << m_pServer->Output();
    EXPECT_TRUE(RawClient(m_port).Auth());  // nothing was deleted
    EXPECT_TRUE(Contains(Settings(), "UserName=dba"));
    // And root still may.
    o = Run({"/users"});
    EXPECT_EQ(o.iExit, 0) << o.strErr;
}

TEST_F(ControlE2E, SighupReloadsAHandEditAndAFileThatCannotBeReadKeepsTheUsers) {
    ASSERT_TRUE(StartServer()) << m_pServer->Output();
    const std::string strDigest = Digest(u"hand");
    testserver::WriteFile(m_pServer->SettingsPath(),
                          "[Quorvel]\nServerPort=" + std::to_string(m_port) +
                              "\nNumUsers=1\n\n[Quorvel_User0]\nUserName=hand\nPassWord=" + strDigest + "\nRights=3\n");
    // Editing the file has no effect by itself: the server keeps the users it has loaded until it
    // is told to reload.
    EXPECT_FALSE(RawClient(m_port).Auth("hand", strDigest.c_str()));
    ::kill(m_pServer->Pid(), SIGHUP);
    // A signal is handled at some later moment, so the login is polled for up to 10 seconds. Its
    // success shows that the new list is in use, which is why the check on dba after it needs no
    // wait.
    EXPECT_TRUE(WaitFor([&] { return RawClient(m_port).Auth("hand", strDigest.c_str()); }, 10000));
    EXPECT_FALSE(RawClient(m_port).Auth());  // the hand edit dropped dba
    // SIGHUP ends a process that does not handle it, so being alive is part of what is tested.
    EXPECT_FALSE(m_pServer->Exited());

    std::filesystem::rename(m_pServer->SettingsPath(), m_dir / "moved.ini");
    ::kill(m_pServer->Pid(), SIGHUP);
    // The log line has to be awaited before the login: hand could also log in before the signal
    // was handled, and the check would then prove nothing about the failed reload.
    EXPECT_TRUE(WaitFor([&] { return Contains(m_pServer->Output(), "users not reloaded"); }, 10000)) << m_pServer->Output();
    EXPECT_TRUE(RawClient(m_port).Auth("hand", strDigest.c_str()));
    Outcome o = Run({"/reload"});
    EXPECT_EQ(o.iExit, 1);
    EXPECT_TRUE(Contains(o.strErr, "users not reloaded: " + m_pServer->SettingsPath() + " does not exist")) << o.strErr;

    std::filesystem::rename(m_dir / "moved.ini", m_pServer->SettingsPath());
    o = Run({"/reload", "/json"});
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(o.strOut, "\"users\":1")) << o.strOut;
    EXPECT_EQ(m_pServer->Stop(), 0);
}

// A terminal's password prompt: asked twice, never echoed.
TEST_F(ControlE2E, ATerminalIsAskedTwiceWithoutEcho) {
    struct Case {
        const char* strName;
        const char* strFirst;
        const char* strSecond;
        int iExit;
    } cases[] = {{"tty", "tty pw", "tty pw", 0}, {"tty2", "tty2 pw", "other", 1}};
    for (const Case& c : cases) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::fcntl(master, F_SETFD, FD_CLOEXEC), 0);  // the command gets only the terminal's other end
        // The other end of a pseudo-terminal cannot be opened until grantpt and unlockpt have run,
        // so both come before the command is started on it.
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        testserver::StartOptions l;
        l.argv = {(m_dir.path / "quorvel").string(), std::string("/adduser:") + c.strName, "/rights:7"};
        l.strTerminal = ::ptsname(master);
        testserver::Process command;
        ASSERT_TRUE(command.Start(l));

        std::string strScreen;
        // Drains what the terminal holds without blocking, for up to 15 seconds in all, and
        // searches everything shown so far, not just the newest piece. strScreen is kept across
        // calls because the echo checks at the end need the whole session.
        auto readUntil = [&](const std::string& strWant) {
            return WaitFor(
                [&] {
                    pollfd p{master, POLLIN, 0};
                    char buf[256];
                    while (::poll(&p, 1, 0) > 0) {
                        const ssize_t n = ::read(master, buf, sizeof buf);
                        // On Linux a read here fails with EIO once the other end is closed, which
                        // ends the drain like an end of file; the text already read stays in
                        // strScreen.
                        if (n <= 0) break;
                        strScreen.append(buf, static_cast<std::size_t>(n));
                    }
                    return Contains(strScreen, strWant);
                },
                15000);
        };
        // The password is typed only after the prompt has appeared. Sent earlier, it could be
        // echoed by the terminal before the command has turned echo off.
        ASSERT_TRUE(readUntil(std::string("Password for ") + c.strName + ": ")) << strScreen;
        ASSERT_GT(::write(master, (std::string(c.strFirst) + "\n").c_str(), std::strlen(c.strFirst) + 1), 0);
        ASSERT_TRUE(readUntil("Again: ")) << strScreen;
        ASSERT_GT(::write(master, (std::string(c.strSecond) + "\n").c_str(), std::strlen(c.strSecond) + 1), 0);
        const std::optional<int> iExit = command.WaitExit(15000);
        ASSERT_TRUE(iExit);
        // Called for its draining alone, to collect what the command wrote last before the
        // terminal is closed. The result does not matter, as a line end may have been on the
        // screen already.
        readUntil("\n");
        ::close(master);
        EXPECT_EQ(*iExit, c.iExit) << strScreen;
        EXPECT_FALSE(Contains(strScreen, c.strFirst)) << strScreen;  // never echoed, neither time
        EXPECT_FALSE(Contains(strScreen, c.strSecond)) << strScreen;
        // One check for both cases: the user is in the file exactly when the command succeeded.
        // The line end in the pattern makes the whole name count, so tty does not match tty2.
        EXPECT_EQ(Contains(Settings(), std::string("UserName=") + c.strName + "\n"), c.iExit == 0) << strScreen;
        if (c.iExit == 0) {
            EXPECT_TRUE(Contains(Settings(), "PassWord=" + Digest(u"tty pw")));
        } else {
            EXPECT_TRUE(Contains(strScreen, "the two passwords differ")) << strScreen;
        }
    }
}

}  // namespace

// With both families listened on, each peer is listed in its own notation (not as 0.0.0.0).
TEST(ControlE2EAddresses, ListsIPv6PeersByTheirAddress) {
    testutil::TempDir dir;
    const std::uint16_t port = testutil::FreePort();
    // ListenAddress=:: replaces the fixture's plain settings, which is why this test builds its
    // own folder and server.
    ServerProcess server(dir.path, testserver::OneUserSettings(port, "ListenAddress=::\n"));
    ASSERT_TRUE(server.Start(port)) << server.Output();  // the start-up probe comes over IPv4
    const int v6 = testutil::ConnectLoopback6(port);
    if (v6 < 0) GTEST_SKIP() << "no IPv6 loopback on this host";
    RawClient v4(port);
    ASSERT_TRUE(v4.Ping());
    // The connection is listed once the listener has taken it; a PING answered proves that.
    testutil::SendAll(v6, wire::Request(0));
    testutil::Bytes reply;
    ASSERT_TRUE(testutil::RecvFrame(v6, reply, 10000));
    ASSERT_EQ(wire::IntAt(reply, 0), 0);

    // Both clients are still open at this point; the IPv6 one is closed only after the listing,
    // since an ended connection would drop out of it.
    const Outcome o = RunCommand(dir.path, {"/conns", "--json"});
    ::close(v6);
    ASSERT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(o.strOut, "\"peer_address\":\"::1\"")) << o.strOut;
    EXPECT_TRUE(Contains(o.strOut, "\"peer_address\":\"127.0.0.1\"")) << o.strOut;
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}
