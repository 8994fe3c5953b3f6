// POSIX sockets behind the seam of sockio.h.
#include "sockio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

namespace sockio {

namespace {
thread_local bool t_bTimedOut = false;

// The layers, indexed by socket number: a fixed table of lazily made pages, so a plain socket's
// call costs two atomic loads and no lock. Pages are never freed (they stay reachable from the
// table); 1024 pages of 1024 cover the kernel's default ceiling on descriptors.
constexpr int kPageBits = 10;
constexpr int kPageSize = 1 << kPageBits;
constexpr int kPages = 1024;
struct LayerPage {
    std::atomic<StreamLayer*> aSlots[kPageSize];  // value-initialised: null
};
std::atomic<LayerPage*> g_aLayerPages[kPages];

std::atomic<StreamLayer*>* LayerSlot(Socket s, bool bMake) {
    if (s < 0 || s >= kPages * kPageSize) return nullptr;
    std::atomic<LayerPage*>& page = g_aLayerPages[s >> kPageBits];
    LayerPage* p = page.load(std::memory_order_acquire);
    if (!p) {
        if (!bMake) return nullptr;
        auto* pNew = new LayerPage{};
        if (page.compare_exchange_strong(p, pNew, std::memory_order_acq_rel))
            p = pNew;
        else
            delete pNew;  // another thread made it first; p is that page
    }
    return &p->aSlots[s & (kPageSize - 1)];
}

}  // namespace

void Startup() {}
void Cleanup() {}

bool AttachLayer(Socket s, std::unique_ptr<StreamLayer> pLayer) {
    std::atomic<StreamLayer*>* slot = LayerSlot(s, true);
    if (!slot) return false;
    delete slot->exchange(pLayer.release(), std::memory_order_acq_rel);
    return true;
}

StreamLayer* LayerOf(Socket s) {
    std::atomic<StreamLayer*>* slot = LayerSlot(s, false);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

void DetachLayer(Socket s) {
    if (std::atomic<StreamLayer*>* slot = LayerSlot(s, false)) delete slot->exchange(nullptr, std::memory_order_acq_rel);
}

int Recv(Socket s, void* buf, int len) {
    if (StreamLayer* pLayer = LayerOf(s)) return pLayer->Recv(buf, len);
    return RawRecv(s, buf, len);
}

int Send(Socket s, const void* buf, int len) {
    if (StreamLayer* pLayer = LayerOf(s)) return pLayer->Send(buf, len);
    return RawSend(s, buf, len, false);
}

int RawRecv(Socket s, void* buf, int len) {
    for (;;) {
        ssize_t n = ::recv(s, buf, static_cast<size_t>(len), 0);
        if (n < 0 && errno == EINTR) continue;
        // SO_RCVTIMEO (SetIoTimeout) ends a blocking receive with EAGAIN.
        t_bTimedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return static_cast<int>(n);
    }
}

int RawSend(Socket s, const void* buf, int len, bool bNoWait) {
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process with SIGPIPE.
    const int flags = MSG_NOSIGNAL | (bNoWait ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t n = ::send(s, buf, static_cast<size_t>(len), flags);
        if (n < 0 && errno == EINTR) continue;  // nothing was taken; the one send is still to come
        // SO_SNDTIMEO ends a blocking send with EAGAIN, or with the count taken before it passed.
        t_bTimedOut = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n >= 0 && n < len);
        return static_cast<int>(n);
    }
}

void Close(Socket s) {
    // Never retried on EINTR: on Linux the number is released whatever close() reports, and a
    // retry could close a number another thread has just been given.
    if (s < 0) return;
    if (std::atomic<StreamLayer*>* slot = LayerSlot(s, false)) {
        if (StreamLayer* pLayer = slot->exchange(nullptr, std::memory_order_acq_rel)) {
            pLayer->Closing();
            delete pLayer;
        }
    }
    ::close(s);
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
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
        ::close(s);
        return kNoSocket;
    }
    return s;
}

namespace {

// An IPv4 peer on a dual-stack socket arrives as ::ffff:a.b.c.d.
bool IsMappedIPv4(const in6_addr& a) {
    static const std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

void ToEndpoint(const sockaddr_storage& ss, Endpoint* pPeer) {
    *pPeer = Endpoint{};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(pPeer->addr, &a.sin_addr.s_addr, 4);
        pPeer->port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IsMappedIPv4(a.sin6_addr)) {
            std::memcpy(pPeer->addr, a.sin6_addr.s6_addr + 12, 4);
        } else {
            pPeer->bIPv6 = true;
            std::memcpy(pPeer->addr, a.sin6_addr.s6_addr, 16);
        }
        pPeer->port = ntohs(a.sin6_port);
    }
}

std::string Unbracketed(const char* address) {
    std::string text = address ? address : "";
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

bool IsNumericAddress(const char* address) {
    const std::string text = Unbracketed(address);
    in6_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1 || ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

Socket ListenTcp(const char* address, std::uint16_t port, int* pError) {
    auto fail = [pError](int iErr) {
        if (pError) *pError = iErr;
        return kNoSocket;
    };
    const std::string text = Unbracketed(address);
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    if (::inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        len = sizeof a4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        len = sizeof a6;
    } else {
        return fail(EINVAL);
    }
    int s = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(errno);
    int one = 1;
    int iErr = 0;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) iErr = errno;
    if (!iErr && ss.ss_family == AF_INET6) {
        // "::" means both families; a system that forbids it keeps IPv6 only (not an error).
        int zero = 0;
        (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (!iErr && ::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) iErr = errno;
    if (!iErr && ::listen(s, SOMAXCONN) != 0) iErr = errno;
    if (iErr) {
        ::close(s);
        return fail(iErr);
    }
    if (pError) *pError = 0;
    return s;
}

Socket Accept(Socket listening, std::uint8_t peerAddr[4], std::uint16_t* peerPort) {
    Endpoint peer;
    const Socket s = Accept(listening, &peer);
    if (s != kNoSocket) {
        std::memcpy(peerAddr, peer.bIPv6 ? Endpoint{}.addr : peer.addr, 4);
        if (peerPort) *peerPort = peer.port;
    }
    return s;
}

Socket Accept(Socket listening, Endpoint* pPeer) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int s = ::accept(listening, reinterpret_cast<sockaddr*>(&ss), &len);
        if (s < 0 && errno == EINTR) continue;
        if (s < 0) return kNoSocket;
        ToEndpoint(ss, pPeer);
        DetachLayer(s);  // a new connection starts plain, whatever an earlier holder of the number left
        return s;
    }
}

void FormatEndpoint(const Endpoint& peer, char (&text)[64]) {
    // Put together by hand: printf would take a few kilobytes of stack on every connection's
    // thread, which keeps them for its life.
    char host[INET6_ADDRSTRLEN] = "?";
    ::inet_ntop(peer.bIPv6 ? AF_INET6 : AF_INET, peer.addr, host, sizeof host);
    std::size_t n = 0;
    if (peer.bIPv6) text[n++] = '[';
    for (const char* p = host; *p && n < sizeof text - 8; ++p) text[n++] = *p;
    if (peer.bIPv6) text[n++] = ']';
    text[n++] = ':';
    char digits[6];
    int d = 0;
    unsigned v = peer.port;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (d > 0) text[n++] = digits[--d];
    text[n] = '\0';
}

void FormatHost(const Endpoint& peer, char (&text)[46]) {
    static_assert(sizeof text >= INET6_ADDRSTRLEN);
    if (!::inet_ntop(peer.bIPv6 ? AF_INET6 : AF_INET, peer.addr, text, sizeof text)) text[0] = '\0';
}

bool PeerHost(Socket s, char (&text)[46]) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return false;
    Endpoint peer;
    ToEndpoint(ss, &peer);
    FormatHost(peer, text);
    return text[0] != '\0';
}

std::uint16_t LocalPort(Socket s) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    // The port sits at the same place in both families' addresses.
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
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

int Resolve(const char* node, const char* service, AddrList& list) {
    list.reset();
    addrinfo* pList = nullptr;
    const int rc = Resolve(node, service, &pList);
    list.reset(rc == 0 ? pList : nullptr);
    return rc;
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
        if (r == 1) {
            DetachLayer(s);  // a new connection starts plain, whatever an earlier holder of the number left
            return s;
        }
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

bool SetNoDelay(Socket s) {
    int one = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool PeerGone(Socket s) {
    if (LayerOf(s)) {
        // A layer's peer says goodbye with bytes of its own (TLS's close alert) before it ends the
        // stream, so a look at the first byte would never see the end behind them; the end of
        // the peer's side is asked for directly.
        pollfd p{s, POLLRDHUP, 0};
        int r;
        do r = ::poll(&p, 1, 0);
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    char c;
    const ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

int WaitReadable(Socket s, int iTimeoutMs) {
    if (StreamLayer* pLayer = LayerOf(s); pLayer && pLayer->HasPending()) return 1;
    pollfd p{s, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, iTimeoutMs);
        if (r < 0 && errno == EINTR) continue;  // the wait starts again; a stop always wakes it
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

}  // namespace sockio
