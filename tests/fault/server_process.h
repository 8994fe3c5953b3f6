// The real server program, run as a user would run it, for the fault and load tests: a copy of
// the quorvel program in its own folder with its own Settings.ini, started headless with /start,
// spoken to with raw frames over 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "testutil.h"
#include "wire.h"

extern char** environ;

namespace fault {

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
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            Close();
            return false;
        }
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
    // STATUS_OK and the SQLite result code 0.
    bool Open(const std::string& path) {
        auto r = Call(Request(2, testutil::Cat({Str(path), Int(6)})));
        return r && IntAt(*r, 0) == 0 && IntAt(*r, 4) == 0;
    }
    bool Exec(const std::string& sql) {
        auto r = Call(Request(8, Str(sql)));
        return r && IntAt(*r, 0) == 0 && IntAt(*r, 4) == 0;
    }
    // The row count of a get-table reply that succeeded, or -1.
    std::int32_t RowCount(const std::string& sql) {
        auto r = Call(Request(9, Str(sql)));
        if (!r || IntAt(*r, 0) != 0 || IntAt(*r, 4) != 0 || r->size() < 9) return -1;
        size_t off = 8;
        if ((*r)[off] == 0) off += 1; else return -1;  // a successful call has a null message
        return IntAt(*r, off);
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

inline std::string OneUserSettings(std::uint16_t port) {
    return "[Quorvel]\nServerPort=" + std::to_string(port) + "\nNumUsers=1\n\n[Quorvel_User0]\nUserName=" + kUser +
           "\nPassWord=" + kDigest + "\nRights=7\n";
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}
inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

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

// Polls until pred holds or the time is up; true when it held.
template <class Pred>
bool WaitFor(Pred&& pred, int iTimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

class ServerProcess {
public:
    // Copies the program into dir and writes its Settings.ini there.
    ServerProcess(const std::filesystem::path& dir, const std::string& strSettings) : m_dir(dir) {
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
        WriteFile(SettingsPath(), strSettings);
    }
    ~ServerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string SettingsPath() const { return (m_dir / "Settings.ini").string(); }
    std::string Output() const { return ReadFile((m_dir / "server.out").string()); }
    pid_t Pid() const { return m_pid; }

    // Starts the program headless (no display, not as a service) and waits until port accepts a
    // connection. False when it did not start listening within the time.
    bool Start(std::uint16_t port, std::vector<std::string> args = {"/start"}, int iTimeoutMs = 20000) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                v.rfind("NOTIFY_SOCKET=", 0) == 0)
                continue;
            env.emplace_back(v);
        }
        const std::string exe = (m_dir / "quorvel").string();
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (m_dir / "server.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&m_pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        return WaitFor([&] { return !Exited() && RawClient(port, 2000).Ping(); }, iTimeoutMs);
    }

    // True when the process has ended (its status is then kept for Stop).
    bool Exited() {
        if (m_pid <= 0) return true;
        if (m_status) return true;
        int st = 0;
        if (::waitpid(m_pid, &st, WNOHANG) == m_pid) m_status = st;
        return m_status.has_value();
    }

    // Sends sig and waits for the end. The exit code (128 + signal when killed by one), or -1
    // when it did not end within the time (it is then killed).
    int Stop(int sig = SIGTERM, int iTimeoutMs = 20000) {
        if (m_pid <= 0) return -1;
        if (!Exited()) ::kill(m_pid, sig);
        if (!WaitFor([&] { return Exited(); }, iTimeoutMs)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        m_pid = -1;
        const int st = *m_status;
        m_status.reset();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

}  // namespace fault
