// The real server program (and the other programs of the tree) run by the tests as a user or an
// operator would run them: a copy of quorvel in a folder of its own with its own Settings.ini,
// started headless in an environment of the test's choosing, spoken to with raw frames over
// 127.0.0.1, stopped by a signal; and one-shot commands run to their end with their output kept.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "testutil.h"
#include "wire.h"

extern char** environ;

namespace testserver {

using testutil::FreePort;

using testutil::Bytes;

// One user: "dba" with the password "pw"; the digest was computed apart from this code, as
// printf 'p\0w\0' | sha512sum.
inline constexpr const char* kUser = "dba";
inline constexpr const char* kDigest =
    "caa90b6a162f9984bdd10535e8935ef3c3f1844c4d0cc14332fe6426c9faca1b"
    "41868b97c9e8c2e4a342bae8f417e8e5a27d6974f0b97052089932bbb20aa979";
// printf 'q\0' | sha512sum: the digest of "q", for a second user.
inline constexpr const char* kDigestQ =
    "7eae2310ace901999aa6667749b3c47a9f9f3f953a9f3fded2ac212372be6d18"
    "01fd5f14a472961a07c493606821b60e741a846bb2e8e2c4212482a3f38bdae9";

// Another one-user set-up: "alice" with the password "secret"; the digest was computed apart
// from this code, as printf 's\0e\0c\0r\0e\0t\0' | sha512sum.
inline constexpr const char* kSecretDigest =
    "d984e6c7dcd83fdc5d7fa8c11e6695ee0db9f5ef62449ac6564eed50a415b4d7"
    "c4c472ce14e380b1df1ab2436e5edc3cd22d5e2cb0b1ea1542682ffa470f3727";

// --- frames ---------------------------------------------------------------------------------

using wire::Frame;
using wire::Int;
using wire::IntAt;
using wire::Request;
using wire::Str;

// --- a raw client -----------------------------------------------------------------------------

// A loopback connection speaking raw frames; every wait is bounded.
class RawClient {
public:
    RawClient() = default;
    explicit RawClient(std::uint16_t port, int iTimeoutMs = 10000) : m_iTimeoutMs(iTimeoutMs) { Connect(port); }
    ~RawClient() { Close(); }
    RawClient(RawClient&& o) noexcept : m_fd(o.m_fd), m_iTimeoutMs(o.m_iTimeoutMs) { o.m_fd = -1; }
    RawClient& operator=(RawClient&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        m_iTimeoutMs = o.m_iTimeoutMs;
        return *this;
    }

    bool Connect(std::uint16_t port) {
        Close();
        m_fd = testutil::ConnectLoopback(port);
        if (m_fd < 0) return false;
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Close() {
        if (m_fd >= 0) ::close(m_fd), m_fd = -1;
    }
    // Closes with a reset instead of an orderly end, as a client that is killed may.
    void Abort() {
        if (m_fd < 0) return;
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }

    bool Send(const Bytes& b) {
        try {
            testutil::SendAll(m_fd, b);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    // The reply body of one request, or nullopt when none came (closed, or timed out).
    std::optional<Bytes> Call(const Bytes& request) {
        if (!Send(request)) return std::nullopt;
        Bytes body;
        if (!testutil::RecvFrame(m_fd, body, m_iTimeoutMs)) return std::nullopt;
        return body;
    }
    // The status of one request's reply, or -1 when no reply came.
    std::int32_t Status(const Bytes& request) {
        auto r = Call(request);
        return r ? IntAt(*r, 0) : -1;
    }
    bool Ping() { return Status(Request(0)) == 0; }
    bool Auth(const char* user = kUser, const char* digest = kDigest) {
        return Status(Request(1, testutil::Cat({Str(user), Str(digest)}))) == 0;
    }
    // SQLite's result code in the reply of an open, execute or get-table request, or -1 when no
    // reply came or its status was not STATUS_OK.
    std::int32_t ResultCode(const Bytes& request) {
        auto r = Call(request);
        return r && IntAt(*r, 0) == 0 ? IntAt(*r, 4) : -1;
    }
    std::int32_t OpenRc(const std::string& path) { return ResultCode(Request(2, testutil::Cat({Str(path), Int(6)}))); }
    std::int32_t ExecRc(const std::string& sql) { return ResultCode(Request(8, Str(sql))); }
    std::int32_t TableRc(const std::string& sql) { return ResultCode(Request(9, Str(sql))); }
    // STATUS_OK and the SQLite result code 0.
    bool Open(const std::string& path) { return OpenRc(path) == 0; }
    bool Exec(const std::string& sql) { return ExecRc(sql) == 0; }
    // The row count of a get-table reply that succeeded, or -1.
    std::int32_t RowCount(const std::string& sql) {
        auto r = Call(Request(9, Str(sql)));
        // A successful call has a null message (a zero byte) before the row count.
        if (!r || IntAt(*r, 0) != 0 || IntAt(*r, 4) != 0 || r->size() < 9 || (*r)[8] != 0) return -1;
        return IntAt(*r, 9);
    }
    // True when the server ends the connection without sending anything more: an orderly end,
    // or a reset (a server closing with our unread bytes still in its buffer sends one).
    bool EndedWithoutReply() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, m_iTimeoutMs) <= 0) return false;
        char c;
        const ssize_t r = ::recv(m_fd, &c, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }

private:
    int m_fd = -1;
    int m_iTimeoutMs = 10000;
};

// --- the server process -------------------------------------------------------------------------

// Settings.ini of dba alone (every right) on port, then strExtra for [Quorvel].
inline std::string OneUserSettings(std::uint16_t port, const std::string& strExtra = "") {
    return "[Quorvel]\nServerPort=" + std::to_string(port) + "\n" + strExtra +
           "NumUsers=1\n\n[Quorvel_User0]\nUserName=" + kUser + "\nPassWord=" + kDigest + "\nRights=7\n";
}

// Settings.ini of alice alone (every right): ServerPort when port is given (any number, as a file
// edited by hand may hold one), then strExtra for [Quorvel].
inline std::string AliceSettings(std::optional<long> port, const std::string& strExtra = "") {
    std::string s = "[Quorvel]\n";
    if (port) s += "ServerPort=" + std::to_string(*port) + "\n";
    return s + strExtra + "NumUsers=1\n\n[Quorvel_User0]\nUserName=alice\nPassWord=" + kSecretDigest + "\nRights=7\n";
}

using testutil::ReadFile;
using testutil::WriteFile;

// One value of /proc/<pid>/status (such as "VmRSS" in kB or "Threads"), -1 when unknown.
inline long ProcStatus(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}
inline long OpenDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

using testutil::WaitFor;

// A sanitizer option naming a suppressions file that another user may not be able to read (the
// checkout can sit in a folder only root may enter): the file is copied into dir, which the
// test has opened to everybody, and the option names the copy. Other variables pass unchanged.
inline std::string SuppressionsReadableIn(const std::filesystem::path& dir, const std::string& var) {
    const std::size_t eq = var.find('=');
    const std::string name = var.substr(0, eq);
    if (eq == std::string::npos || (name != "ASAN_OPTIONS" && name != "LSAN_OPTIONS" && name != "TSAN_OPTIONS")) return var;
    const std::string key = "suppressions=";
    const std::size_t at = var.find(key, eq);
    if (at == std::string::npos) return var;
    const std::size_t from = at + key.size();
    const std::size_t to = std::min(var.find(':', from), var.size());
    const std::filesystem::path copy = dir / ("sanitizer-" + name + ".supp");
    std::error_code ec;
    std::filesystem::copy_file(var.substr(from, to - from), copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return var;
    ::chmod(copy.c_str(), 0644);
    return var.substr(0, from) + copy.string() + var.substr(to);
}

// The test's own environment without what would lead a started program to a display, to the
// service manager or the journal of the host, to the host's runtime or unit folder, or to a
// client's defaults (TAMBREL_...); then extra, whose entries therefore come first to no one.
// With suppressionsDir, sanitizer options are rewritten for another user (above).
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra,
                                                 const std::filesystem::path& suppressionsDir = {}) {
    static constexpr std::string_view kDropped[] = {
        "DISPLAY=",           "WAYLAND_DISPLAY=",  "NOTIFY_SOCKET=", "JOURNAL_STREAM=",
        "RUNTIME_DIRECTORY=", "QUORVEL_UNIT_DIR=", "TAMBREL_"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        bool bDrop = false;
        for (std::string_view d : kDropped) bDrop = bDrop || v.rfind(d, 0) == 0;
        if (bDrop) continue;
        env.push_back(suppressionsDir.empty() ? std::string(v) : SuppressionsReadableIn(suppressionsDir, std::string(v)));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// How a child process is started.
struct StartOptions {
    std::vector<std::string> argv;      // the program's path, then its arguments
    std::vector<std::string> extraEnv;  // NAME=value, after the filtered environment
    std::string strStdin;               // a file for standard input; empty: /dev/null
    std::string strStdout;              // a file for standard output; empty: /dev/null
    std::string strStderr;              // a file for standard error; empty: where standard output goes
    bool bAppend = false;               // add to the output files instead of emptying them
    mode_t outputMode = 0644;           // for output files that are created
    std::string strTerminal;            // not empty: a terminal (a pseudo-terminal's device) opened
                                        // read-write for all three, in place of the files above
    std::string strWorkDir;             // empty: the test's own
    bool bClearSignalMask = false;      // start with no signal blocked, whatever the test's thread blocks
    std::filesystem::path asNobodyIn;   // not empty: run as the user nobody through setpriv; sanitizer
                                        // suppression files are copied into this folder for it
};

// One child process; killed and reaped on destruction if it still runs.
class Process {
public:
    Process() = default;
    ~Process() { Kill(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False when the program could not be started.
    bool Start(const StartOptions& l) {
        Kill();
        std::vector<std::string> argvText;
        if (!l.asNobodyIn.empty()) argvText = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        argvText.insert(argvText.end(), l.argv.begin(), l.argv.end());
        std::vector<std::string> env = ChildEnvironment(l.extraEnv, l.asNobodyIn);
        std::vector<char*> argv, envp;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const int outFlags = O_WRONLY | O_CREAT | (l.bAppend ? O_APPEND : O_TRUNC);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!l.strTerminal.empty()) {
            for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, l.strTerminal.c_str(), O_RDWR, 0);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, l.strStdin.empty() ? "/dev/null" : l.strStdin.c_str(), O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, l.strStdout.empty() ? "/dev/null" : l.strStdout.c_str(), outFlags,
                                             l.outputMode);
            if (l.strStderr.empty())
                posix_spawn_file_actions_adddup2(&fa, 1, 2);
            else
                posix_spawn_file_actions_addopen(&fa, 2, l.strStderr.c_str(), outFlags, l.outputMode);
        }
        if (!l.strWorkDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, l.strWorkDir.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (l.bClearSignalMask) {
            sigset_t none;
            sigemptyset(&none);
            posix_spawnattr_setsigmask(&attr, &none);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        }
        const int rc = posix_spawn(&m_pid, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        m_status.reset();
        if (rc != 0) m_pid = -1;
        return rc == 0;
    }

    pid_t Pid() const { return m_pid; }

    // True when the process has ended (or never started); its status is kept.
    bool Exited() {
        if (m_pid <= 0 || m_status) return true;
        int st = 0;
        if (::waitpid(m_pid, &st, WNOHANG) == m_pid) m_status = st;
        return m_status.has_value();
    }

    // The exit code (128 + signal when a signal ended it) once it has ended within the time;
    // nullopt while it still runs, or when it never started.
    std::optional<int> WaitExit(int iTimeoutMs) {
        if (m_pid <= 0 || !WaitFor([&] { return Exited(); }, iTimeoutMs)) return std::nullopt;
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : 128 + WTERMSIG(*m_status);
    }

    void Signal(int sig) {
        if (!Exited()) ::kill(m_pid, sig);
    }

    // True once port answers a ping, within the time and while the process runs.
    bool WaitServing(std::uint16_t port, int iTimeoutMs) {
        return WaitFor([&] { return !Exited() && RawClient(port, 2000).Ping(); }, iTimeoutMs);
    }

    // Sends sig and waits for the end: the exit code, or -1 when it did not end within the time
    // (it is then killed).
    int Stop(int sig = SIGTERM, int iTimeoutMs = 20000) {
        if (m_pid <= 0) return -1;
        Signal(sig);
        if (const std::optional<int> code = WaitExit(iTimeoutMs)) return *code;
        Kill();
        return -1;
    }

private:
    void Kill() {
        if (m_pid > 0 && !Exited()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        m_status.reset();
    }

    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// What a command run to its end left.
struct Outcome {
    int iExit = -1;  // -1: did not end in time (then killed), or did not start
    std::string strOut, strErr;
};

// Runs a command to its end (bounded; killed after the time), its output in dir's cmd.out and
// cmd.err, its standard input the text strStdin when given (from a file, so not a terminal) or
// /dev/null; with bAsNobody as the user nobody (see StartOptions::asNobodyIn).
inline Outcome RunCommand(const std::filesystem::path& dir, std::vector<std::string> argv,
                          const std::optional<std::string>& strStdin = std::nullopt, bool bAsNobody = false,
                          int iTimeoutMs = 30000) {
    StartOptions l;
    l.argv = std::move(argv);
    if (strStdin) {
        l.strStdin = (dir / "cmd.in").string();
        WriteFile(l.strStdin, *strStdin);
        ::chmod(l.strStdin.c_str(), 0644);
    }
    l.strStdout = (dir / "cmd.out").string();
    l.strStderr = (dir / "cmd.err").string();
    l.outputMode = 0666;
    if (bAsNobody) l.asNobodyIn = dir;
    Process p;
    Outcome o;
    if (!p.Start(l)) return o;
    o.iExit = p.WaitExit(iTimeoutMs).value_or(-1);  // killed on the way out when it ran on
    o.strOut = ReadFile(l.strStdout);
    o.strErr = ReadFile(l.strStderr);
    return o;
}

// A copy of the server program in a folder of its own, beside its Settings.ini.
class ServerProcess {
public:
    // Copies the program into dir and writes its Settings.ini there.
    ServerProcess(const std::filesystem::path& dir, const std::string& strSettings) : ServerProcess(dir) {
        WriteFile(SettingsPath(), strSettings);
    }
    // Copies the program into dir; Settings.ini is left as it is (or absent).
    explicit ServerProcess(const std::filesystem::path& dir) : m_dir(dir) {
        // A program that has only just ended may still count as busy for writing for a moment,
        // while unlinking and renaming never are; the old copy goes first to leave room on a
        // small disk.
        std::filesystem::remove(m_dir / "quorvel");
        // A copy onto a small tmpfs has been seen to fail now and then with EIO while many
        // sanitizer processes run; another try a moment later goes through.
        for (int iTry = 1;; ++iTry) {
            try {
                std::filesystem::copy_file(QV_QUORVEL_PATH, m_dir / "quorvel.new",
                                           std::filesystem::copy_options::overwrite_existing);
                break;
            } catch (const std::filesystem::filesystem_error&) {
                if (iTry == 5) throw;
                std::filesystem::remove(m_dir / "quorvel.new");
                std::this_thread::sleep_for(std::chrono::milliseconds(200 * iTry));
            }
        }
        std::filesystem::rename(m_dir / "quorvel.new", m_dir / "quorvel");
    }

    std::string Exe() const { return (m_dir / "quorvel").string(); }
    std::string SettingsPath() const { return (m_dir / "Settings.ini").string(); }
    pid_t Pid() const { return m_proc.Pid(); }
    // Standard output and error together, of every Start so far.
    std::string Output() const { return ReadFile((m_dir / "server.out").string()); }
    // Standard output and error apart, of the last Launch.
    std::string Stdout() const { return ReadFile((m_dir / "stdout.txt").string()); }
    std::string Stderr() const { return ReadFile((m_dir / "stderr.txt").string()); }

    // Starts the program headless (no display, not as a service) with its output added to
    // Output(), and waits until port answers a ping. False when it did not start listening
    // within the time.
    bool Start(std::uint16_t port, std::vector<std::string> args = {"/start"}, int iTimeoutMs = 20000) {
        StartOptions l;
        l.argv = {Exe()};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.strStdout = (m_dir / "server.out").string();
        l.bAppend = true;
        return m_proc.Start(l) && m_proc.WaitServing(port, iTimeoutMs);
    }

    // Starts the program and returns at once: its working directory elsewhere (so only its own
    // path leads it to its settings), no signal blocked, standard output and error apart (Stdout,
    // Stderr), the unit folder inside dir unless extraEnv names one, and extraEnv added.
    void Launch(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
        StartOptions l;
        l.argv = {Exe()};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        bool bUnitDir = false;
        for (const std::string& e : extraEnv) bUnitDir = bUnitDir || e.rfind("QUORVEL_UNIT_DIR=", 0) == 0;
        // A unit folder always points into the test's folder, so no test can touch the host's.
        if (!bUnitDir) l.extraEnv.push_back("QUORVEL_UNIT_DIR=" + m_dir.string());
        l.extraEnv.insert(l.extraEnv.end(), extraEnv.begin(), extraEnv.end());
        l.strStdout = (m_dir / "stdout.txt").string();
        l.strStderr = (m_dir / "stderr.txt").string();
        l.outputMode = 0600;
        l.strWorkDir = "/";
        l.bClearSignalMask = true;
        if (!m_proc.Start(l)) throw std::runtime_error("posix_spawn failed");
    }
    // Launches with args and waits for the end (for the command-line-tool uses): the exit code.
    std::optional<int> RunToEnd(const std::vector<std::string>& args, int iTimeoutMs = 20000) {
        Launch(args);
        return WaitExit(iTimeoutMs);
    }

    // True when the process has ended (its status is then kept).
    bool Exited() { return m_proc.Exited(); }
    bool Running() { return !Exited(); }
    void Signal(int sig) { m_proc.Signal(sig); }
    // The exit code (128 + signal) once it has ended within the time; nullopt while it runs on.
    std::optional<int> WaitExit(int iTimeoutMs = 20000) { return m_proc.WaitExit(iTimeoutMs); }
    // Sends sig and waits for the end: the exit code, or -1 when it did not end within the time
    // (it is then killed).
    int Stop(int sig = SIGTERM, int iTimeoutMs = 20000) { return m_proc.Stop(sig, iTimeoutMs); }

    // True once port accepts a connection (within the time and while the program runs).
    bool WaitAccepting(std::uint16_t port, int iTimeoutMs = 20000) {
        bool bAccepted = false;
        WaitFor(
            [&] {
                const int fd = Running() ? testutil::ConnectLoopback(port) : -1;
                if (fd >= 0) ::close(fd), bAccepted = true;
                return bAccepted || !Running();
            },
            iTimeoutMs);
        return bAccepted;
    }
    // True once the log (standard error of the last Launch) has a line with this event, within
    // the time and while the program runs.
    bool WaitLogged(const std::string& strEvent, int iTimeoutMs = 20000) {
        bool bLogged = false;
        WaitFor(
            [&] {
                bLogged = testutil::FindEvent(testutil::ParseLog(Stderr()), strEvent).has_value();
                return bLogged || !Running();
            },
            iTimeoutMs);
        return bLogged;
    }

private:
    std::filesystem::path m_dir;
    Process m_proc;
};

}  // namespace testserver
