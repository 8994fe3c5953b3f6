// The registry of live connections driven directly, on real connected socket pairs: the order and
// the once-only of its reports, a kill that meets an addition still being reported, a bounded
// end of matching connections, and kills racing their handlers' own ends.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection_registry.h"
#include "recording_conns.h"

namespace {

// One connected pair: the record holds one end, as an accepted connection does; the test keeps
// the other (the peer).
struct Pair {
    ConnectionRecordPtr pRec;
    int peer = -1;
};

Pair MakePair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    Pair p;
    p.pRec.reset(new ConnectionRecord(sockio::kNoSocket));
    p.pRec->m_sock = fds[0];
    p.peer = fds[1];
    return p;
}

// True when the peer sees the record's end shut or closed (a read gives end-of-stream).
bool PeerSeesEnd(int peer) {
    char c;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
}

class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (Pair& p : pairs) {
            p.pRec.reset();
            if (p.peer >= 0) ::close(p.peer);
        }
    }
    // Registers n new pairs; their sockets in registration order.
    std::vector<std::int32_t> Register(int n) {
        std::vector<std::int32_t> socks;
        for (int i = 0; i < n; ++i) {
            Pair p = MakePair();
            if (!p.pRec) {
                ADD_FAILURE() << "no socket pair";
                break;
            }
            registry.RegisterConnection(*p.pRec);
            socks.push_back(p.pRec->m_sock);
            pairs.push_back(std::move(p));
        }
        return socks;
    }
    std::vector<std::int32_t> Live() const {
        auto l = registry.LiveSockets();
        return {l.begin(), l.end()};
    }

    RecordingConns rec;
    CConnsInterface* pObserver = &rec;
    ConnectionRegistry registry{pObserver};
    std::vector<Pair> pairs;
};

using E = RecordingConns::Event;

TEST_F(RegistryTest, EachConnectionIsReportedAddedThenRemovedOnceInOrder) {
    const auto s = Register(3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(Live(), s);
    EXPECT_EQ(registry.ListedCount(), 3u);
    std::vector<std::int32_t> listed;
    for (const ConnectionInfo& info : registry.Connections()) listed.push_back(info.m_iSocket);
    EXPECT_EQ(listed, s);

    // Its handler ends the middle one: reported removed, its socket closed and set to none.
    registry.EndConnection(*pairs[1].pRec);
    EXPECT_EQ(pairs[1].pRec->m_sock, sockio::kNoSocket);
    EXPECT_TRUE(PeerSeesEnd(pairs[1].peer));
    EXPECT_EQ(Live(), (std::vector<std::int32_t>{s[0], s[2]}));

    // A kill: reported removed at once, woken, flagged; its handler's end then reports nothing more.
    EXPECT_TRUE(registry.KillConnection(s[2]));
    EXPECT_TRUE(pairs[2].pRec->m_bKilled.load());
    EXPECT_TRUE(PeerSeesEnd(pairs[2].peer)) << "the kill wakes the connection";
    EXPECT_EQ(pairs[2].pRec->m_sock, s[2]) << "only its handler releases the number";
    EXPECT_FALSE(registry.KillConnection(s[2])) << "no longer live";
    EXPECT_FALSE(registry.KillConnection(-1));
    registry.EndConnection(*pairs[2].pRec);
    EXPECT_EQ(pairs[2].pRec->m_sock, sockio::kNoSocket);

    // Letting the record go ends it as its handler does.
    pairs[0].pRec.reset();
    EXPECT_TRUE(PeerSeesEnd(pairs[0].peer));
    EXPECT_EQ(registry.ListedCount(), 0u);

    EXPECT_EQ(rec.Events(), (std::vector<E>{{'+', s[0]}, {'+', s[1]}, {'+', s[2]}, {'-', s[1]}, {'-', s[2]}, {'-', s[0]}}));
    EXPECT_EQ(rec.Violations(), 0);
}

// A kill (of each kind) that comes while the addition is still being reported must not report
// the removal first: RegisterConnection delivers it as soon as the addition report has returned.
TEST_F(RegistryTest, AKillDuringTheAdditionReportLeavesTheRemovalToTheRegistrant) {
    const std::vector<std::pair<std::string, std::function<int(std::int32_t)>>> kills = {
        {"KillConnection", [this](std::int32_t s) { return registry.KillConnection(s) ? 1 : 0; }},
        {"KillConnections",
         [this](std::int32_t) {
             registry.KillConnections();
             return 1;
         }},
        {"EndConnectionsWhere",
         [this](std::int32_t s) {
             return registry.EndConnectionsWhere([s](ConnectionRecord& r) { return r.m_sock == s; }, -1, "test");
         }},
    };
    for (const auto& [name, kill] : kills) {
        SCOPED_TRACE(name);
        int iKilled = -1;
        std::size_t nRemovedDuringAdd = 99;
        rec.m_onAdded = [&](std::int32_t s) {
            iKilled = kill(s);
            nRemovedDuringAdd = rec.Of('-').size();
        };
        const std::size_t nBefore = rec.Events().size();
        const auto s = Register(1);
        rec.m_onAdded = nullptr;
        ASSERT_EQ(s.size(), 1u);
        ConnectionRecord& r = *pairs.back().pRec;

        EXPECT_EQ(iKilled, 1) << "the connection was live when the kill came";
        EXPECT_EQ(nRemovedDuringAdd, rec.Of('-').size() - 1) << "no removal reported before the addition's report returned";
        const auto events = rec.Events();
        ASSERT_EQ(events.size(), nBefore + 2);
        EXPECT_EQ(events[nBefore], (E{'+', s[0]}));
        EXPECT_EQ(events[nBefore + 1], (E{'-', s[0]}));
        EXPECT_EQ(r.m_eLive, ConnectionRecord::ELive::kRemoved);
        EXPECT_TRUE(r.m_bKilled.load());
        EXPECT_TRUE(Live().empty());

        // Its handler then ends it without a second report.
        registry.EndConnection(r);
        EXPECT_EQ(r.m_sock, sockio::kNoSocket);
        EXPECT_EQ(rec.Events().size(), nBefore + 2);
    }
    EXPECT_EQ(rec.Violations(), 0);
}

TEST_F(RegistryTest, EndConnectionsWhereEndsTheFirstMatchesUpToItsBound) {
    const auto s = Register(5);
    ASSERT_EQ(s.size(), 5u);
    const std::set<std::int32_t> match = {s[1], s[2], s[4]};
    auto pred = [&match](ConnectionRecord& r) { return match.count(r.m_sock) != 0; };

    EXPECT_EQ(registry.EndConnectionsWhere(pred, 2, "first two"), 2);
    EXPECT_EQ(Live(), (std::vector<std::int32_t>{s[0], s[3], s[4]}));
    for (int i : {1, 2}) {
        EXPECT_STREQ(pairs[i].pRec->m_pEndWhy.load(), "first two") << i;
        EXPECT_TRUE(pairs[i].pRec->m_bKilled.load()) << i;
        EXPECT_TRUE(PeerSeesEnd(pairs[i].peer)) << i;
    }
    for (int i : {0, 3, 4}) {
        EXPECT_EQ(pairs[i].pRec->m_pEndWhy.load(), nullptr) << i;
        EXPECT_FALSE(pairs[i].pRec->m_bKilled.load()) << i;
        EXPECT_FALSE(PeerSeesEnd(pairs[i].peer)) << i;
    }

    EXPECT_EQ(registry.EndConnectionsWhere([](ConnectionRecord&) { return false; }), 0);
    EXPECT_EQ(registry.EndConnectionsWhere(pred, -1, "the rest"), 1);
    EXPECT_EQ(Live(), (std::vector<std::int32_t>{s[0], s[3]}));
    EXPECT_STREQ(pairs[4].pRec->m_pEndWhy.load(), "the rest");

    const auto events = rec.Events();
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(std::vector<E>(events.begin() + 5, events.end()), (std::vector<E>{{'-', s[1]}, {'-', s[2]}, {'-', s[4]}}));

    // KillConnections ends the rest in registration order.
    registry.KillConnections();
    EXPECT_TRUE(Live().empty());
    const auto all = rec.Events();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[8], (E{'-', s[0]}));
    EXPECT_EQ(all[9], (E{'-', s[3]}));
    EXPECT_EQ(rec.Violations(), 0);
}

// Program end: every connection is woken and dropped without a report (the observer may be gone),
// and the handlers' ends report nothing either; the wait returns once they have all ended.
TEST_F(RegistryTest, DropAllWakesEveryConnectionWithoutReportingAndWaitsForHandlers) {
    const auto s = Register(3);
    ASSERT_EQ(s.size(), 3u);
    std::vector<std::thread> handlers;
    std::atomic<int> ended{0};
    for (Pair& p : pairs) {
        registry.HandlerStarting();
        handlers.emplace_back([this, &ended, pRec = std::move(p.pRec)]() mutable {
            sockio::WaitReadable(pRec->m_sock, 30000);  // woken by DropAll
            pRec.reset();
            ++ended;
            registry.HandlerEnded();
        });
    }
    EXPECT_TRUE(registry.DropAll());
    EXPECT_EQ(ended.load(), 3) << "DropAll returns only once every handler has ended";
    for (auto& t : handlers) t.join();
    EXPECT_TRUE(Live().empty());
    EXPECT_EQ(rec.Of('+').size(), 3u);
    EXPECT_EQ(rec.Of('-').size(), 0u);
    for (const Pair& p : pairs) EXPECT_TRUE(PeerSeesEnd(p.peer));
    EXPECT_TRUE(registry.WaitForHandlers());
}

// Connections come and go on several threads while another kills them in every way it can. Every
// socket reported added is reported removed exactly once, never before its addition and never
// after its number was given to a newer connection; nothing is left listed or running.
TEST_F(RegistryTest, KillsRacingHandlersReportEverySocketAddedOnceAndRemovedOnce) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 100;
    std::atomic<int> registered{0};
    std::atomic<bool> done{false};

    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            std::vector<std::thread> handlers;
            std::vector<int> peers;
            for (int i = 0; i < kPerProducer; ++i) {
                Pair p = MakePair();
                if (!p.pRec) continue;
                registry.HandlerStarting();
                registry.RegisterConnection(*p.pRec);
                ++registered;
                // Half of the peers leave at once (the handler's own end races the kills); the
                // others stay until a kill wakes their connection.
                if (rng() % 2 == 0)
                    ::close(p.peer);
                else
                    peers.push_back(p.peer);
                handlers.emplace_back([this, pRec = std::move(p.pRec)]() mutable {
                    sockio::WaitReadable(pRec->m_sock, 30000);
                    pRec.reset();  // ends it: reported here unless a kill did
                    registry.HandlerEnded();
                });
            }
            for (auto& h : handlers) h.join();
            for (int fd : peers) ::close(fd);
        });
    }
    std::thread killer([&] {
        std::mt19937 rng(12345);
        while (!done) {
            switch (rng() % 4) {
                case 0: registry.KillConnections(); break;
                case 1: registry.EndConnectionsWhere([](ConnectionRecord&) { return true; }, 1, "one"); break;
                default: {
                    const auto live = registry.LiveSockets();
                    if (!live.empty()) {
                        auto it = live.begin();
                        std::advance(it, rng() % live.size());
                        registry.KillConnection(*it);
                    }
                }
            }
            std::this_thread::yield();
        }
    });
    // A handler whose peer stays waits for a kill; the killer goes on until every one has ended.
    for (auto& p : producers) p.join();
    done = true;
    killer.join();

    EXPECT_EQ(registered.load(), kProducers * kPerProducer);
    EXPECT_TRUE(registry.WaitForHandlers());
    EXPECT_EQ(registry.ListedCount(), 0u);
    EXPECT_EQ(rec.Of('+').size(), static_cast<std::size_t>(registered.load()));
    EXPECT_EQ(rec.Of('-').size(), static_cast<std::size_t>(registered.load()));
    std::map<std::int32_t, int> balance;
    for (const E& e : rec.Events()) balance[e.sock] += e.kind == '+' ? 1 : -1;
    for (const auto& [sock, n] : balance) EXPECT_EQ(n, 0) << "socket " << sock;
    EXPECT_EQ(rec.Violations(), 0);
}

}  // namespace
