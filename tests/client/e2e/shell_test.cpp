// tambrel-shell as people and scripts use it: a subprocess against the real quorvel program, with
// pipes for scripts and a pseudo-terminal for the prompt and the password typed without echo.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "real_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the shell as a child process against the server of the RealServer fixture and checks its
// exit code, output and error text. RunShell covers scripts: it feeds standard input through a
// pipe, collects both outputs and returns them in a Result. PtySession covers a person at a
// terminal: a test checks Started, then alternates Type with Expect, and Wait yields the exit
// code. Both build the child's arguments with CStrings and its environment with ChildEnvironment,
// and both give death by a signal as 128 plus the signal's number.
struct Result {
    int exitCode = -1;  // -1: did not end in time (killed)
    std::string out;
    std::string err;
};

// The test's environment without the shell's own TAMBREL_ defaults (and what else no started
// program of the tests gets), then extra.
using testserver::ChildEnvironment;

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged while
// it is in use. The closing null pointer is how exec finds the end of argv and envp.
std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs the shell with these arguments, environment additions and standard input; every wait is
// bounded.
Result RunShell(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& input,
                int iTimeoutMs = 60000) {
    // Index 0 of a pipe is its reading end, index 1 its writing end. O_CLOEXEC keeps the child
    // from inheriting them: a shell holding the writing end of its own standard input would wait
    // for an end of file that cannot come. The copies dup2 makes on 0, 1 and 2 do not carry the
    // flag and survive the exec.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    args.insert(args.begin(), QV_SHELL_PATH);
    std::vector<std::string> envs = ChildEnvironment(env);
    auto argv = CStrings(args);
    auto envp = CStrings(envs);
    // A session of its own: no controlling terminal, as in a script run by cron or CI.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, so rc is kept and
    // looked at after the cleanup.
    const int rc = posix_spawn(&pid, QV_SHELL_PATH, &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    if (rc != 0) return r;
    std::size_t written = 0;
    int inFd = in[1];
    // With nothing to send, standard input is closed at once and the shell reads end of file; -1
    // keeps the loop from polling it.
    if (input.empty()) ::close(inFd), inFd = -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
    bool outOpen = true, errOpen = true;
    // Output is drained between writes, since a shell blocked on a full output pipe would stop
    // reading its input. The loop ends when both outputs reach end of file, or at the deadline.
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        if (outOpen) fds.push_back({out[0], POLLIN, 0});
        if (errOpen) fds.push_back({err[0], POLLIN, 0});
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        // The 100 ms slices bring the loop back to its deadline check even while the shell is
        // silent.
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == inFd) {
                const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A write may take only part of the text; written remembers where to go on.
                // Closing after the last byte gives the shell the end of file that ends the
                // script. inFd is the last entry of fds, so no later one is compared with the -1.
                if (n < 0 || written == input.size()) ::close(inFd), inFd = -1;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            // End of file and a read error both retire this pipe, so the next round does not poll
            // it.
            if (n <= 0) {
                (p.fd == out[0] ? outOpen : errOpen) = false;
            } else {
                (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    if (inFd >= 0) ::close(inFd);
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    while (Clock::now() < deadline && ::waitpid(pid, &st, WNOHANG) == 0) ::usleep(10000);
    // If the loop above already collected the child, this call finds none and returns -1, leaving
    // st as it was. A return of 0 means the shell still runs after the deadline; it is killed and
    // then waited for, so no zombie stays behind.
    if (::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        // exitCode is still -1 here, but the text read so far goes back with it.
        return r;
    }
    // An exit with 2 gives 2; death by SIGSEGV, signal 11, gives 128 + 11 = 139.
    r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The shell on a pseudo-terminal, as a person at a terminal runs it.
class PtySession {
public:
    PtySession(std::vector<std::string> args, const std::vector<std::string>& env) {
        args.insert(args.begin(), QV_SHELL_PATH);
        std::vector<std::string> envs = ChildEnvironment(env);
        // Built before the fork, so that the child has nothing left to do but execve, or _exit if
        // that fails.
        auto argv = CStrings(args);
        auto envp = CStrings(envs);
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 120;
        m_pid = ::forkpty(&m_fd, nullptr, nullptr, &ws);
        // forkpty returns 0 in the child, whose standard streams are now the terminal. _exit skips
        // the exit handlers copied from the test program. A failed exec shows up as exit code 127
        // from Wait.
        if (m_pid == 0) {
            ::execve(QV_SHELL_PATH, argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~PtySession() {
        // Only a child that Wait has not collected is killed: once collected, its process number
        // may belong to another program.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) ::close(m_fd);
    }
    // True says that the fork worked, not that the shell could be executed.
    bool Started() const { return m_pid > 0 && m_fd >= 0; }

    // Reads until the screen output (since the last call) holds the text; false on time-out.
    bool Expect(const std::string& text, int iTimeoutMs = 30000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        // The text may already be here from an earlier read, so the search comes before the wait.
        while (m_strPending.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) return false;  // the program ended (EIO on a pty)
            m_strAll.append(buf, static_cast<std::size_t>(n));
            m_strPending.append(buf, static_cast<std::size_t>(n));
        }
        // Everything up to the end of the match is used up, so the next call matches later output
        // only. That is why waiting for the same prompt twice waits for a new one.
        m_strPending.erase(0, m_strPending.find(text) + text.size());
        return true;
    }
    // A failed write is not reported; the missing reaction shows in the next Expect or Wait.
    void Type(const std::string& keys) {
        std::size_t off = 0;
        while (off < keys.size()) {
            const ssize_t n = ::write(m_fd, keys.data() + off, keys.size() - off);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // The exit code once it ended (bounded); the rest of the output is read meanwhile.
    int Wait(int iTimeoutMs = 30000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        int st = 0;
        for (;;) {
            char buf[4096];
            pollfd p{m_fd, POLLIN, 0};
            // Reading on keeps the shell from blocking on a full terminal buffer, and the 20 ms
            // wait paces the loop. This text goes to m_strAll only, so a later Expect does not see
            // it.
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::read(m_fd, buf, sizeof buf);
                if (n > 0) m_strAll.append(buf, static_cast<std::size_t>(n));
            }
            if (::waitpid(m_pid, &st, WNOHANG) == m_pid) break;
            // m_status stays empty on a time-out, which leaves the killing to the destructor.
            if (Clock::now() > deadline) return -1;
        }
        m_status = st;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    const std::string& All() const { return m_strAll; }

private:
    int m_fd = -1;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_strAll;
    // Output that Expect has not used up yet; m_strAll keeps everything, for messages and for
    // checks that a text did not appear.
    std::string m_strPending;
};

class Shell : public cliente2e::RealServer {
protected:
    // Connection options come first, then the test's own. The password is not among them, so each
    // test decides how, or whether, the shell gets one.
    std::vector<std::string> Args(std::vector<std::string> more) const {
        std::vector<std::string> a = {"--port", std::to_string(m_wPort), "--user", "dba", "--database", Db("s.db")};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    const std::vector<std::string> m_pw = {"TAMBREL_PASSWORD=pw"};
};

TEST_F(Shell, CommandPrintsAnAlignedTable) {
    const Result r = RunShell(Args({"-c",
                                    "create table t(id, name); insert into t values (1, 'one'), (22, NULL), (3, '日本');"
                                    "select id, name as \"the name\" from t; select * from t where 0;"}),
                              m_pw, "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A column is as wide as its widest cell or heading: "the name" has 8 characters, which with
    // the blank before it makes 9 dashes. NULL prints as nothing, and the line ends without
    // trailing blanks. A select without rows still prints its heading.
    EXPECT_EQ(r.out,
              "id | the name\n"
              "---+---------\n"
              "1  | one\n"
              "22 |\n"
              "3  | 日本\n"
              "(3 rows)\n"
              "id | name\n"
              "---+-----\n"
              "(0 rows)\n");
}

TEST_F(Shell, CsvAndTsvKeepNullApartFromEmptyText) {
    const std::string sql = "select 1 as a, NULL as b, '' as c, 'x,\"y\"' as d, 'tab\there' as e;";
    Result csv = RunShell(Args({"--csv", "-c", sql}), m_pw, "");
    EXPECT_EQ(csv.exitCode, 0) << csv.err;
    // In CSV, NULL is nothing between two commas and empty text is a pair of quotes. The quotes
    // inside a value are doubled, and the tab stays as it is.
    EXPECT_EQ(csv.out, "a,b,c,d,e\n1,,\"\",\"x,\"\"y\"\"\",tab\there\n");
    Result tsv = RunShell(Args({"--tsv", "--no-header", "-c", sql}), m_pw, "");
    EXPECT_EQ(tsv.exitCode, 0) << tsv.err;
    // In TSV the roles change: NULL is \N, empty text is nothing, and a tab inside a value becomes
    // a backslash and a t, so it cannot pass for a separator.
    EXPECT_EQ(tsv.out, "1\t\\N\t\tx,\"y\"\ttab\\there\n");
    // The escape character comes out as the four characters \x1b, so a stored value cannot steer
    // the terminal. The cell then counts 9 characters, hence 10 dashes.
    Result nul = RunShell(Args({"--null", "∅", "-c", "select NULL as n, '' as e, 'a\x1b[2Jb' as c;"}), m_pw, "");
    EXPECT_EQ(nul.out, "n | e | c\n--+---+----------\n∅ |   | a\\x1b[2Jb\n(1 row)\n");
}

TEST_F(Shell, AFailingStatementIsReportedAndGivesExitStatusOne) {
    const Result r = RunShell(Args({"-c", "select 1 as a; selec 2; select 3 as b;"}), m_pw, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Error: near \"selec\": syntax error (SQLite code 1)\n");
    // The statements around it still ran.
    EXPECT_EQ(r.out, "a\n-\n1\n(1 row)\nb\n-\n3\n(1 row)\n");

    const Result bail = RunShell(Args({"--bail", "-c", "select 1 as a; select * from nowhere; select 3 as b;"}), m_pw, "");
    EXPECT_EQ(bail.exitCode, 1);
    EXPECT_EQ(bail.err, "Error: no such table: nowhere (SQLite code 1)\n");
    // With --bail the statement after the failure does not run, so column b is missing, while the
    // result printed before stays.
    EXPECT_EQ(bail.out, "a\n-\n1\n(1 row)\n");

    const Result open = RunShell(Args({"-c", ".open /nonexistent-dir/x.db", "-c", "select 1 as a;"}), m_pw, "");
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_NE(open.err.find("cannot open /nonexistent-dir/x.db: unable to open database file (SQLite code 14)"),
              std::string::npos)
        << open.err;
}

TEST_F(Shell, ReadsAScriptFromAPipe) {
    // The semicolons in the trigger body and in the comment must not end a statement, and the last
    // statement is ended by the end of the input. Inserting 1 makes the trigger add 101, yet
    // .changes prints 1, because SQLite does not count rows changed by triggers.
    const std::string script =
        "create table t(a);\n"
        "create trigger tr after insert on t begin\n"
        "  insert into t select new.a + 100 where new.a < 100;\n"
        "end;\n"
        "insert into t values (1);\n"
        ".changes\n"
        "select a\n"
        "  from t -- a comment; with a semicolon\n"
        "  order by a;\n"
        ".version\n"
        "select 'no semicolon at the end' as last";
    const Result r = RunShell(Args({}), m_pw, script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "1\n"
              "a\n---\n1\n101\n(2 rows)\n"
              "server SQLite 3.40.1\n"
              "last\n-----------------------\nno semicolon at the end\n(1 row)\n");
}

TEST_F(Shell, ConnectionAndLoginFailuresGiveExitStatusTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* stderrHas;
    };
    const std::string pwFile = m_dir / "pw.txt";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before any shell reads it.
    std::ofstream(pwFile) << "wrong\n";
    const std::vector<Case> cases = {
        {"wrong password", Args({"-c", "select 1;"}), {"TAMBREL_PASSWORD=nope"}, "login refused for user dba"},
        {"wrong password from a file", Args({"--password-file", pwFile, "-c", "select 1;"}), {}, "login refused"},
        {"unknown user", {"-p", std::to_string(m_wPort), "-U", "nobody", "-c", "select 1;"}, m_pw, "login refused"},
        {"no password and no terminal", Args({"-c", "select 1;"}), {}, "no terminal to ask for the password"},
        {"nothing listens",
         {"-p", std::to_string(testutil::FreePort()), "-U", "dba", "-c", "select 1;"},
         m_pw,
         "cannot connect to 127.0.0.1 port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = RunShell(c.args, c.env, "");
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A password on the command line is refused before anything is sent.
    const Result arg = RunShell(Args({"--password", "pw", "-c", "select 1;"}), {}, "");
    // 64 tells a refused command line from a failed connection or login, which gives 2.
    EXPECT_EQ(arg.exitCode, 64);
    EXPECT_NE(arg.err.find("never taken from the command line"), std::string::npos);
}

TEST_F(Shell, AConnectionLostMidwayGivesExitStatusTwo) {
    // The server goes away while the shell waits for the next statement.
    PtySession s(Args({}), m_pw);
    ASSERT_TRUE(s.Started());
    ASSERT_TRUE(s.Expect("tambrel> ")) << s.All();
    EXPECT_EQ(m_pServer->Stop(), 0);
    // Without this, TearDown would stop the server a second time.
    m_pServer.reset();
    s.Type("select 1;\r");
    EXPECT_EQ(s.Wait(), 2) << s.All();
    EXPECT_NE(s.All().find("connection lost"), std::string::npos) << s.All();
}

TEST_F(Shell, InteractiveSessionOnATerminal) {
    const std::string history = m_dir / "history";
    // No TAMBREL_PASSWORD here, so the shell has to ask.
    PtySession s(Args({}), {"TAMBREL_HISTORY=" + history, "TERM=xterm"});
    ASSERT_TRUE(s.Started());
    // The password is asked for on the terminal, and what is typed is not echoed.
    ASSERT_TRUE(s.Expect("Password for dba: ")) << s.All();
    s.Type("pw\r");
    ASSERT_TRUE(s.Expect("tambrel> ")) << s.All();
    // Checked once the prompt is there, when an echo of the password would have been read already.
    EXPECT_EQ(s.All().find("pw\r"), std::string::npos) << s.All();
    EXPECT_EQ(s.All().find("pw\n"), std::string::npos) << s.All();
    // A statement over two lines gets the continuation prompt.
    s.Type("select 6 * 7\r");
    ASSERT_TRUE(s.Expect("...> ")) << s.All();
    s.Type("  as answer;\r");
    ASSERT_TRUE(s.Expect("answer")) << s.All();
    // The echo of the typed line can satisfy the wait for "answer", but not this one: 42 appears
    // nowhere in the input.
    ASSERT_TRUE(s.Expect("42")) << s.All();
    ASSERT_TRUE(s.Expect("tambrel> ")) << s.All();
    s.Type("selec;\r");
    ASSERT_TRUE(s.Expect("syntax error (SQLite code 1)")) << s.All();
    ASSERT_TRUE(s.Expect("tambrel> ")) << s.All();
    s.Type(".quit\r");
    EXPECT_EQ(s.Wait(), 1) << s.All();  // one statement failed
    // The history kept what was typed, and only its owner may read it.
    std::ifstream h(history);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string kept((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find("answer;"), std::string::npos) << kept;
    EXPECT_EQ(std::filesystem::status(history).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

}  // namespace
