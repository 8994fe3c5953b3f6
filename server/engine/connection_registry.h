// The live connections of one server: which are listed and in what order, the count of handler
// threads, and the reports of connections coming and going to the observer.
//
// Lock: m_mxSockets guards the list, the registration state of every record (ConnectionRecord::
// m_eLive, m_bAddReported, m_itListed) and the count of handler threads. It is held only for those
// short operations (a wait on m_cvSockets releases it), never together with another lock of the
// engine, except a record's ConnectionStats lock, which Connections takes under it. The observer
// is always called with no lock held.
//
// A record's states, and what moves it on:
//   kUnregistered -> kListed              RegisterConnection (the listener)
//   kListed -> kUnlisting -> kRemoved     EndConnection (its handler) or a kill (KillConnection,
//                                         KillConnections, EndConnectionsWhere); kRemoved once
//                                         its removal has been reported
//   kListed -> kRemoved                   DropAll (program end), with no report
//
// Reports: every registered socket is reported added once (OnTlsConnectionAdded for one from the
// TLS port), then reported removed exactly once, after its addition report has returned and
// before its number can be reused: only its handler closes the socket (EndConnection, which waits
// for a kill's report in flight), and only once the record is kRemoved. A kill that comes while
// the addition is still being reported leaves the removal report to RegisterConnection, which
// delivers it as soon as the addition report has returned. One kill of several connections
// reports them in registration order.
//
// Who closes a connection's socket: its handler thread, and nobody else, after its last call on
// it. A kill only takes the connection off the list, wakes the handler's blocked call (a close()
// from another thread would wake nothing here, and would free the number for reuse while the
// handler still reads it), sets its m_bKilled and reports it removed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection_record.h"
#include "engine_contract.h"

// A copy of one live connection's facts, as Connections gives them.
struct ConnectionInfo {
    std::int32_t m_iSocket = -1;
    std::uint8_t m_aPeerAddr[4] = {};  // network byte order; 0.0.0.0 for an IPv6 peer
    std::string m_strPeerHost;         // the peer's address as text, IPv4 or IPv6
    std::uint16_t m_wPeerPort = 0;
    std::int64_t m_iConnectedAt = 0;  // seconds since the epoch
    std::string m_strUser;            // empty until it authenticated
    std::string m_strDatabase;        // empty when no database is open
    std::uint64_t m_iRequests = 0;    // requests carried out (counted as their reply goes out)
    bool m_bTls = false;              // came in on the TLS port
};

class ConnectionRegistry {
public:
    // pObserver is the owner's pointer to the observer, read at each report (null: nothing is
    // reported); it must outlive the registry and be set before the first registration.
    explicit ConnectionRegistry(CConnsInterface* const& pObserver) : m_pObserver(pObserver) {}
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Listener, for an accepted record with its socket: lists it at the end, reports it added,
    // and then delivers a removal report that a kill left to it meanwhile.
    void RegisterConnection(ConnectionRecord& rec);
    // Handler (or listener, for a handler that could not start): takes the record off the list
    // and reports it removed unless a kill has done so (waiting for a kill's report in flight),
    // then closes its socket and sets it to none. The number is released last.
    void EndConnection(ConnectionRecord& rec);

    // Ends every listed connection for which pred(ConnectionRecord&) holds, at most iAtMost of
    // them (-1: no bound), as KillConnection does; the count. pred runs under the lock. strWhy (a
    // text that lives for ever) is what the log gives as the reason it ended.
    template <class Pred>
    int EndConnectionsWhere(Pred&& pred, int iAtMost = -1, const char* strWhy = "killed");
    // Ends every live connection: each is taken off the list at once, woken, and reported removed
    // once, in registration order. Its handler thread then ends and closes the socket.
    void KillConnections();
    // Ends one live connection; a socket that is not (or no longer) live is left alone. True when
    // it was live.
    bool KillConnection(std::int32_t iSocket);

    // The number of listed connections.
    std::size_t ListedCount() const;
    // A copy of the live sockets in registration order.
    std::list<std::int32_t> LiveSockets() const;
    // The live connections' facts in registration order (any thread).
    std::vector<ConnectionInfo> Connections() const;

    // The count of handler threads: one starting is counted before its thread starts; an ending
    // one calls HandlerEnded as its last touch of the registry.
    void HandlerStarting();
    void HandlerEnded();
    // Waits up to 3000 ms for every handler thread to finish. True when all did.
    bool WaitForHandlers();
    // Program end: takes every connection off the list without reporting it (the observer may
    // already be gone), wakes it and sets its m_bKilled; then WaitForHandlers.
    bool DropAll();

private:
    // The second half of a kill: reports the socket removed, then lets its handler release it.
    void FinishKill(ConnectionRecord* pRec, std::int32_t iSocket);
    void ReportRemoved(std::int32_t iSocket);
    // Under m_mxSockets: the first half of a kill of a record already taken off the list.
    static void Unlist(ConnectionRecord& rec, const char* strWhy);

    CConnsInterface* const& m_pObserver;
    mutable std::mutex m_mxSockets;
    std::condition_variable m_cvSockets;  // a kill's report delivered; a handler thread ended
    // The live connections in registration order; each record's m_sock is its socket.
    std::list<ConnectionRecord*> m_lstSockets;  // guarded by m_mxSockets
    std::int32_t m_iHandlers = 0;               // handler threads started and not finished; guarded by m_mxSockets
};

template <class Pred>
int ConnectionRegistry::EndConnectionsWhere(Pred&& pred, int iAtMost, const char* strWhy) {
    std::vector<std::pair<ConnectionRecord*, std::int32_t>> aReports;
    int n = 0;
    {
        std::lock_guard lock(m_mxSockets);
        try {
            aReports.reserve(m_lstSockets.size());  // nothing can fail once records are taken off
        } catch (...) {
            return 0;
        }
        for (auto it = m_lstSockets.begin(); it != m_lstSockets.end() && n != iAtMost;) {
            ConnectionRecord* pRec = *it;
            if (!pred(*pRec)) {
                ++it;
                continue;
            }
            it = m_lstSockets.erase(it);
            Unlist(*pRec, strWhy);
            ++n;
            // The listener reports one whose addition is not yet reported (see KillConnection).
            if (pRec->m_bAddReported) aReports.emplace_back(pRec, pRec->m_sock);
        }
    }
    for (auto& [pRec, iSocket] : aReports) FinishKill(pRec, iSocket);
    return n;
}
