// POSIX sockets behind the seam of sockio.h.
#include "sockio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

namespace sockio {

namespace {
thread_local bool t_bTimedOut = false;
}  // namespace

void Startup() {}
void Cleanup() {}

int Recv(Socket s, void* buf, int len) {
    for (;;) {
        ssize_t n = ::recv(s, buf, static_cast<size_t>(len), 0);
        if (n < 0 && errno == EINTR) continue;
        // SO_RCVTIMEO (SetIoTimeout) ends a blocking receive with EAGAIN.
        t_bTimedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return static_cast<int>(n);
    }
}

int Send(Socket s, const void* buf, int len) {
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process with SIGPIPE.
    for (;;) {
        ssize_t n = ::send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // nothing was taken; the one send is still to come
        // SO_SNDTIMEO ends a blocking send with EAGAIN, or with the count taken before it passed.
        t_bTimedOut = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n >= 0 && n < len);
        return static_cast<int>(n);
    }
}

void Close(Socket s) {
    // Never retried on EINTR: on Linux the number is released whatever close() reports, and a
    // retry could close a number another thread has just been given.
    if (s >= 0) ::close(s);
}

void Wake(Socket s) {
    // close() from another thread wakes nobody on Linux; shutdown() wakes accept, recv and send.
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

Socket ListenTcp4(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return kNoSocket;
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        ::close(s);
        return kNoSocket;
    }
    return s;
}

Socket Accept(Socket listening, std::uint8_t peerAddr[4], std::uint16_t* peerPort) {
    for (;;) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int s = ::accept(listening, reinterpret_cast<sockaddr*>(&addr), &len);
        if (s < 0 && errno == EINTR) continue;
        if (s >= 0) {
            std::memcpy(peerAddr, &addr.sin_addr.s_addr, 4);
            if (peerPort) *peerPort = ntohs(addr.sin_port);
        }
        return s < 0 ? kNoSocket : s;
    }
}

bool PeerAddress(Socket s, std::uint8_t addr[4]) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return false;
    std::memcpy(addr, &peer.sin_addr.s_addr, 4);
    return true;
}

std::uint16_t LocalPort(Socket s) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

int Resolve(const char* node, const char* service, addrinfo** list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *list = nullptr;
    return ::getaddrinfo(node, service, &hints, list);
}

void FreeAddrs(addrinfo* list) {
    if (list) ::freeaddrinfo(list);
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for an interrupted or non-blocking connect to finish and asks how it ended. A deadline of
// nullopt waits for ever. Returns 1 connected, 0 refused or failed, -1 the deadline passed.
int FinishConnect(int s, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return -1;
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd p{s, POLLOUT, 0};
        const int r = ::poll(&p, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 0;
        if (r == 0) continue;  // the loop head tells a passed deadline from an early wake-up
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 1 : 0;
    }
}

// One attempt on one address; returns 1, 0 or -1 as FinishConnect.
int ConnectOne(int s, const addrinfo* a, std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) return 1;
        // An interrupted connect goes on in the background; calling connect again would only
        // report EALREADY. Wait for it to finish and ask how it ended.
        return errno == EINTR ? FinishConnect(s, std::nullopt) : 0;
    }
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    int r = 0;
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0)
        r = 1;
    else if (errno == EINPROGRESS || errno == EINTR)
        r = FinishConnect(s, deadline);
    // The connection is used with blocking calls from here on.
    if (r == 1 && ::fcntl(s, F_SETFL, flags) != 0) r = 0;
    return r;
}

}  // namespace

Socket ConnectList(const addrinfo* list, int timeoutMs, bool* pTimedOut) {
    if (pTimedOut) *pTimedOut = false;
    std::optional<Clock::time_point> deadline;
    if (timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const addrinfo* a = list; a; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) continue;  // e.g. a family this host does not have
        const int r = ConnectOne(s, a, deadline);
        if (r == 1) return s;
        ::close(s);
        if (r < 0) {
            // The time is spent for the whole attempt, so no later address gets a try.
            if (pTimedOut) *pTimedOut = true;
            return kNoSocket;
        }
    }
    return kNoSocket;
}

bool SetIoTimeout(Socket s, int timeoutMs) {
    timeval tv{};
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    }
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool LastCallTimedOut() { return t_bTimedOut; }

bool PeerGone(Socket s) {
    char c;
    const ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

int WaitReadable(Socket s, int iTimeoutMs) {
    pollfd p{s, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, iTimeoutMs);
        if (r < 0 && errno == EINTR) continue;  // the wait starts again; a stop always wakes it
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

}  // namespace sockio
