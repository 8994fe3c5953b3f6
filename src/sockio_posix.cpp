// POSIX sockets behind the seam of sockio.h.
#include "sockio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockio {

void Startup() {}
void Cleanup() {}

int Recv(Socket s, void* buf, int len) {
    for (;;) {
        ssize_t n = ::recv(s, buf, static_cast<size_t>(len), 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int Send(Socket s, const void* buf, int len) {
    // MSG_NOSIGNAL: a send to a peer that has gone must fail, not end the process with SIGPIPE.
    for (;;) {
        ssize_t n = ::send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // nothing was taken; the one send is still to come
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
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    *list = nullptr;
    return ::getaddrinfo(node, service, &hints, list);
}

void FreeAddrs(addrinfo* list) {
    if (list) ::freeaddrinfo(list);
}

Socket CreateTcp4() {
    int s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s < 0 ? kNoSocket : s;
}

bool ConnectFirst(Socket s, const addrinfo* list) {
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) return true;
        if (errno != EINTR) continue;
        // An interrupted connect goes on in the background; calling connect again would only
        // report EALREADY. Wait for it to finish and ask how it ended.
        pollfd p{s, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return true;
    }
    return false;
}

}  // namespace sockio
