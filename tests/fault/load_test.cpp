// Load on the real server program: hundreds of connections at once, each authenticating, writing
// rows to a database of its own and reading them back. Every acknowledged write must be there
// after reconnecting, and the server's memory must come back near its idle level once they are
// gone. The number of connections is QV_LOAD_CONNECTIONS (300 unless set).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "server_process.h"

using namespace testserver;
using testutil::TempDir;

namespace {

#if QV_SANITIZED_SERVER
// A sanitizer holds freed memory in quarantine (hundreds of MB) and adds shadow memory, so the
// server's size says nothing there; its leak check at exit (the server must still exit 0) is the
// check of memory in that build.
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif
// What the allocator may keep of the memory of hundreds of finished threads. Its per-thread
// arenas keep between about 20 and 37 MB of 300 connections' memory after they end, depending on
// which arenas the threads happened to share; a leak of even 100 kB per connection adds 30 MB
// more, and the second round's check below catches a smaller one.
constexpr long kSlackKb = 40 * 1024;
constexpr int kRows = 20;

int ConnectionCount() {
    const char* v = std::getenv("QV_LOAD_CONNECTIONS");
    const int n = v ? std::atoi(v) : 300;
    return n > 0 ? n : 300;
}

// All connections wait here until every one has reached the same step (or the time is up).
class Gate {
public:
    explicit Gate(int n) : m_iLeft(n) {}
    void Arrive() {
        std::lock_guard lock(m_mx);
        if (--m_iLeft <= 0) m_cv.notify_all();
    }
    bool WaitAll(int iTimeoutMs) {
        std::unique_lock lock(m_mx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] { return m_iLeft <= 0; });
    }
    void Open() {
        std::lock_guard lock(m_mx);
        m_bOpen = true;
        m_cv.notify_all();
    }
    void WaitOpen(int iTimeoutMs) {
        std::unique_lock lock(m_mx);
        m_cv.wait_for(lock, std::chrono::milliseconds(iTimeoutMs), [&] { return m_bOpen; });
    }

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    int m_iLeft;
    bool m_bOpen = false;
};

struct RoundResult {
    int iHeld = 0;
    long peakThreads = -1, connectedRss = -1, writtenRss = -1, afterRss = -1;
};

// One round: n clients connect and hold their connections, write and read back their rows, then
// all disconnect. Each round uses its own database files (prefix).
RoundResult RunRound(ServerProcess& server, std::uint16_t port, const TempDir& dir, int n, const std::string& prefix,
                     long idleThreads, long idleRss) {
    const pid_t pid = server.Pid();
    RoundResult res;
    std::vector<int> acknowledged(static_cast<size_t>(n), 0), readBack(static_cast<size_t>(n), -1);
    std::atomic<int> held{0};
    Gate connected(n), written(n);
    std::vector<std::thread> clients;
    clients.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            RawClient c(port, 30000);
            const std::string path = dir / (prefix + std::to_string(i) + ".db");
            const bool ok = c.IsOpen() && c.Auth() && c.Open(path) && c.Exec("create table t(k integer, v text)");
            if (ok) ++held;
            connected.Arrive();
            connected.WaitOpen(60000);
            for (int r = 0; ok && r < kRows; ++r)
                if (c.Exec("insert into t values(" + std::to_string(r) + ", 'row " + std::to_string(r) + "')"))
                    ++acknowledged[static_cast<size_t>(i)];
            if (ok) readBack[static_cast<size_t>(i)] = c.RowCount("select k, v from t");
            written.Arrive();
            written.WaitOpen(60000);
        });

    EXPECT_TRUE(connected.WaitAll(60000));
    res.iHeld = held.load();
    res.connectedRss = ProcStatus(pid, "VmRSS");
    res.peakThreads = ProcStatus(pid, "Threads");
    connected.Open();
    EXPECT_TRUE(written.WaitAll(120000));
    res.writtenRss = ProcStatus(pid, "VmRSS");
    written.Open();
    for (auto& t : clients) t.join();

    EXPECT_EQ(res.iHeld, n);
    EXPECT_GT(res.peakThreads, n) << "every connection has its own handler thread";
    // The server ends every handler once its client is gone.
    EXPECT_TRUE(WaitFor([&] { return ProcStatus(pid, "Threads") <= idleThreads; }, 30000))
        << "threads: idle " << idleThreads << ", now " << ProcStatus(pid, "Threads");
    // Freed memory goes back to the system at the allocator's and the server's own pace (at most
    // one trim a second), so give it a few seconds before calling what stays kept.
    res.afterRss = ProcStatus(pid, "VmRSS");
    WaitFor(
        [&] {
            res.afterRss = std::min(res.afterRss, ProcStatus(pid, "VmRSS"));
            return !kCheckMemory || res.afterRss <= idleRss + kSlackKb;
        },
        5000);

    // Every acknowledged write is there when read again on a new connection.
    RawClient c(port, 30000);
    EXPECT_TRUE(c.Auth());
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_EQ(acknowledged[static_cast<size_t>(i)], kRows);
        EXPECT_EQ(readBack[static_cast<size_t>(i)], acknowledged[static_cast<size_t>(i)]);
        if (!c.Open(dir / (prefix + std::to_string(i) + ".db"))) {
            ADD_FAILURE() << "cannot open the database again";
            break;
        }
        EXPECT_EQ(c.RowCount("select k, v from t"), acknowledged[static_cast<size_t>(i)]);
    }
    return res;
}

TEST(Load, HundredsOfConnectionsKeepEveryAcknowledgedWrite) {
    const int n = ConnectionCount();
    TempDir dir;
    const std::uint16_t port = FreePort();
    ServerProcess server(dir.path, OneUserSettings(port));
    ASSERT_TRUE(server.Start(port)) << server.Output();
    const pid_t pid = server.Pid();
    // The connection that saw the server up may still be ending.
    WaitFor([&] { return ProcStatus(pid, "Threads") <= 2; }, 2000);
    const long idleThreads = ProcStatus(pid, "Threads");
    const long idleRss = ProcStatus(pid, "VmRSS");

    // Two rounds: memory the allocator keeps after the first is reused by the second, so the
    // second must not end higher than the first did (what grows round after round is a leak).
    RoundResult rounds[2];
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE("round " + std::to_string(r + 1));
        rounds[r] = RunRound(server, port, dir, n, "r" + std::to_string(r) + "c", idleThreads, idleRss);
        std::printf(
            "load round %d: %d connections held at once (%ld server threads); server VmRSS idle %ld kB, "
            "all connected %ld kB, after writes %ld kB, after disconnect %ld kB (%.1f kB per connection)\n",
            r + 1, rounds[r].iHeld, rounds[r].peakThreads, idleRss, rounds[r].connectedRss, rounds[r].writtenRss,
            rounds[r].afterRss, rounds[r].iHeld ? double(rounds[r].writtenRss - idleRss) / rounds[r].iHeld : 0.0);
        std::fflush(stdout);
        if (kCheckMemory) {
            EXPECT_LE(rounds[r].afterRss, idleRss + kSlackKb);
        }
    }
    if (kCheckMemory) {
        EXPECT_LE(rounds[1].afterRss, rounds[0].afterRss + kSlackKb / 3);
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

}  // namespace
