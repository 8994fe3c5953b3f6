// The listener: its socket, its accept loop, the connection limit and the sweep for transfers past
// their time.
#include "listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "connection_registry.h"
#include "handler_thread.h"
#include "qvlog.h"
#include "server_context.h"
#include "sql_guard.h"

namespace {

// A failed accept while the socket is still held (out of descriptors, a connection aborted
// before it was taken) is tried again; the pause keeps a lasting failure from spinning a core.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);
constexpr std::uint16_t kFamilyIPv4 = 2;

// The listener looks for requests and replies past their time this often.
constexpr std::int64_t kSweepEveryNs = 1'000'000'000;
constexpr int kSweepEveryMs = 1000;
// "connection limit reached" and "out of descriptors" are logged at most this often.
constexpr std::int64_t kLimitLogEveryNs = 60'000'000'000;

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

sockio::Socket CreateListenSocket(std::uint16_t wPort) { return sockio::ListenTcp4(wPort); }

sockio::Socket CreateListenSocket(const std::string& strAddress, std::uint16_t wPort, int* pError) {
    return sockio::ListenTcp(strAddress.c_str(), wPort, pError);
}

CServerMainThread::CServerMainThread(ServerContext* pServer, std::uint16_t wPort, std::string strAddress, bool bTls)
    : m_wPort(wPort), m_strAddress(std::move(strAddress)), m_bTls(bTls), m_pServer(pServer) {}

CServerMainThread::~CServerMainThread() {
    if (!Shutdown()) std::abort();  // see the header: the owner leaks an abandoned listener
}

sockio::Socket CServerMainThread::ListenSocket() const {
    std::lock_guard lock(m_mxListen);
    return m_sockListen;
}

bool CServerMainThread::Shutdown() {
    {
        // m_bRunning is cleared before the wake, so the loop ends whichever it sees first. The
        // wake happens under the lock that the thread takes before it closes the socket, so it
        // can never reach a number that has been closed and given to someone else.
        std::lock_guard lock(m_mxListen);
        m_bStopping = true;
        m_bRunning = false;
        if (m_sockListen != sockio::kNoSocket) sockio::Wake(m_sockListen);
    }
    if (!Stop()) return false;
    std::lock_guard lock(m_mxListen);
    if (m_sockListen != sockio::kNoSocket) {  // only if the thread never got to its end
        sockio::Close(m_sockListen);
        m_sockListen = sockio::kNoSocket;
    }
    return true;
}

void CServerMainThread::Run() {
    int iError = 0;
    const sockio::Socket sockListen = CreateListenSocket(m_strAddress, m_wPort, &iError);
    if (sockListen == sockio::kNoSocket) {
        m_iError = iError;
        m_bFailed = true;
        return;
    }
    {
        std::lock_guard lock(m_mxListen);
        if (m_bStopping) {
            // Shutdown came while the socket was being made: it must not start accepting now.
            sockio::Close(sockListen);
            return;
        }
        m_sockListen = sockListen;
        m_wBoundPort = sockio::LocalPort(sockListen);  // before m_bRunning, which publishes it
        m_bRunning = true;
    }
    const unsigned uPort = m_wBoundPort.load();
    QV_LOG(qvlog::Level::Info, "listening started: address=" << m_strAddress << " port=" << uPort << (m_bTls ? " tls" : ""));
    const EngineLimits& limits = m_pServer->m_limits;
    m_iMaxConnections = limits.iMaxConnections ? limits.iMaxConnections : DefaultMaxConnections();
    m_iSpare = OpenSpare();
    while (m_bRunning) {
        // Woken at least once a second to end transfers past their time; a stop wakes it at once.
        const int r = sockio::WaitReadable(sockListen, kSweepEveryMs);
        const std::int64_t iNow = SteadyNowNs();
        if (iNow >= m_iNextSweepNs) {
            m_iNextSweepNs = iNow + kSweepEveryNs;
            const int n = m_pServer->Registry().EndConnectionsWhere(
                [iNow](ConnectionRecord& rec) {
                    const std::int64_t d = rec.m_iIoDeadlineNs.load(std::memory_order_relaxed);
                    return d != 0 && iNow > d;
                },
                -1, "a request or reply did not get through in time");
            TrimHeapIfPutOff();
            if (n > 0)
                QV_LOG(qvlog::Level::Info, n << " connection(s) ended: a request or reply did not get through within "
                                             << limits.iFrameTimeoutS << " s");
        }
        if (r != 0 && m_bRunning) AcceptOne(sockListen);
    }
    if (m_iSpare >= 0) ::close(m_iSpare);
    m_iSpare = -1;
    QV_LOG(qvlog::Level::Info, "listening stopped: address=" << m_strAddress << " port=" << uPort << (m_bTls ? " tls" : ""));

    sockio::Socket sock;
    {
        std::lock_guard lock(m_mxListen);
        sock = m_sockListen;
        m_sockListen = sockio::kNoSocket;
        m_bRunning = false;
    }
    sockio::Close(sock);
}

void CServerMainThread::AcceptOne(sockio::Socket sockListen) {
    ConnectionRecordPtr pRecord;
    try {
        pRecord.reset(new ConnectionRecord(sockListen));
    } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(kAcceptRetryPause);
        return;
    }
    pRecord->m_sock = sockio::Accept(sockListen, &pRecord->m_peer);
    if (pRecord->m_sock == sockio::kNoSocket) {
        const int iError = errno;
        pRecord.reset();
        if (m_bRunning && (iError == EMFILE || iError == ENFILE)) return ShedOne(sockListen);
        // After Shutdown's wake every accept fails at once and m_bRunning is already clear.
        if (m_bRunning) std::this_thread::sleep_for(kAcceptRetryPause);
        return;
    }
    pRecord->m_addr.wFamily = kFamilyIPv4;
    pRecord->m_iUnauthenticatedSinceNs = SteadyNowNs();

    ConnectionRegistry& registry = m_pServer->Registry();
    // At the limit the connection that has waited longest without authenticating makes room;
    // when every one has authenticated, the newcomer is turned away.
    if (registry.ListedCount() >= m_iMaxConnections) {
        bool bRoom = false;
        while (!bRoom) {
            ConnectionRecord* pOldest = nullptr;
            registry.EndConnectionsWhere([&pOldest](ConnectionRecord& rec) {
                if (!rec.m_bAuthenticated.load() &&
                    (!pOldest || rec.m_iUnauthenticatedSinceNs.load() < pOldest->m_iUnauthenticatedSinceNs.load()))
                    pOldest = &rec;
                return false;
            });
            if (!pOldest) break;
            // Ends it only if it is still listed and still without rights.
            const ConnectionRecord* pChosen = pOldest;
            if (registry.EndConnectionsWhere(
                    [pChosen](ConnectionRecord& rec) { return &rec == pChosen && !rec.m_bAuthenticated.load(); }, 1,
                    "limit: the oldest connection without rights made room") == 0)
                continue;
            bRoom = registry.ListedCount() < m_iMaxConnections;
        }
        if (!bRoom) {
            ++m_iRefusedSinceLog;
            const std::int64_t iNow = SteadyNowNs();
            if (m_iLastLimitLogNs == 0 || iNow - m_iLastLimitLogNs >= kLimitLogEveryNs) {
                QV_LOG(qvlog::Level::Warning, "connection limit reached ("
                                                  << m_iMaxConnections << " connections, all authenticated): "
                                                  << m_iRefusedSinceLog << " new connection(s) closed at once");
                m_iLastLimitLogNs = iNow;
                m_iRefusedSinceLog = 0;
            }
            return;  // pRecord ends the connection
        }
    }
    if (m_bTls) pRecord->m_pTls = m_pServer->Tls();
    pRecord->m_stats.m_iConnectedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    pRecord->m_addr.wPort = pRecord->m_peer.port;
    if (!pRecord->m_peer.bIPv6) std::memcpy(pRecord->m_addr.aAddr, pRecord->m_peer.addr, 4);

    pRecord->m_pServer = m_pServer;
    registry.RegisterConnection(*pRecord);

    std::unique_ptr<CHandlerThread> pHandler;
    try {
        // The record moves into the handler only once the handler's memory has been had.
        pHandler = std::make_unique<CHandlerThread>(std::move(pRecord), m_pServer);
    } catch (const std::bad_alloc&) {
    }
    registry.HandlerStarting();
    if (pHandler && pHandler->Start(true)) {
        pHandler.release();  // the record and the handler are its thread's now
        return;
    }
    registry.HandlerEnded();
    // Going out of scope ends the record: held by the handler that could not start, or by pRecord
    // when no handler could be made.
}

void CServerMainThread::ShedOne(sockio::Socket sockListen) {
    const std::int64_t iNow = SteadyNowNs();
    if (m_iLastLimitLogNs == 0 || iNow - m_iLastLimitLogNs >= kLimitLogEveryNs) {
        QV_LOG(qvlog::Level::Warning, "out of file descriptors: new connections are closed at once");
        m_iLastLimitLogNs = iNow;
    }
    if (m_iSpare < 0) {
        std::this_thread::sleep_for(kAcceptRetryPause);
        return;
    }
    ::close(m_iSpare);
    std::uint8_t aAddr[4];
    const sockio::Socket s = sockio::Accept(sockListen, aAddr, nullptr);
    if (s != sockio::kNoSocket) sockio::Close(s);
    m_iSpare = OpenSpare();
    if (m_iSpare < 0) std::this_thread::sleep_for(kAcceptRetryPause);
}
