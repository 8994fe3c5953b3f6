/*
 * Checks the text form of a peer's address as seen from the accepting side. The helper makes a
 * real loopback connection and returns what PeerHost reads from the socket and what FormatHost
 * makes of the endpoint filled by Accept, joined by a bar, so one comparison covers both. Setup
 * failures come back as words, which lets the test skip where IPv6 is unavailable.
 */
#include "sockio.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// The host text of the server side of a loopback connection made through a listener on addr.
std::string HostSeenByListener(const char* addr, int family) {
    int err = 0;
    // Port 0 lets the system pick a free port, which LocalPort then reads back for the client.
    const sockio::Socket l = sockio::ListenTcp(addr, 0, &err);
    if (l == sockio::kNoSocket) return "no listener";
    const std::uint16_t port = sockio::LocalPort(l);
    const int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a;
    }
    std::string out = "no connection";
    // The system completes the connection from the listen queue, so connect returns before Accept
    // runs and one thread is enough.
    if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        sockio::Endpoint peer;
        const sockio::Socket s = sockio::Accept(l, &peer);
        char fromSocket[46] = "untouched", fromEndpoint[46];
        const bool bOk = sockio::PeerHost(s, fromSocket);
        sockio::FormatHost(peer, fromEndpoint);
        out = std::string(bOk ? fromSocket : "failed") + "|" + fromEndpoint;
        sockio::Close(s);
    }
    ::close(c);
    sockio::Close(l);
    return out;
}

TEST(SockioPeerHost, EachFamilyInItsOwnNotation) {
    EXPECT_EQ(HostSeenByListener("127.0.0.1", AF_INET), "127.0.0.1|127.0.0.1");
    const std::string v6 = HostSeenByListener("::", AF_INET6);
    if (v6 == "no listener" || v6 == "no connection") GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(v6, "::1|::1");
    // An IPv4 peer of a dual-stack listener is an IPv4 one, not "::ffff:127.0.0.1".
    EXPECT_EQ(HostSeenByListener("::", AF_INET), "127.0.0.1|127.0.0.1");
}

// A failed lookup must return false and leave the caller's buffer as it was.
TEST(SockioPeerHost, AClosedSocketGivesNothing) {
    char text[46] = "untouched";
    EXPECT_FALSE(sockio::PeerHost(sockio::kNoSocket, text));
    EXPECT_STREQ(text, "untouched");
}

}  // namespace
