// Servers for the client library's tests, on loopback ports chosen by the system.
//
// CTestServer is the real request engine (ConnectionContext::ServeRequest) behind a small accept
// loop of its own, one thread per connection, with users from a CTestAuth. CFakeServer accepts one
// connection, reads one request frame and answers with whatever bytes a test chooses, so that
// replies the real server never sends can be put in front of the library.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "executor.h"
#include "server_context.h"
#include "socketstream.h"
#include "sockio.h"
#include "testutil.h"

namespace clienttest {

// The user list a server would load from its settings: name -> (digest, rights). Records every
// pair it is asked about, as it arrived (null kept apart from the empty text).
class CTestAuth : public CAuthInterface {
public:
    struct Seen {
        std::optional<std::string> strUser;
        std::optional<std::string> strDigest;
    };

    void AddUser(const std::string& strUser, const std::string& strDigest, std::int32_t iRights) {
        std::scoped_lock lock(m_mx);
        m_users[strUser] = {strDigest, iRights};
    }

    std::int32_t Authenticate(const char* strUser, const char* strDigest) override {
        std::scoped_lock lock(m_mx);
        m_seen.push_back({strUser ? std::optional<std::string>(strUser) : std::nullopt,
                          strDigest ? std::optional<std::string>(strDigest) : std::nullopt});
        if (!strUser || !strDigest) return 0;
        auto it = m_users.find(strUser);
        if (it == m_users.end() || it->second.first != strDigest) return 0;
        return it->second.second;
    }

    std::vector<Seen> SeenCalls() const {
        std::scoped_lock lock(m_mx);
        return m_seen;
    }

private:
    mutable std::mutex m_mx;
    std::map<std::string, std::pair<std::string, std::int32_t>> m_users;  // guarded by m_mx
    std::vector<Seen> m_seen;                                             // guarded by m_mx
};

class CTestServer {
public:
    enum class Family { kIPv4, kIPv6 };

    explicit CTestServer(CAuthInterface* pAuth, Family family = Family::kIPv4) {
        m_ctx.m_pAuth = pAuth;
        // [::1] takes IPv6 peers only, whatever the socket's dual-stack setting.
        m_listen = family == Family::kIPv6 ? sockio::ListenTcp("::1", 0, nullptr) : sockio::ListenTcp4(0);
        m_wPort = m_listen == sockio::kNoSocket ? 0 : sockio::LocalPort(m_listen);
        if (m_wPort != 0) m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~CTestServer() { Stop(); }
    CTestServer(const CTestServer&) = delete;
    CTestServer& operator=(const CTestServer&) = delete;

    // 0 when the server could not listen.
    std::uint16_t Port() const { return m_wPort; }
    // Requests received and answered whole, over all connections.
    int Served() const { return m_iServed.load(); }
    int Accepted() const { return m_iAccepted.load(); }
    int Active() const { return m_iActive.load(); }

    // Waits (bounded) until at least iCount connections have been accepted.
    bool WaitAccepted(int iCount, int iTimeoutMs = 5000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (m_iAccepted.load() < iCount) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Waits (bounded) until no connection is being served; true when none is.
    bool WaitIdle(int iTimeoutMs = 5000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (m_iActive.load() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Ends every live connection from the server's side, as the operator's kill does, and waits
    // until their threads have noticed.
    bool DropConnections() {
        {
            std::scoped_lock lock(m_mx);
            for (auto& c : m_conns) sockio::Wake(c.sock);
        }
        return WaitIdle();
    }

    void Stop() {
        if (m_bStopped.exchange(true)) return;
        if (m_listen != sockio::kNoSocket) sockio::Wake(m_listen);
        if (m_acceptor.joinable()) m_acceptor.join();
        std::vector<Conn> conns;
        {
            std::scoped_lock lock(m_mx);
            conns.swap(m_conns);
        }
        for (auto& c : conns) sockio::Wake(c.sock);
        for (auto& c : conns) {
            c.th.join();
            sockio::Close(c.sock);  // only now can no thread be inside a call on it
        }
        if (m_listen != sockio::kNoSocket) sockio::Close(m_listen);
        m_listen = sockio::kNoSocket;
    }

private:
    struct Conn {
        sockio::Socket sock;
        std::thread th;
    };

    void AcceptLoop() {
        for (;;) {
            // The peer may be of either family; its address is of no interest.
            sockio::Endpoint peer;
            const sockio::Socket s = sockio::Accept(m_listen, &peer);
            if (s == sockio::kNoSocket) return;  // woken by Stop (or the socket failed)
            std::scoped_lock lock(m_mx);
            if (m_bStopped.load()) {
                sockio::Close(s);
                return;
            }
            ++m_iAccepted;
            ++m_iActive;
            m_conns.push_back({s, std::thread([this, s] { ServeConnection(s); })});
        }
    }

    void ServeConnection(sockio::Socket s) {
        {
            ConnectionContext ctx(&m_ctx);
            CSocketStack stack;
            while (ctx.ServeRequest(s, stack) == 0) ++m_iServed;
        }
        // The client must see the end of the stream; the number is released after the join.
        sockio::Wake(s);
        --m_iActive;
    }

    ServerContext m_ctx;
    sockio::Socket m_listen = sockio::kNoSocket;
    std::uint16_t m_wPort = 0;
    std::thread m_acceptor;
    std::mutex m_mx;
    std::vector<Conn> m_conns;  // guarded by m_mx
    std::atomic<bool> m_bStopped{false};
    std::atomic<int> m_iServed{0};
    std::atomic<int> m_iAccepted{0};
    std::atomic<int> m_iActive{0};
};

// One connection, one request frame, one raw answer. After answering it keeps the connection open
// (so a client that tried to read more than it was sent would wait) unless told to close it.
class CFakeServer {
public:
    enum class Mode {
        kAnswer,          // read one request frame, send the bytes, keep the connection open
        kAnswerAndClose,  // the same, then close it
        kReset,           // accept and reset the connection at once, reading nothing
    };

    CFakeServer(testutil::Bytes reply, Mode mode) : m_reply(std::move(reply)), m_mode(mode) {
        m_listen = sockio::ListenTcp4(0);
        m_wPort = m_listen == sockio::kNoSocket ? 0 : sockio::LocalPort(m_listen);
        if (m_wPort != 0)
            m_thread = std::thread([this] {
                Run();
                m_bDone = true;
            });
    }
    ~CFakeServer() { Stop(); }
    CFakeServer(const CFakeServer&) = delete;
    CFakeServer& operator=(const CFakeServer&) = delete;

    std::uint16_t Port() const { return m_wPort; }

    // Waits (bounded) until the answer has gone out (or the reset was made).
    bool WaitAnswered(int iTimeoutMs = 5000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (!m_bAnswered.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // After an answer in Mode::kAnswer: whether the client closed the connection without
    // waiting for more (bounded by the server's own patience). Valid once WaitDone is true.
    bool ClientEnded() const { return m_bClientEnded.load(); }
    bool WaitDone(int iTimeoutMs = 15000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
        while (!m_bDone.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The body of the request frame received, once answered; empty when none came.
    testutil::Bytes Request() const {
        std::scoped_lock lock(m_mx);
        return m_request;
    }

    void Stop() {
        if (m_bStopped.exchange(true)) return;
        if (m_listen != sockio::kNoSocket) sockio::Wake(m_listen);
        {
            std::scoped_lock lock(m_mx);
            if (m_conn != sockio::kNoSocket) sockio::Wake(m_conn);
        }
        if (m_thread.joinable()) m_thread.join();
        if (m_conn != sockio::kNoSocket) sockio::Close(m_conn);
        if (m_listen != sockio::kNoSocket) sockio::Close(m_listen);
        m_conn = m_listen = sockio::kNoSocket;
    }

private:
    void Run() {
        std::uint8_t addr[4];
        const sockio::Socket s = sockio::Accept(m_listen, addr, nullptr);
        if (s == sockio::kNoSocket) return;
        {
            std::scoped_lock lock(m_mx);
            m_conn = s;
            if (m_bStopped.load()) sockio::Wake(s);
        }
        if (m_mode == Mode::kReset) {
            // A zero linger makes close() send a reset instead of an orderly end.
            linger l{1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            std::scoped_lock lock(m_mx);
            sockio::Close(s);
            m_conn = sockio::kNoSocket;
            m_bAnswered = true;
            return;
        }
        testutil::Bytes body;
        if (testutil::RecvFrame(s, body)) {
            std::scoped_lock lock(m_mx);
            m_request = body;
        }
        try {
            if (!m_reply.empty()) testutil::SendAll(s, m_reply);
        } catch (const std::exception&) {
            // the client has gone; the test sees that on its side
        }
        if (m_mode == Mode::kAnswerAndClose) {
            sockio::Wake(s);
            m_bAnswered = true;
            return;
        }
        m_bAnswered = true;
        // A client that takes the answer as complete ends the connection (or sends its next
        // request); one that waits for bytes that will never come is cut off after a while.
        m_bClientEnded = testutil::ClosedWithoutData(s, 8000);
        sockio::Wake(s);
    }

    testutil::Bytes m_reply;
    Mode m_mode;
    sockio::Socket m_listen = sockio::kNoSocket;
    sockio::Socket m_conn = sockio::kNoSocket;  // written under m_mx
    std::uint16_t m_wPort = 0;
    std::thread m_thread;
    mutable std::mutex m_mx;
    testutil::Bytes m_request;  // guarded by m_mx
    std::atomic<bool> m_bAnswered{false};
    std::atomic<bool> m_bClientEnded{false};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bStopped{false};
};

}  // namespace clienttest
