/*
 * Keeps the list of live connections and takes each one from registration to its closed socket. A
 * handler and a kill may both want to end the same record: whichever finds it listed under
 * m_mxSockets takes it off, and the other does not report it again. Since the observer is called
 * unlocked, registering, killing and ending each change state in one locked section, report, and
 * settle the state in a second. Both kinds of waiter share m_cvSockets, so each tests its own
 * condition when woken.
 */
#include "connection_registry.h"

#include <chrono>
#include <cstring>

#include "qvlog.h"

namespace {

constexpr auto kHandlerWait = std::chrono::milliseconds(3000);

}  // namespace

void ConnectionRegistry::Unlist(ConnectionRecord& rec, const char* strWhy) {
    rec.m_eLive = ConnectionRecord::ELive::kUnlisting;
    // Null, as both kill methods below pass, leaves m_pEndWhy as it was.
    if (strWhy) rec.m_pEndWhy.store(strWhy, std::memory_order_relaxed);
    // Woken under the lock: the handler cannot release the number before it has taken it.
    sockio::Wake(rec.m_sock);
    rec.m_bKilled = true;  // after the wake: a statement it stops has no socket to answer on
}

bool ConnectionRegistry::DropAll() {
    {
        std::lock_guard lock(m_mxSockets);
        for (ConnectionRecord* pRec : m_lstSockets) {
            // Straight to kRemoved: with no report to wait for, EndConnection goes on to close the
            // socket at once.
            pRec->m_eLive = ConnectionRecord::ELive::kRemoved;
            sockio::Wake(pRec->m_sock);
            pRec->m_bKilled = true;  // after the wake: a statement it stops has no socket to answer on
        }
        m_lstSockets.clear();
    }
    // Called with the lock released, since handlers need it in EndConnection and HandlerEnded to
    // finish.
    return WaitForHandlers();
}

bool ConnectionRegistry::WaitForHandlers() {
    std::unique_lock lock(m_mxSockets);
    // The count is tested before sleeping, so with no handlers this returns at once; false means
    // some still ran when the time was up.
    return m_cvSockets.wait_for(lock, kHandlerWait, [this] { return m_iHandlers == 0; });
}

std::list<std::int32_t> ConnectionRegistry::LiveSockets() const {
    std::list<std::int32_t> lst;
    std::lock_guard lock(m_mxSockets);
    for (const ConnectionRecord* pRec : m_lstSockets) lst.push_back(pRec->m_sock);
    return lst;
}

std::vector<ConnectionInfo> ConnectionRegistry::Connections() const {
    std::vector<ConnectionInfo> v;
    std::lock_guard lock(m_mxSockets);
    v.reserve(m_lstSockets.size());
    for (const ConnectionRecord* pRec : m_lstSockets) {
        ConnectionInfo info;
        info.m_iSocket = pRec->m_sock;
        std::memcpy(info.m_aPeerAddr, pRec->m_addr.aAddr, sizeof info.m_aPeerAddr);
        // 46 bytes hold the longest IPv6 text with its terminating zero.
        char strHost[46];
        sockio::FormatHost(pRec->m_peer, strHost);
        info.m_strPeerHost = strHost;
        info.m_wPeerPort = pRec->m_addr.wPort;
        info.m_iConnectedAt = pRec->m_stats.m_iConnectedAt;
        info.m_strUser = pRec->m_stats.User();
        info.m_strDatabase = pRec->m_stats.Database();
        info.m_iRequests = pRec->m_stats.Requests();
        info.m_bTls = pRec->m_pTls != nullptr;
        v.push_back(std::move(info));
    }
    return v;
}

void ConnectionRegistry::KillConnections() {
    // These pointers stay good after the unlock: a kUnlisting record holds its handler in
    // EndConnection until FinishKill.
    std::list<ConnectionRecord*> lstKilled;
    {
        std::lock_guard lock(m_mxSockets);
        lstKilled.splice(lstKilled.end(), m_lstSockets);  // the list is empty at once
        if (!lstKilled.empty()) QV_LOG(qvlog::Level::Info, "connections killed: count=" << lstKilled.size());
        for (auto it = lstKilled.begin(); it != lstKilled.end();) {
            ConnectionRecord* pRec = *it;
            Unlist(*pRec, nullptr);
            if (pRec->m_bAddReported)
                ++it;
            else
                it = lstKilled.erase(it);  // the listener reports it once its addition is reported
        }
    }
    // The sockets are read before each report: once FinishKill has reported one, its handler may
    // free the record.
    for (ConnectionRecord* pRec : lstKilled) FinishKill(pRec, pRec->m_sock);
}

bool ConnectionRegistry::KillConnection(std::int32_t iSocket) {
    ConnectionRecord* pRec = nullptr;
    bool bReport;
    {
        std::lock_guard lock(m_mxSockets);
        for (ConnectionRecord* p : m_lstSockets) {
            if (p->m_sock == iSocket) {
                pRec = p;
                break;
            }
        }
        if (!pRec) return false;
        QV_LOG(qvlog::Level::Info, "connection killed: peer=" << PeerText(pRec->m_peer) << " socket=" << iSocket);
        m_lstSockets.erase(pRec->m_itListed);
        Unlist(*pRec, nullptr);
        // Read in the same locked section that sets kUnlisting. RegisterConnection likewise sets
        // m_bAddReported and reads m_eLive in one section, so exactly one side reports: a kill
        // that comes first gets false here and the listener finds kUnlisting; one that comes later
        // gets true.
        bReport = pRec->m_bAddReported;
    }
    if (bReport) FinishKill(pRec, iSocket);
    return true;
}

std::size_t ConnectionRegistry::ListedCount() const {
    std::lock_guard lock(m_mxSockets);
    return m_lstSockets.size();
}

// The report comes before kRemoved; the other way round, the handler could close the socket and
// its number be reused while the observer is still to hear of the old one.
void ConnectionRegistry::FinishKill(ConnectionRecord* pRec, std::int32_t iSocket) {
    ReportRemoved(iSocket);
    std::lock_guard lock(m_mxSockets);
    pRec->m_eLive = ConnectionRecord::ELive::kRemoved;
    m_cvSockets.notify_all();
}

void ConnectionRegistry::ReportRemoved(std::int32_t iSocket) {
    // Read once, so the null test and the call use the same pointer.
    if (CConnsInterface* pObserver = m_pObserver) pObserver->OnConnectionRemoved(iSocket);
}

void ConnectionRegistry::RegisterConnection(ConnectionRecord& rec) {
    {
        std::lock_guard lock(m_mxSockets);
        rec.m_pRegistry = this;
        // A list iterator survives the removal of other elements, so a record can later be erased
        // without a search.
        rec.m_itListed = m_lstSockets.insert(m_lstSockets.end(), &rec);
        rec.m_eLive = ConnectionRecord::ELive::kListed;
    }
    if (CConnsInterface* pObserver = m_pObserver) {
        if (rec.m_pTls)
            pObserver->OnTlsConnectionAdded(rec.m_sock);
        else
            pObserver->OnConnectionAdded(rec.m_sock);
    }
    bool bRemovalOwed;
    {
        std::lock_guard lock(m_mxSockets);
        rec.m_bAddReported = true;
        // Still kUnlisting here means a kill came during the addition report and left its
        // removal report to us.
        bRemovalOwed = rec.m_eLive == ConnectionRecord::ELive::kUnlisting;
    }
    if (bRemovalOwed) FinishKill(&rec, rec.m_sock);
}

void ConnectionRegistry::EndConnection(ConnectionRecord& rec) {
    bool bReport = false;
    {
        std::unique_lock lock(m_mxSockets);
        if (rec.m_eLive == ConnectionRecord::ELive::kListed) {
            m_lstSockets.erase(rec.m_itListed);
            rec.m_eLive = ConnectionRecord::ELive::kUnlisting;
            bReport = true;
        } else {
            // Only a kill in flight blocks here; a record already kRemoved passes at once.
            m_cvSockets.wait(lock, [&rec] { return rec.m_eLive != ConnectionRecord::ELive::kUnlisting; });
        }
    }
    if (bReport) {
        ReportRemoved(rec.m_sock);
        std::lock_guard lock(m_mxSockets);
        // No notify is needed: EndConnection is itself the one place that waits on this state.
        rec.m_eLive = ConnectionRecord::ELive::kRemoved;
    }
    sockio::Close(rec.m_sock);
    rec.m_sock = sockio::kNoSocket;
}

void ConnectionRegistry::HandlerStarting() {
    std::lock_guard lock(m_mxSockets);
    ++m_iHandlers;
}

void ConnectionRegistry::HandlerEnded() {
    std::lock_guard lock(m_mxSockets);
    --m_iHandlers;
    // Notified under the lock, so WaitForHandlers cannot return before this call is done with
    // m_cvSockets.
    m_cvSockets.notify_all();
}
