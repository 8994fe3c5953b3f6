// The TLS stream under the socket seam, over real loopback TCP: which trust accepts which
// certificate (and why not), frames through CSocketStack unchanged, bounded handshakes, wakes,
// time-outs and the end of the peer as the plain socket has them.
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "socketstream.h"
#include "sockio.h"
#include "testutil.h"
#include "tls_certs.h"
#include "tls_stream.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tlsstream::Handshake;

void WriteFile(const std::string& strPath, const std::string& strText) {
    FILE* f = std::fopen(strPath.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(strText.c_str(), f);
    std::fclose(f);
}

using testutil::WaitFor;

class TlsStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pDir = new testutil::TempDir;
        s_certs = testtls::Make(s_pDir->path);
    }
    static void TearDownTestSuite() {
        delete s_pDir;
        s_pDir = nullptr;
    }

    void SetUp() override {
        m_listen = sockio::ListenTcp4(0);
        ASSERT_NE(m_listen, sockio::kNoSocket);
        m_port = sockio::LocalPort(m_listen);
    }
    void TearDown() override {
        sockio::Close(m_client);
        sockio::Close(m_server);
        sockio::Close(m_listen);
    }

    // A connected pair over loopback: m_client and m_server, both plain so far.
    void Connect() {
        addrinfo* list = nullptr;
        ASSERT_EQ(sockio::Resolve("127.0.0.1", std::to_string(m_port).c_str(), &list), 0);
        m_client = sockio::ConnectList(list, 5000, nullptr);
        sockio::FreeAddrs(list);
        ASSERT_NE(m_client, sockio::kNoSocket);
        std::uint8_t addr[4];
        m_server = sockio::Accept(m_listen, addr, nullptr);
        ASSERT_NE(m_server, sockio::kNoSocket);
    }

    std::shared_ptr<const tlsstream::ServerTls> Server(const testtls::KeyPair& kp) {
        std::string strWhy;
        auto p = tlsstream::ServerTls::Load(kp.strCert, kp.strKey, &strWhy);
        EXPECT_TRUE(p) << strWhy;
        return p;
    }
    static std::shared_ptr<const tlsstream::ClientTls> Client(const tlsstream::ClientTlsOptions& o) {
        std::string strWhy;
        auto p = tlsstream::ClientTls::Make(o, &strWhy);
        EXPECT_TRUE(p) << strWhy;
        return p;
    }

    // Both handshakes at once; the client's outcome, its reason in *pWhy.
    Handshake Both(const tlsstream::ServerTls& server, const tlsstream::ClientTls& client, const std::string& host,
                   std::string* pWhy, Handshake* pServer = nullptr) {
        auto fut = std::async(std::launch::async, [&] { return tlsstream::Accept(m_server, server, 5000, nullptr); });
        const Handshake h = tlsstream::Connect(m_client, client, host, 5000, pWhy);
        if (h != Handshake::kOk) sockio::Wake(m_client);  // a server still waiting learns it at once
        const Handshake hs = fut.get();
        if (pServer) *pServer = hs;
        return h;
    }

    static testutil::TempDir* s_pDir;
    static testtls::Certs s_certs;
    sockio::Socket m_listen = sockio::kNoSocket, m_client = sockio::kNoSocket, m_server = sockio::kNoSocket;
    std::uint16_t m_port = 0;
};

testutil::TempDir* TlsStreamTest::s_pDir = nullptr;
testtls::Certs TlsStreamTest::s_certs;

// Client trust x server certificate x host name -> connects, or the reason it does not.
TEST_F(TlsStreamTest, TrustTable) {
    enum class Ca { kFile, kFolder, kOther, kSystem, kNoVerify };
    struct Case {
        const char* strName;
        Ca ca;
        const testtls::KeyPair testtls::Certs::*pServer;
        const char* strHost;
        const char* strReason;  // null: connects
    };
    const Case cases[] = {
        {"CA file, name", Ca::kFile, &testtls::Certs::good, "localhost", nullptr},
        {"CA file, IPv4 address", Ca::kFile, &testtls::Certs::good, "127.0.0.1", nullptr},
        {"CA folder", Ca::kFolder, &testtls::Certs::good, "localhost", nullptr},
        {"empty host checks localhost", Ca::kFile, &testtls::Certs::good, "", nullptr},
        {"expired", Ca::kFile, &testtls::Certs::expired, "localhost", "certificate has expired"},
        {"another name", Ca::kFile, &testtls::Certs::otherName, "localhost", "mismatch"},
        {"an address it does not name", Ca::kFile, &testtls::Certs::good, "127.0.0.2", "mismatch"},
        {"another CA's certificate", Ca::kFile, &testtls::Certs::byOtherCa, "localhost", "unable to get local issuer"},
        {"trusting another CA", Ca::kOther, &testtls::Certs::good, "localhost", "unable to get local issuer"},
        {"system store lacks the test CA", Ca::kSystem, &testtls::Certs::good, "localhost", "does not verify"},
        {"self-signed", Ca::kFile, &testtls::Certs::selfSigned, "localhost", "self-signed"},
        {"verification off: another name", Ca::kNoVerify, &testtls::Certs::otherName, "localhost", nullptr},
        {"verification off: expired", Ca::kNoVerify, &testtls::Certs::expired, "localhost", nullptr},
        {"verification off: self-signed", Ca::kNoVerify, &testtls::Certs::selfSigned, "127.0.0.1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        Connect();
        tlsstream::ClientTlsOptions o;
        if (c.ca == Ca::kFile) o.strCaFile = s_certs.strCaFile;
        if (c.ca == Ca::kFolder) o.strCaFolder = s_certs.strCaFolder;
        if (c.ca == Ca::kOther) o.strCaFile = s_certs.strOtherCaFile;
        o.bVerify = c.ca != Ca::kNoVerify;
        auto server = Server(s_certs.*(c.pServer));
        auto client = Client(o);
        ASSERT_TRUE(server && client);
        std::string strWhy;
        Handshake hServer;
        const Handshake h = Both(*server, *client, c.strHost, &strWhy, &hServer);
        if (!c.strReason) {
            EXPECT_EQ(h, Handshake::kOk) << strWhy;
            EXPECT_EQ(hServer, Handshake::kOk);
            EXPECT_TRUE(tlsstream::IsTls(m_client));
            EXPECT_TRUE(tlsstream::IsTls(m_server));
        } else {
            EXPECT_EQ(h, Handshake::kFailed);
            EXPECT_NE(strWhy.find(c.strReason), std::string::npos) << strWhy;
            EXPECT_NE(strWhy.find("TLS handshake failed"), std::string::npos) << strWhy;
            EXPECT_FALSE(tlsstream::IsTls(m_client));
            EXPECT_FALSE(tlsstream::IsTls(m_server));
        }
        sockio::Close(m_client);
        sockio::Close(m_server);
        m_client = m_server = sockio::kNoSocket;
    }
}

TEST_F(TlsStreamTest, LoadFailuresNameTheFileAndTheReason) {
    std::string strWhy;
    EXPECT_FALSE(tlsstream::ServerTls::Load(s_pDir->path / "missing.crt", s_certs.good.strKey, &strWhy));
    EXPECT_NE(strWhy.find("cannot load the TLS certificate " + (s_pDir->path / "missing.crt").string()), std::string::npos)
        << strWhy;
    EXPECT_NE(strWhy.find("No such file"), std::string::npos) << strWhy;

    WriteFile((s_pDir->path / "garbage.key").string(), "not a key\n");
    EXPECT_FALSE(tlsstream::ServerTls::Load(s_certs.good.strCert, s_pDir->path / "garbage.key", &strWhy));
    EXPECT_NE(strWhy.find("cannot load the TLS key " + (s_pDir->path / "garbage.key").string()), std::string::npos)
        << strWhy;

    EXPECT_FALSE(tlsstream::ServerTls::Load(s_certs.good.strCert, s_certs.expired.strKey, &strWhy));
    EXPECT_NE(strWhy.find("TLS key " + s_certs.expired.strKey + ": key values mismatch"), std::string::npos) << strWhy;

    EXPECT_FALSE(tlsstream::ClientTls::Make({(s_pDir->path / "noca.crt").string(), "", true}, &strWhy));
    EXPECT_NE(strWhy.find("CA file " + (s_pDir->path / "noca.crt").string()), std::string::npos) << strWhy;
}

// The wire library does not know it speaks TLS: the same stack calls move frames of every size.
TEST_F(TlsStreamTest, FramesCrossUnchanged) {
    Connect();
    auto server = Server(s_certs.good);
    auto client = Client({s_certs.strCaFile, "", true});
    std::string strWhy;
    ASSERT_EQ(Both(*server, *client, "localhost", &strWhy), Handshake::kOk) << strWhy;

    const std::string strBig(kMaxFrameBody - 16, 'x');
    auto echo = std::async(std::launch::async, [this] {
        CSocketStack in;
        int n = 0;
        while (in.Receive(m_server) == kRecvOk) {
            const std::string s = in.PopString();
            CSocketStack out;
            out.PushInt(static_cast<std::int32_t>(s.size()));
            out.PushString(s.c_str());
            out.PrepareSend();
            if (!out.SendFrame(m_server)) break;
            ++n;
        }
        return n;
    });
    for (const std::string& s : {std::string("ping"), std::string(300, 'y'), strBig, std::string()}) {
        CSocketStack out;
        out.PushString(s.c_str());
        out.PrepareSend();
        ASSERT_TRUE(out.SendFrame(m_client));
        CSocketStack in;
        ASSERT_EQ(in.Receive(m_client), kRecvOk);
        EXPECT_EQ(in.PopInt(), static_cast<std::int32_t>(s.size()));
        EXPECT_EQ(std::string(in.PopString()), s);
    }
    sockio::Close(m_client);  // with TLS's close alert: the server reads an orderly end
    m_client = sockio::kNoSocket;
    EXPECT_EQ(echo.get(), 4);
}

// A peer that is not TLS at all, or never says anything: the handshake ends fast, or in its time.
TEST_F(TlsStreamTest, HandshakeWithAPlainPeerEndsFast) {
    Connect();
    auto client = Client({s_certs.strCaFile, "", true});
    // The peer reads the hello and closes, as a plain server does with a length it refuses.
    std::thread peer([this] {
        char buf[64];
        sockio::Recv(m_server, buf, sizeof buf);
        sockio::Close(m_server);
        m_server = sockio::kNoSocket;
    });
    std::string strWhy;
    const auto t0 = Clock::now();
    EXPECT_EQ(tlsstream::Connect(m_client, *client, "localhost", 20000, &strWhy), Handshake::kFailed);
    EXPECT_LT(Clock::now() - t0, 5s);
    peer.join();
    EXPECT_NE(strWhy.find("ended the connection during the handshake"), std::string::npos) << strWhy;

    // A plain client's frame at a TLS server is no hello: refused at once.
    sockio::Close(m_client);
    Connect();
    auto server = Server(s_certs.good);
    testutil::SendAll(m_client, testutil::B({5, 0, 0, 0, 0, 'a', 0, 0, 0}));
    strWhy.clear();
    EXPECT_EQ(tlsstream::Accept(m_server, *server, 20000, &strWhy), Handshake::kFailed);
    EXPECT_FALSE(strWhy.empty());
}

TEST_F(TlsStreamTest, SilentPeerTimesOutAndAWakeEndsAHandshakeAtOnce) {
    Connect();
    auto server = Server(s_certs.good);
    std::string strWhy;
    auto t0 = Clock::now();
    EXPECT_EQ(tlsstream::Accept(m_server, *server, 300, &strWhy), Handshake::kTimedOut);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
    EXPECT_NE(strWhy.find("timed out"), std::string::npos) << strWhy;

    // A kill wakes the socket: the handshake that would wait a minute returns now.
    sockio::Close(m_server);
    sockio::Close(m_client);
    Connect();
    auto fut = std::async(std::launch::async, [&] { return tlsstream::Accept(m_server, *server, 60000, nullptr); });
    std::this_thread::sleep_for(100ms);
    t0 = Clock::now();
    sockio::Wake(m_server);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), Handshake::kFailed);
    EXPECT_LT(Clock::now() - t0, 10s);
}

// Towards the seam's callers a TLS socket behaves as a plain one: bytes already decrypted count as
// readable, and the peer's end is seen by PeerGone even behind the unread close alert.
TEST_F(TlsStreamTest, PendingBytesAndThePeersEnd) {
    Connect();
    auto server = Server(s_certs.good);
    auto client = Client({s_certs.strCaFile, "", true});
    std::string strWhy;
    ASSERT_EQ(Both(*server, *client, "localhost", &strWhy), Handshake::kOk) << strWhy;

    char buf[16];
    // Two frames in one record: after the first is read, the second is pending in the layer
    // although the socket itself has nothing more.
    EXPECT_EQ(sockio::Send(m_server, "abcdefgh", 8), 8);
    EXPECT_EQ(sockio::WaitReadable(m_client, 5000), 1);
    ASSERT_EQ(sockio::Recv(m_client, buf, 4), 4);
    EXPECT_EQ(sockio::WaitReadable(m_client, 0), 1);
    EXPECT_EQ(sockio::Recv(m_client, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "efgh");
    EXPECT_EQ(sockio::WaitReadable(m_client, 0), 0);

    EXPECT_FALSE(sockio::PeerGone(m_server));
    EXPECT_EQ(sockio::Send(m_client, "xy", 2), 2);  // unread data is not an end
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sockio::PeerGone(m_server));

    // The close alert arrives before the end and stays unread; the end is seen all the same.
    sockio::Close(m_client);
    m_client = sockio::kNoSocket;
    EXPECT_TRUE(WaitFor([this] { return sockio::PeerGone(m_server); }, 5000));
}

TEST_F(TlsStreamTest, ATimeOutAndAWakeEndABlockedReceive) {
    Connect();
    auto server = Server(s_certs.good);
    auto client = Client({s_certs.strCaFile, "", true});
    std::string strWhy;
    ASSERT_EQ(Both(*server, *client, "localhost", &strWhy), Handshake::kOk) << strWhy;

    // A socket time-out reads as one; the TLS stream is unusable afterwards (a record may have
    // been cut), as the client library treats every transport time-out.
    ASSERT_TRUE(sockio::SetIoTimeout(m_client, 200));
    char buf[16];
    EXPECT_LT(sockio::Recv(m_client, buf, sizeof buf), 0);
    EXPECT_TRUE(sockio::LastCallTimedOut());

    auto fut = std::async(std::launch::async, [this] {
        char b[8];
        return sockio::Recv(m_server, b, sizeof b);  // nothing comes: blocks until woken
    });
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    sockio::Wake(m_server);
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_LE(fut.get(), 0);
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_LT(sockio::Send(m_server, "x", 1), 0) << "a woken TLS socket refuses further sends";
}

}  // namespace
