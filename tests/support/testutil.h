// Small helpers shared by the tests: real socket pairs, byte vectors, bounded reads, temp folders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace testutil {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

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

// A connected pair of stream sockets; both ends closed on destruction unless taken.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        CloseA();
        CloseB();
    }
    void CloseA() {
        if (a >= 0) ::close(a), a = -1;
    }
    void CloseB() {
        if (b >= 0) ::close(b), b = -1;
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

inline void SendAll(int fd, const Bytes& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<size_t>(n);
    }
}

// Reads exactly n bytes within timeoutMs; false on timeout or end of stream.
inline bool RecvExactly(int fd, size_t n, Bytes& out, int timeoutMs = 5000) {
    out.assign(n, 0);
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads one reply frame (length word and body) within timeoutMs.
inline bool RecvFrame(int fd, Bytes& body, int timeoutMs = 5000) {
    Bytes len;
    if (!RecvExactly(fd, 4, len, timeoutMs)) return false;
    const std::uint32_t n = wire::U32(len.data());
    if (n > (1u << 24)) return false;
    return RecvExactly(fd, n, body, timeoutMs);
}

// True when the peer has closed (end of stream) within timeoutMs and sent nothing before it.
inline bool ClosedWithoutData(int fd, int timeoutMs = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

// A TCP port nothing listened on a moment ago: the system's pick for port 0 on the any-address
// (where the server binds), released again. Another process may still take it first.
inline std::uint16_t FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    const bool bOk = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (s >= 0) ::close(s);
    if (!bOk) throw std::runtime_error("no free port");
    return ntohs(a.sin_port);
}

// A client socket connected to 127.0.0.1:port, or -1 when that failed.
inline int ConnectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client socket connected to [::1]:port, or -1 when that failed (or the host has no IPv6).
inline int ConnectLoopback6(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A fresh folder under the system's temporary directory, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A whole file's bytes ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces a file's bytes with text (made when absent).
inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The permission bits of a file, 0xFFFFFFFF when it is not there.
inline unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFFFFFu;
}

// The bytes of text in UTF-16 behind its byte-order mark, little- or big-endian, as an editor
// saves such a file.
inline std::string Utf16WithMark(const std::u16string& text, bool bBigEndian) {
    std::string out = bBigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out.push_back(bBigEndian ? hi : lo);
        out.push_back(bBigEndian ? lo : hi);
    }
    return out;
}
// The same for a text of single bytes (ASCII or Latin-1), each one unit.
inline std::string Utf16WithMark(const std::string& bytes, bool bBigEndian) {
    std::u16string units;
    for (char c : bytes) units.push_back(static_cast<unsigned char>(c));
    return Utf16WithMark(units, bBigEndian);
}

}  // namespace testutil
