// How the client library reaches a server: both address families, and the opt-in time-outs.
// Real sockets on 127.0.0.1 and ::1; the real request engine where a server has to answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "server_context.h"
#include "sqlite_connection.h"
#include "test_server.h"
#include "testutil.h"

namespace {

using clienttest::CTestAuth;
using clienttest::CTestServer;
using Clock = std::chrono::steady_clock;

// The bound a time-out test allows on top of the time-out itself: the machine is shared and may
// be loaded, so it is generous; what it catches is a call that does not give up at all.
constexpr int kMarginMs = 10000;

int Family(sockio::Socket s) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return a.ss_family;
}

long long MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A listener on 127.0.0.1 that accepts every connection and then never reads nor answers.
class CSilentServer {
public:
    CSilentServer() {
        m_listen = sockio::ListenTcp4(0);
        m_wPort = m_listen == sockio::kNoSocket ? 0 : sockio::LocalPort(m_listen);
        if (m_wPort != 0) m_thread = std::thread([this] { Run(); });
    }
    ~CSilentServer() {
        sockio::Wake(m_listen);
        m_thread.join();
        for (int s : m_accepted) ::close(s);
        sockio::Close(m_listen);
    }
    std::uint16_t Port() const { return m_wPort; }

private:
    void Run() {
        for (;;) {
            sockio::Endpoint peer;
            const sockio::Socket s = sockio::Accept(m_listen, &peer);
            if (s == sockio::kNoSocket) return;  // woken by the destructor
            std::scoped_lock lock(m_mx);
            m_accepted.push_back(s);
        }
    }

    sockio::Socket m_listen = sockio::kNoSocket;
    std::uint16_t m_wPort = 0;
    std::thread m_thread;
    std::mutex m_mx;
    std::vector<int> m_accepted;  // guarded by m_mx until the thread is joined
};

// A listener on 127.0.0.1 whose queue of finished handshakes is kept full and never accepted
// from, so a further connect is left waiting for the server's answer to its SYN.
class CFullBacklog {
public:
    CFullBacklog() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 0) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_wPort = ntohs(a.sin_port);
        // Fill the queue: connect until a connect no longer completes (bounded).
        for (int i = 0; i < 16 && !m_bFull; ++i) {
            auto c = std::make_unique<CSQLiteConnection>();
            c->SetHost("127.0.0.1");
            c->m_wPort = m_wPort;
            c->SetTimeouts(300, 0);
            if (c->Connect())
                m_fillers.push_back(std::move(c));
            else
                m_bFull = c->LastError() == CSQLiteConnection::kErrorTimedOut;
        }
    }
    ~CFullBacklog() {
        m_fillers.clear();
        if (m_listen >= 0) ::close(m_listen);
    }
    std::uint16_t Port() const { return m_wPort; }
    bool Full() const { return m_bFull; }

private:
    int m_listen = -1;
    std::uint16_t m_wPort = 0;
    bool m_bFull = false;
    std::vector<std::unique_ptr<CSQLiteConnection>> m_fillers;
};

class ClientNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        sockio::Startup();
        m_auth.AddUser("dba", PasswordDigestHex(u"secret"), RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE);
    }
    std::string DbPath() const { return (m_dir.path / "n.db").string(); }

    // A whole session, to show the connection is the real thing.
    void Session(CSQLiteConnection& c) {
        ASSERT_TRUE(c.Authenticate("dba", *PasswordDigestUtf8("secret")));
        ASSERT_TRUE(c.Open(DbPath()));
        ASSERT_TRUE(c.Exec("create table if not exists t(a); insert into t values ('x')"));
        CSQLiteTablePtr t = c.GetTable("select count(*) from t");
        ASSERT_EQ(t->GetRowCount(), 1);
        EXPECT_NE(t->GetValueUtf8(0), std::string_view("0"));
    }

    testutil::TempDir m_dir;
    CTestAuth m_auth;
};

TEST_F(ClientNetwork, ReachesAnIPv6OnlyServer) {
    CTestServer server(&m_auth, CTestServer::Family::kIPv6);
    ASSERT_NE(server.Port(), 0);
    // A numeric IPv6 address in either text form, and no host at all (the resolver then gives
    // the loopback addresses, ::1 first here).
    const std::vector<std::pair<const char*, std::function<void(CSQLiteConnection&)>>> hosts = {
        {"u\"::1\"", [](CSQLiteConnection& c) { c.SetHost(u"::1"); }},
        {"\"::1\"", [](CSQLiteConnection& c) { c.SetHost(std::string_view("::1")); }},
        {"null", [](CSQLiteConnection& c) { c.SetHost(static_cast<const char16_t*>(nullptr)); }},
    };
    for (const auto& [name, setHost] : hosts) {
        SCOPED_TRACE(name);
        CSQLiteConnection c;
        setHost(c);
        c.m_wPort = server.Port();
        ASSERT_TRUE(c.Connect());
        EXPECT_EQ(Family(c.Socket()), AF_INET6);
        Session(c);
    }
}

TEST_F(ClientNetwork, ReachesAnIPv4ServerWhenAnIPv6AddressIsTriedFirst) {
    CTestServer server(&m_auth);
    ASSERT_NE(server.Port(), 0);
    // No host: ::1 comes first and is refused (nothing listens there), then 127.0.0.1 accepts.
    CSQLiteConnection c;
    c.m_wPort = server.Port();
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(Family(c.Socket()), AF_INET);
    Session(c);

    CSQLiteConnection v4;
    v4.SetHost(u"127.0.0.1");
    v4.m_wPort = server.Port();
    ASSERT_TRUE(v4.Connect());
    EXPECT_EQ(Family(v4.Socket()), AF_INET);
    Session(v4);
    EXPECT_EQ(server.Accepted(), 2);
}

TEST_F(ClientNetwork, NoAddressThatAcceptsLeavesNothingOpen) {
    const std::uint16_t wPort = testutil::FreePort();
    for (const char* host : {"::1", "127.0.0.1", "no-such-host.invalid", ""}) {
        SCOPED_TRACE(host);
        CSQLiteConnection c;
        c.SetHost(std::string_view(host));
        c.m_wPort = wPort;
        c.SetTimeouts(5000, 5000);
        EXPECT_FALSE(c.Connect());
        EXPECT_FALSE(c.IsConnected());
        EXPECT_EQ(c.Socket(), -1);
        EXPECT_FALSE(c.HasAddressList());
        EXPECT_EQ(c.LastError(), 0);  // refused or unknown: no time-out
    }
}

TEST_F(ClientNetwork, TimeOutsAreOffUnlessSet) {
    CSQLiteConnection c;
    EXPECT_EQ(c.ConnectTimeout(), 0);
    EXPECT_EQ(c.IoTimeout(), 0);
    c.SetTimeouts(250, 750);
    EXPECT_EQ(c.ConnectTimeout(), 250);
    EXPECT_EQ(c.IoTimeout(), 750);
    c.SetTimeouts(-5, -1);
    EXPECT_EQ(c.ConnectTimeout(), 0);
    EXPECT_EQ(c.IoTimeout(), 0);
}

TEST_F(ClientNetwork, ConnectGivesUpWhenTheHandshakeNeverCompletes) {
    CFullBacklog backlog;
    ASSERT_NE(backlog.Port(), 0);
    ASSERT_TRUE(backlog.Full()) << "the listener's queue could not be filled";
    CSQLiteConnection c;
    c.SetHost(u"127.0.0.1");
    c.m_wPort = backlog.Port();
    c.SetTimeouts(400, 0);
    const auto t0 = Clock::now();
    EXPECT_FALSE(c.Connect());
    const long long ms = MsSince(t0);
    EXPECT_GE(ms, 390);
    EXPECT_LT(ms, 400 + kMarginMs);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.Socket(), -1);
    EXPECT_FALSE(c.HasAddressList());
    EXPECT_EQ(c.LastError(), CSQLiteConnection::kErrorTimedOut);
    EXPECT_NE(std::u16string(c.LastErrorText()).find(u"timed out"), std::u16string::npos);
    EXPECT_NE(std::string(c.LastErrorTextUtf8()).find("timed out"), std::string::npos);
}

// Every remote operation, with a check that it gave its failure value.
struct OpCase {
    const char* name;
    bool (*gaveFailureValue)(CSQLiteConnection&);
};
const OpCase kOps[] = {
    {"Authenticate", [](CSQLiteConnection& c) { return !c.Authenticate(u"dba", u"00"); }},
    {"AuthenticateUtf8", [](CSQLiteConnection& c) { return !c.Authenticate("dba", "00"); }},
    {"Open", [](CSQLiteConnection& c) { return !c.Open(u"x.db"); }},
    {"Close", [](CSQLiteConnection& c) { return !c.Close(); }},
    {"Changes", [](CSQLiteConnection& c) { return c.Changes() == -1; }},
    {"LastInsertRowid", [](CSQLiteConnection& c) { return c.LastInsertRowid() == -1; }},
    {"LibVersion", [](CSQLiteConnection& c) { return c.LibVersion() == nullptr; }},
    {"LibVersionUtf8", [](CSQLiteConnection& c) { return !c.LibVersionUtf8(); }},
    {"Exec", [](CSQLiteConnection& c) { return !c.Exec("select 1"); }},
    {"GetTable",
     [](CSQLiteConnection& c) {
         CSQLiteTablePtr t = c.GetTable(u"select 1");
         return t && t->GetRowCount() == 0 && t->GetColCount() == 0;
     }},
};

TEST_F(ClientNetwork, EveryOperationGivesUpOnAServerThatNeverAnswers) {
    CSilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    for (const auto& op : kOps) {
        SCOPED_TRACE(op.name);
        CSQLiteConnection c;
        c.SetHost(u"127.0.0.1");
        c.m_wPort = silent.Port();
        c.SetTimeouts(0, 300);
        ASSERT_TRUE(c.Connect());
        const auto t0 = Clock::now();
        EXPECT_TRUE(op.gaveFailureValue(c));
        const long long ms = MsSince(t0);
        EXPECT_GE(ms, 290);
        EXPECT_LT(ms, 300 + kMarginMs);
        EXPECT_FALSE(c.IsConnected());
        EXPECT_EQ(c.Socket(), -1);
        EXPECT_EQ(c.LastError(), CSQLiteConnection::kErrorTimedOut);
        ASSERT_NE(c.LastErrorText(), nullptr);
        EXPECT_NE(std::u16string(c.LastErrorText()).find(u"timed out"), std::u16string::npos);
        EXPECT_NE(std::string(c.LastErrorTextUtf8()).find("timed out"), std::string::npos);
    }
}

TEST_F(ClientNetwork, ARequestTheServerNeverTakesGivesUpToo) {
    // Far more than the socket buffers of both ends hold while the server reads nothing.
    CSilentServer silent;
    CSQLiteConnection c;
    c.SetHost(u"127.0.0.1");
    c.m_wPort = silent.Port();
    c.SetTimeouts(0, 300);
    ASSERT_TRUE(c.Connect());
    const std::string sql = "select '" + std::string(48u << 20, 'x') + "'";
    const auto t0 = Clock::now();
    EXPECT_FALSE(c.Exec(sql));
    EXPECT_LT(MsSince(t0), 300 + kMarginMs);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.LastError(), CSQLiteConnection::kErrorTimedOut);
    EXPECT_EQ(c.LastResult(), CSQLiteConnection::kErrorTimedOut);
    EXPECT_NE(std::string(c.LastErrorTextUtf8()).find("timed out: the server did not take the request"), std::string::npos)
        << c.LastErrorTextUtf8();
}

TEST_F(ClientNetwork, AnIoTimeOutSetOnAnOpenConnectionTakesEffect) {
    CSilentServer silent;
    CSQLiteConnection c;
    c.SetHost(u"127.0.0.1");
    c.m_wPort = silent.Port();
    ASSERT_TRUE(c.Connect());
    c.SetTimeouts(0, 300);
    const auto t0 = Clock::now();
    EXPECT_FALSE(c.Exec(u"select 1"));
    EXPECT_LT(MsSince(t0), 300 + kMarginMs);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_EQ(c.LastError(), CSQLiteConnection::kErrorTimedOut);
}

TEST_F(ClientNetwork, TimeOutsLeaveAnAnsweringServerAloneAndTheNextConnectClearsTheError) {
    CSilentServer silent;
    CTestServer server(&m_auth);
    CSQLiteConnection c;
    c.SetHost(u"127.0.0.1");
    c.SetTimeouts(5000, 300);
    c.m_wPort = silent.Port();
    ASSERT_TRUE(c.Connect());
    EXPECT_FALSE(c.Close());
    EXPECT_EQ(c.LastError(), CSQLiteConnection::kErrorTimedOut);

    // The same object, now towards a server that answers: the bounds do not get in the way.
    c.m_wPort = server.Port();
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(c.LastError(), 0);
    EXPECT_EQ(c.LastErrorText(), nullptr);
    Session(c);
    EXPECT_TRUE(c.IsConnected());
}

}  // namespace
