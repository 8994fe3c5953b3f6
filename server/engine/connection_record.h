// The record of one accepted connection, what the operator's lists show of it, and the owner that
// ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "socketstream.h"
#include "sockio.h"

class ServerContext;
class ConnectionRegistry;
namespace tlsstream {
class ServerTls;
}

// What the operator's lists show of one connection, kept by the connection itself.
//
// The request path pays one relaxed atomic increment per request and nothing else: the texts
// change only on the requests that authenticate, open or close, which already take locks of
// their own (the user store's, SQLite's), and they are guarded by a lock of this connection
// alone, so no two connections ever wait for each other here. Readers (the listing of
// connections) take it while holding the registry's lock; its handler takes it alone.
class ConnectionStats {
public:
    // Handler thread. The user name as the client sent it after it was accepted; null: none
    // (a refused authentication takes the earlier user's rights away, so it clears the name).
    void SetUser(const char* strUser);
    // Handler thread. The path of the database just opened; null: none open.
    void SetDatabase(const char* strPath);
    void CountRequest() { m_iRequests.fetch_add(1, std::memory_order_relaxed); }

    std::string User() const;
    std::string Database() const;
    std::uint64_t Requests() const { return m_iRequests.load(std::memory_order_relaxed); }

    // Seconds since the epoch when the connection was accepted; set before it is registered and
    // never changed afterwards (the registry's lock publishes it).
    std::int64_t m_iConnectedAt = 0;

private:
    mutable std::mutex m_mxText;
    std::string m_strUser;      // guarded by m_mxText
    std::string m_strDatabase;  // guarded by m_mxText
    std::atomic<std::uint64_t> m_iRequests{0};
};

// The peer's IPv4 address as accept reports it, laid out like the system's IPv4 socket address.
struct PeerAddress4 {
    std::uint16_t wFamily = 0;   // 2 (the IPv4 family) once accepted
    std::uint16_t wPort = 0;     // host byte order
    std::uint8_t aAddr[4] = {};  // network byte order
    std::uint8_t aZero[8] = {};
};

// One accepted connection. Made by the listener before each accept; owned by the connection's
// handler thread from the moment that thread starts, and used by it alone from then on, except for
// the registration state below, which kill operations change under the registry's lock.
struct ConnectionRecord {
    explicit ConnectionRecord(sockio::Socket sockListen);
    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;

    sockio::Socket m_sockListen;                // the listening socket it was accepted from
    sockio::Socket m_sock = sockio::kNoSocket;  // the connection; kNoSocket before accept and once ended
    std::int32_t m_iAddrLen = 16;
    PeerAddress4 m_addr;                     // an IPv6 peer leaves the address 0.0.0.0
    sockio::Endpoint m_peer;                 // the peer in either family, for the log
    std::unique_ptr<CSocketStack> m_pStack;  // every request and reply of the connection
    // Set by a TLS listener: the certificate its handshake is to use. Its handler lays TLS over
    // the socket before the first request; null for a plain connection. Never changed after.
    std::shared_ptr<const tlsstream::ServerTls> m_pTls;
    ServerContext* m_pServer = nullptr;  // set by the listener when the socket is registered
    // Set by a kill: the handler's running statement, if any, stops at its next progress check,
    // since waking the socket alone does not reach a thread busy inside SQLite.
    std::atomic<bool> m_bKilled{false};
    // Why it was ended from outside, for the log (a text that lives for ever); null: not so ended.
    std::atomic<const char*> m_pEndWhy{nullptr};
    // What the operator's connection list shows of it (its user, database, requests, age).
    ConnectionStats m_stats;
    // For the connection limit and the time-outs (written by its handler, read by the listener):
    // whether it holds rights now, since when (steady clock, ns) it has been without them, and
    // the time its request or reply under way must be through by (0: none under way).
    std::atomic<bool> m_bAuthenticated{false};
    std::atomic<std::int64_t> m_iUnauthenticatedSinceNs{0};
    std::atomic<std::int64_t> m_iIoDeadlineNs{0};

    // --- registration state, guarded by the registry's lock (see connection_registry.h) ---
    // kListed: in the registry's list. kUnlisting: a kill or its handler took it out of the list
    // and its removal report is still being delivered; the socket number must not be released
    // until it has been, or a new connection given the same number could be reported added before
    // this one is reported removed. kRemoved: out of the list and reported (or silently dropped at
    // program end).
    enum class ELive : std::uint8_t { kUnregistered, kListed, kUnlisting, kRemoved };
    ELive m_eLive = ELive::kUnregistered;
    // The listener's OnConnectionAdded for it has returned. A kill that comes earlier leaves the
    // removal report to the listener, so that no observer hears of a removal before the addition.
    bool m_bAddReported = false;
    std::list<ConnectionRecord*>::iterator m_itListed;  // its entry while kListed
    ConnectionRegistry* m_pRegistry = nullptr;          // set when the socket is registered
};

// Ends a record: if it still has a socket, unregisters and reports it (unless a kill has done so)
// and closes it; then frees its CSocketStack and the record. Null does nothing.
void CloseConnectionRecord(ConnectionRecord* pRecord);

// The owner of a record until its handler thread takes it, and then the handler's: letting it go
// ends the record as CloseConnectionRecord does.
struct ConnectionRecordCloser {
    void operator()(ConnectionRecord* pRecord) const { CloseConnectionRecord(pRecord); }
};
using ConnectionRecordPtr = std::unique_ptr<ConnectionRecord, ConnectionRecordCloser>;

// The peer's address and port as the log gives them.
std::string PeerText(const sockio::Endpoint& peer);
