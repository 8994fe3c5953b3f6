// The listener, the connection threads and the server record's operations, over real loopback TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "recording_conns.h"
#include "testutil.h"
#include "wire.h"
#include "connection_record.h"
#include "listener.h"
#include "server_context.h"

using namespace testutil;
using namespace std::chrono_literals;

namespace {

const Bytes kPing = B({1, 0, 0, 0, CMD_PING});
const Bytes kPingReply = B({4, 0, 0, 0, 0, 0, 0, 0});

// Polls cond every few milliseconds for at most ms; true as soon as it holds. The bound is generous
// because a loaded two-core machine can be slow to end threads; it costs nothing when all is well.
bool WaitUntil(const std::function<bool()>& cond, int ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Each thread of this process with where it waits, for the message of a failed thread count.
std::string ThreadsNow() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream wchan(e.path() / "wchan"), stat(e.path() / "stat");
        std::string w, st;
        std::getline(wchan, w);
        std::getline(stat, st);
        out += e.path().filename().string() + " [" + w + "] " + st.substr(0, 60) + "\n";
    }
    return out;
}

// The thread count with no thread of ours running. A first thread is made and joined before
// counting, since a sanitizer runtime starts a helper thread of its own with the first one.
std::size_t BaselineThreads() {
    std::thread([] {}).join();
    // A joined thread can still be listed for a moment while the kernel finishes its exit (seen
    // on a loaded machine), so the smallest of a few looks is the count.
    std::size_t n = ThreadCount();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(2ms);
        n = std::min(n, ThreadCount());
    }
    return n;
}

bool Ping(int fd, int timeoutMs = 5000) {
    try {
        SendAll(fd, kPing);
    } catch (const std::exception&) {
        return false;
    }
    Bytes reply;
    return RecvExactly(fd, kPingReply.size(), reply, timeoutMs) && reply == kPingReply;
}

template <class Fill>
Bytes Request(Fill fill) {
    CSocketStack stack;
    fill(stack);
    stack.PrepareSend();
    return Bytes(stack.Data(), stack.Data() + stack.Used());
}

std::int32_t StatusOf(const Bytes& body) {
    if (body.size() < 4) return -1;
    return wire::IntAt(body, 0);
}

class TestAuth : public CAuthInterface {
public:
    std::int32_t Authenticate(const char* strUser, const char* strDigest) override {
        if (!strUser || !strDigest) return 0;
        if (std::string(strUser) == "alice" && std::string(strDigest) == "digest-a") return RIGHT_READ | RIGHT_WRITE;
        if (std::string(strUser) == "bob" && std::string(strDigest) == "digest-b") return RIGHT_READ;
        return 0;
    }
};

// Client sockets closed when the test ends.
struct Clients {
    std::vector<int> fds;
    ~Clients() { CloseAll(); }
    int Add(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    void Close(int fd) {
        auto it = std::find(fds.begin(), fds.end(), fd);
        if (it != fds.end()) fds.erase(it);
        ::close(fd);
    }
    void CloseAll() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.m_pAuth = &auth;
        server.m_pConns = &conns;
        baseThreads = BaselineThreads();
    }

    void TearDown() override {
        clients.CloseAll();
        // Every handler must be done with the record before it goes (the destructor also waits).
        EXPECT_TRUE(WaitUntil([&] { return server.LiveSockets().empty() && conns.LiveCount() == 0; }));
        EXPECT_EQ(conns.Violations(), 0);
    }

    // Listens on a port that was free a moment ago; retried when another socket takes it first.
    void Listen() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = testutil::FreePort();
            ASSERT_NE(port, 0);
            server.SetPort(port);
            if (server.StartListening()) return;
        }
        FAIL() << "no free port to listen on";
    }

    // A new client, once the server has reported it added (and so after its accept).
    int ConnectAndWait() {
        const std::size_t before = conns.Of('+').size();
        int fd = clients.Add(testutil::ConnectLoopback(port));
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(WaitUntil([&] { return conns.Of('+').size() == before + 1; }));
        return fd;
    }

    bool HandlersGone() {
        return WaitUntil([&] { return ThreadCount() <= baseThreads + (server.m_bListening ? 1 : 0); });
    }

    TestAuth auth;
    RecordingConns conns;
    ServerContext server;  // after the observer: gone before it
    Clients clients;       // after the server: closed first
    std::uint16_t port = 0;
    std::size_t baseThreads = 0;
};

// ------------------------------------------------------------------------ listening and ports

TEST_F(ListenerTest, StartListeningWhileListeningReturnsFalseAndChangesNothing) {
    Listen();
    CServerMainThread* pThread = server.m_pMainThread.get();
    ASSERT_NE(pThread, nullptr);
    EXPECT_FALSE(server.StartListening());
    EXPECT_TRUE(server.m_bListening);
    EXPECT_EQ(server.m_pMainThread.get(), pThread);
    EXPECT_TRUE(Ping(ConnectAndWait()));
}

TEST_F(ListenerTest, SetPortIsIgnoredWhileListeningAndUsedAfterStop) {
    Listen();
    const std::uint16_t first = port;
    std::uint16_t second = testutil::FreePort();
    ASSERT_NE(second, first);
    server.SetPort(second);
    EXPECT_EQ(server.m_wPort, first);
    EXPECT_EQ(server.m_pMainThread->m_wPort, first);

    server.StopListening();
    EXPECT_FALSE(server.m_bListening);
    EXPECT_EQ(server.m_pMainThread, nullptr);
    server.SetPort(second);
    EXPECT_EQ(server.m_wPort, second);
    ASSERT_TRUE(server.StartListening());
    port = second;
    EXPECT_TRUE(Ping(ConnectAndWait()));
    EXPECT_EQ(testutil::ConnectLoopback(first), -1) << "the old port must no longer listen";
}

TEST_F(ListenerTest, StartListeningOnBusyPortFailsAndLeavesNoThread) {
    const std::uint16_t busy = testutil::FreePort();
    sockio::Socket holder = sockio::ListenTcp4(busy);
    ASSERT_NE(holder, sockio::kNoSocket);
    server.SetPort(busy);
    EXPECT_FALSE(server.StartListening());
    EXPECT_FALSE(server.m_bListening);
    EXPECT_EQ(server.m_pMainThread, nullptr);
    EXPECT_EQ(server.ListenFailure(), "Address already in use");
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseThreads; }));
    sockio::Close(holder);

    // Nothing was left half-started: the same port can be listened on once it is free.
    if (server.StartListening()) {
        port = busy;
        EXPECT_TRUE(Ping(ConnectAndWait()));
    }
}

// The listen address: loopback only keeps others out; a text that is no numeric address fails
// with a reason the operator can act on, and a later good one listens.
TEST_F(ListenerTest, ListenAddressIsTakenAndAWrongOneSaysWhy) {
    const std::uint16_t free = testutil::FreePort();
    server.SetPort(free);
    for (const char* bad : {"localhost", "", "1.2.3", "::1::", "[::1"}) {
        SCOPED_TRACE(bad);
        server.SetListenAddress(bad);
        EXPECT_FALSE(server.StartListening());
        EXPECT_EQ(server.ListenFailure(), "not an IPv4 or IPv6 address");
    }
    server.SetListenAddress("127.0.0.1");
    ASSERT_TRUE(server.StartListening());
    EXPECT_EQ(server.ListenFailure(), "");
    server.SetListenAddress("0.0.0.0");  // ignored while listening, like the port
    EXPECT_EQ(server.ListenAddress(), "127.0.0.1");
    port = free;
    EXPECT_TRUE(Ping(ConnectAndWait()));
    // Bound to that one address, not to all: another loopback address of the same port is free.
    int iOtherErr = 0;
    sockio::Socket other = sockio::ListenTcp("127.0.0.2", free, &iOtherErr);
    EXPECT_NE(other, sockio::kNoSocket) << std::strerror(iOtherErr);
    if (other != sockio::kNoSocket) sockio::Close(other);
    server.StopListening();

    int iErr = -1;
    sockio::Socket s6 = sockio::ListenTcp("[::1]", 0, &iErr);
    if (s6 == sockio::kNoSocket) GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(iErr);
    EXPECT_EQ(iErr, 0);
    EXPECT_NE(sockio::LocalPort(s6), 0);
    sockio::Close(s6);
}

TEST_F(ListenerTest, StopListeningKeepsLiveConnectionsAndRefusesNewOnes) {
    Listen();
    int a = ConnectAndWait();
    int b = ConnectAndWait();
    server.StopListening();
    EXPECT_FALSE(server.m_bListening);
    EXPECT_EQ(testutil::ConnectLoopback(port), -1);
    EXPECT_TRUE(Ping(a));
    EXPECT_TRUE(Ping(b));
    EXPECT_EQ(server.LiveSockets().size(), 2u);
    EXPECT_TRUE(conns.Of('-').empty());

    server.StopListening();  // not listening: nothing happens
    EXPECT_TRUE(Ping(a));
    server.KillConnections();
}

TEST_F(ListenerTest, ConnectionsAreListedInAcceptOrder) {
    Listen();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Ping(ConnectAndWait()));
    auto live = server.LiveSockets();
    auto added = conns.Of('+');
    EXPECT_EQ(std::vector<std::int32_t>(live.begin(), live.end()), added);
    server.KillConnections();
}

// ------------------------------------------------------------------------ ending connections

TEST_F(ListenerTest, ClientClosingIsReportedRemovedExactlyOnce) {
    Listen();
    int fd = ConnectAndWait();
    ASSERT_TRUE(Ping(fd));
    const std::int32_t sock = conns.Of('+').at(0);
    clients.Close(fd);
    ASSERT_TRUE(WaitUntil([&] { return server.LiveSockets().empty() && conns.Of('-').size() == 1; }));
    EXPECT_TRUE(HandlersGone());
    EXPECT_EQ(conns.Events(), (std::vector<RecordingConns::Event>{{'+', sock}, {'-', sock}}));
}

TEST_F(ListenerTest, KillConnectionsReportsEachOnceInAcceptOrder) {
    Listen();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(ConnectAndWait());
        ASSERT_TRUE(Ping(fds.back()));  // the handler runs, so its addition has been reported
    }
    const auto added = conns.Of('+');
    server.KillConnections();
    EXPECT_TRUE(server.LiveSockets().empty());
    EXPECT_EQ(conns.Of('-'), added);
    for (int fd : fds) EXPECT_TRUE(ClosedWithoutData(fd));
    EXPECT_TRUE(HandlersGone());
    EXPECT_EQ(conns.Events().size(), 6u) << "a socket was reported twice";
    EXPECT_TRUE(server.m_bListening) << "killing connections does not stop the listener";
    EXPECT_TRUE(Ping(ConnectAndWait()));
}

TEST_F(ListenerTest, KillConnectionsWithNoConnectionsDoesNothing) {
    Listen();
    server.KillConnections();
    EXPECT_TRUE(conns.Events().empty());
    EXPECT_TRUE(server.m_bListening);
}

// Waking the socket does not reach a handler that is busy inside SQLite; a kill must still end
// the connection's thread, also when its query would never end by itself.
TEST_F(ListenerTest, KillEndsAConnectionBusyInARunawayQuery) {
    Listen();
    const int fd = ConnectAndWait();
    Bytes body;
    SendAll(fd, Request([](CSocketStack& st) {
                st.PushByte(CMD_AUTH);
                st.PushString("alice");
                st.PushString("digest-a");
            }));
    ASSERT_TRUE(RecvFrame(fd, body));
    ASSERT_EQ(StatusOf(body), STATUS_OK);
    SendAll(fd, Request([](CSocketStack& st) {
                st.PushByte(CMD_OPEN);
                st.PushString(":memory:");
                st.PushInt(6);
            }));
    ASSERT_TRUE(RecvFrame(fd, body));
    ASSERT_EQ(body, B({0, 0, 0, 0, 0, 0, 0, 0, 0}));  // STATUS_OK, SQLITE_OK, no message
    SendAll(fd, Request([](CSocketStack& st) {
                st.PushByte(CMD_EXEC);
                st.PushString("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r");
            }));
    std::this_thread::sleep_for(100ms);  // let the query start; the kill works either way

    server.KillConnections();
    EXPECT_TRUE(ClosedWithoutData(fd));
    EXPECT_TRUE(HandlersGone()) << "the handler is still running its query";
}

TEST_F(ListenerTest, KillConnectionEndsOnlyThatConnection) {
    Listen();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(ConnectAndWait());
        ASSERT_TRUE(Ping(fds.back()));
    }
    const auto added = conns.Of('+');
    EXPECT_TRUE(server.KillConnection(added[1]));
    EXPECT_EQ(conns.Of('-'), std::vector<std::int32_t>{added[1]});
    auto live = server.LiveSockets();
    EXPECT_EQ(std::vector<std::int32_t>(live.begin(), live.end()), (std::vector<std::int32_t>{added[0], added[2]}));
    EXPECT_TRUE(ClosedWithoutData(fds[1]));
    EXPECT_TRUE(Ping(fds[0]));
    EXPECT_TRUE(Ping(fds[2]));

    EXPECT_FALSE(server.KillConnection(added[1])) << "no longer live";
    EXPECT_FALSE(server.KillConnection(-1));
    EXPECT_FALSE(server.KillConnection(server.m_pMainThread->ListenSocket())) << "not a connection";
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseThreads + 3; }));  // listener + two handlers
    EXPECT_EQ(conns.Of('-').size(), 1u);
    EXPECT_TRUE(Ping(fds[0]));
    server.KillConnections();
}

TEST_F(ListenerTest, RequestCodeOutsideCatalogueEndsOnlyThatConnection) {
    Listen();
    for (int code : {10, 255}) {
        SCOPED_TRACE(code);
        int bad = ConnectAndWait();
        int good = ConnectAndWait();
        const std::int32_t badSock = conns.Of('+').end()[-2];
        SendAll(bad, B({1, 0, 0, 0, code}));
        EXPECT_TRUE(ClosedWithoutData(bad));
        EXPECT_TRUE(WaitUntil([&] { return conns.Of('-').size() == 1; }));
        EXPECT_EQ(conns.Of('-'), std::vector<std::int32_t>{badSock});
        EXPECT_TRUE(Ping(good));
        server.KillConnections();
        clients.CloseAll();
        ASSERT_TRUE(WaitUntil([&] { return conns.LiveCount() == 0 && HandlersGone(); }));
        conns.Reset();
    }
}

TEST_F(ListenerTest, EachConnectionHasItsOwnRights) {
    Listen();
    int alice = ConnectAndWait();
    int anon = ConnectAndWait();
    SendAll(alice, Request([](CSocketStack& s) {
                s.PushByte(CMD_AUTH);
                s.PushString("alice");
                s.PushString("digest-a");
            }));
    Bytes body;
    ASSERT_TRUE(RecvFrame(alice, body));
    EXPECT_EQ(StatusOf(body), STATUS_OK);

    const Bytes libVersion = B({1, 0, 0, 0, CMD_LIBVERSION});
    SendAll(alice, libVersion);
    ASSERT_TRUE(RecvFrame(alice, body));
    EXPECT_EQ(StatusOf(body), STATUS_OK);
    SendAll(anon, libVersion);
    ASSERT_TRUE(RecvFrame(anon, body));
    EXPECT_EQ(body, B({STATUS_NOT_AUTHORIZED, 0, 0, 0}));
    server.KillConnections();
}

// The record's destructor must not leave handler threads using it: live connections are woken
// and their handlers finish before it is gone. At program end the observer may be gone already,
// so these are not reported.
TEST(ServerContextLifetime, DestructorEndsLiveConnectionsWithoutReporting) {
    const std::size_t baseThreads = BaselineThreads();
    TestAuth auth;
    RecordingConns conns;
    Clients clients;
    {
        ServerContext server;
        server.m_pAuth = &auth;
        server.m_pConns = &conns;
        bool listening = false;
        for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
            server.SetPort(testutil::FreePort());
            listening = server.StartListening();
        }
        ASSERT_TRUE(listening);
        int fd = clients.Add(testutil::ConnectLoopback(server.m_wPort));
        ASSERT_TRUE(Ping(fd));
        ASSERT_TRUE(WaitUntil([&] { return conns.Of('+').size() == 1; }));
    }
    EXPECT_TRUE(ClosedWithoutData(clients.fds.at(0)));
    EXPECT_TRUE(conns.Of('-').empty());
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == baseThreads; })) << "base " << baseThreads << ", now:\n"
                                                                         << ThreadsNow();
}

// ------------------------------------------------------------------------------ the race test

// Many clients come and go while connections are killed from another thread, all at once. Every
// socket reported added must be reported removed exactly once, a number's history must never show
// a removal of a newer connection, and nothing is left behind.
TEST_F(ListenerTest, KillsRacingClientsReportEverySocketExactlyOnce) {
    Listen();
    conns.m_bSlowAdds = true;
    constexpr int kClients = 8;
    constexpr int kRounds = 50;
    std::atomic<int> connected{0};
    std::atomic<bool> done{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                int fd = testutil::ConnectLoopback(port);
                if (fd < 0) continue;
                ++connected;
                switch ((t + i) % 4) {
                    case 0: Ping(fd, 2000); break;                                 // served, or killed
                    case 1: ::send(fd, "\x01\0\0\0\x0a", 5, MSG_NOSIGNAL); break;  // bad code
                    case 2: break;                                                 // gone at once
                    case 3:
                        Ping(fd, 2000);
                        Ping(fd, 2000);
                        break;
                }
                ::close(fd);
            }
        });
    }
    std::thread killer([&] {
        std::mt19937 rng(12345);
        while (!done) {
            if (rng() % 3 == 0) {
                server.KillConnections();
            } else {
                auto live = server.LiveSockets();
                if (!live.empty()) {
                    auto it = live.begin();
                    std::advance(it, rng() % live.size());
                    server.KillConnection(*it);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
    });
    for (auto& th : threads) th.join();
    done = true;
    killer.join();

    ASSERT_GT(connected.load(), 0);
    // Every connection that got through is accepted and ends (its client has closed).
    EXPECT_TRUE(WaitUntil([&] { return conns.Of('+').size() == static_cast<std::size_t>(connected.load()); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return server.LiveSockets().empty() && conns.LiveCount() == 0; }, 10000));
    EXPECT_TRUE(HandlersGone());

    std::map<std::int32_t, int> balance;
    for (const auto& e : conns.Events()) balance[e.sock] += e.kind == '+' ? 1 : -1;
    for (const auto& [sock, n] : balance) EXPECT_EQ(n, 0) << "socket " << sock;
    EXPECT_EQ(conns.Of('+').size(), conns.Of('-').size());
    EXPECT_EQ(conns.Violations(), 0);
}

// ------------------------------------------------------------------------- the thread wrapper

// A thread body that waits for its release (at most 10 s, so nothing can hang for good).
class GatedThread : public CThreadBase {
public:
    explicit GatedThread(std::atomic<bool>* pDeleted = nullptr) : m_pDeleted(pDeleted) {}
    ~GatedThread() override {
        Stop();
        if (m_pDeleted) *m_pDeleted = true;
    }
    void Run() override {
        ++m_iRuns;
        std::unique_lock lock(m_mx);
        m_cv.wait_for(lock, 10s, [this] { return m_bOpen; });
    }
    void Open() {
        std::lock_guard lock(m_mx);
        m_bOpen = true;
        m_cv.notify_all();
    }
    std::atomic<int> m_iRuns{0};

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    std::atomic<bool>* m_pDeleted;
};

TEST(ThreadBase, StartFailsWhileAThreadIsAttachedAndWorksAgainAfterStop) {
    GatedThread t;
    EXPECT_TRUE(t.Stop()) << "nothing to stop";
    EXPECT_FALSE(t.HasThread());
    EXPECT_EQ(t.ThreadId(), 0u);
    ASSERT_TRUE(t.Start(false));
    EXPECT_TRUE(t.HasThread());
    EXPECT_NE(t.ThreadId(), 0u);
    EXPECT_FALSE(t.Start(false));
    t.Open();
    EXPECT_TRUE(t.Stop());
    EXPECT_FALSE(t.HasThread());
    EXPECT_EQ(t.ThreadId(), 0u);
    EXPECT_TRUE(t.Start(false)) << "a stopped object can run again";
    EXPECT_TRUE(t.Stop());
    EXPECT_EQ(t.m_iRuns, 2);
}

TEST(ThreadBase, AutoDeleteObjectsDeleteThemselvesEvenWhenDoneBeforeStartReturns) {
    constexpr int kThreads = 50;
    std::vector<std::atomic<bool>> deleted(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        auto* t = new GatedThread(&deleted[i]);
        t->Open();  // Run returns at once: the thread may delete the object inside Start
        ASSERT_TRUE(t->Start(true));
    }
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(WaitUntil([&] { return deleted[i].load(); })) << i;
}

TEST(ThreadBase, StopGivesUpOnAThreadThatDoesNotEndAndTheObjectIsKept) {
    // Leaked on purpose, as an owner must after Stop gives up: the thread still uses it.
    static GatedThread* pStuck = new GatedThread;
    ASSERT_TRUE(pStuck->Start(false));
    EXPECT_FALSE(pStuck->Stop());
    EXPECT_TRUE(pStuck->HasThread()) << "an abandoned thread stays attached";
    EXPECT_FALSE(pStuck->Start(false));
    pStuck->Open();
    EXPECT_TRUE(WaitUntil([] { return !pStuck->HasThread(); }));
}

// ----------------------------------------------------------------------------- small functions

TEST(ListenSocket, FreePortListensAndBusyPortFails) {
    std::uint16_t port = testutil::FreePort();
    sockio::Socket s = CreateListenSocket(port);
    ASSERT_NE(s, sockio::kNoSocket);
    EXPECT_EQ(sockio::LocalPort(s), port);
    EXPECT_EQ(CreateListenSocket(port), -1);
    int c = testutil::ConnectLoopback(port);
    EXPECT_GE(c, 0);
    if (c >= 0) ::close(c);
    sockio::Close(s);
}

TEST(ConnectionRecordEnd, AnUnregisteredRecordClosesItsSocket) {
    SocketPair pair;
    auto* pRecord = new ConnectionRecord(sockio::kNoSocket);
    EXPECT_EQ(pRecord->m_iAddrLen, 16);
    EXPECT_NE(pRecord->m_pStack, nullptr);
    EXPECT_EQ(pRecord->m_pServer, nullptr);
    pRecord->m_sock = pair.a;
    pair.a = -1;  // the record owns it now
    CloseConnectionRecord(pRecord);
    EXPECT_TRUE(ClosedWithoutData(pair.b));
    CloseConnectionRecord(nullptr);
}

}  // namespace

// A request frame that has started must arrive whole within the frame time-out: a peer that
// stalls in the middle of one is ended, and an idle connection between requests is not.
TEST_F(ListenerTest, AStalledFrameEndsOnlyItsConnection) {
    server.m_limits.iFrameTimeoutS = 1;
    Listen();
    const int idle = ConnectAndWait();
    ASSERT_TRUE(Ping(idle));
    struct Row {
        const char* name;
        Bytes sent;
    } rows[] = {
        {"half a length word", B({5, 0})},
        {"a length word and part of the body", B({10, 0, 0, 0, CMD_EXEC, 0xFF})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int fd = ConnectAndWait();
        SendAll(fd, r.sent);
        EXPECT_TRUE(ClosedWithoutData(fd, 60000));
        EXPECT_TRUE(Ping(idle));
    }
    std::this_thread::sleep_for(1500ms);  // longer than the frame time-out, between requests
    EXPECT_TRUE(Ping(idle));
}
