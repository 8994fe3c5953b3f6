// The listener, the connection threads and the operations of the server's shared record.
//
// Who closes a connection's socket: its handler thread, and nobody else, after its last call on
// it. A kill only takes the connection off the list, wakes the handler's blocked call (a close()
// from another thread would wake nothing here, and would free the number for reuse while the
// handler still reads it) and reports it removed. The handler releases the number only once it is
// off the list and its removal has been reported, so every socket is reported removed exactly
// once, before a new connection can be given the same number.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "heap_ceiling.h"
#include "protocol.h"
#include "qvlog.h"
#include "sql_guard.h"
#include "threads.h"

namespace {

constexpr auto kStopWait = std::chrono::milliseconds(3000);
constexpr int kStartPolls = 10;
constexpr auto kStartPollPause = std::chrono::milliseconds(100);
// A failed accept while the socket is still held (out of descriptors, a connection aborted
// before it was taken) is tried again; the pause keeps a lasting failure from spinning a core.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(10);
constexpr std::uint16_t kFamilyIPv4 = 2;

std::atomic<std::uint32_t> g_iNextThreadId{1};

// The listener looks for requests and replies past their time this often.
constexpr std::int64_t kSweepEveryNs = 1'000'000'000;
constexpr int kSweepEveryMs = 1000;
// "connection limit reached" and "out of descriptors" are logged at most this often.
constexpr std::int64_t kLimitLogEveryNs = 60'000'000'000;
// A connection's buffers that grew past this for one request are given back once it is idle
// for a moment.
constexpr std::int32_t kKeptBufferBytes = 64 * 1024;
constexpr int kIdleBeforeShrinkMs = 1000;
constexpr std::int64_t kTrimEveryNs = 1'000'000'000;
std::atomic<std::int64_t> g_iLastTrimNs{0};
std::atomic<bool> g_bTrimPutOff{false};  // a trim was asked for inside the second after the last

// Hands memory freed by the threads back to the system (each thread's allocator arena keeps
// what it freed otherwise); at most once a second, since it looks at every arena. One asked for
// sooner is put off to the listener's next sweep, so the memory of many connections that end
// together does not stay with the arenas of all but the first.
void TrimHeap() {
    const std::int64_t iNow = SteadyNowNs();
    std::int64_t iLast = g_iLastTrimNs.load();
    if (iNow - iLast < kTrimEveryNs || !g_iLastTrimNs.compare_exchange_strong(iLast, iNow)) {
        g_bTrimPutOff.store(true, std::memory_order_relaxed);
        return;
    }
    g_bTrimPutOff.store(false, std::memory_order_relaxed);
    ::malloc_trim(0);
}

void TrimHeapIfPutOff() {
    if (g_bTrimPutOff.load(std::memory_order_relaxed)) TrimHeap();
}

// Failed logins are counted per IPv4 address, and per /64 network for IPv6 (one host often
// holds a whole /64).
std::uint64_t AddressKey(const sockio::Endpoint& e) {
    if (!e.bIPv6)
        return std::uint64_t{e.addr[0]} << 24 | std::uint64_t{e.addr[1]} << 16 | std::uint64_t{e.addr[2]} << 8 |
               std::uint64_t{e.addr[3]} | std::uint64_t{1} << 32;
    std::uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < 8; ++i) h = (h ^ e.addr[i]) * 1099511628211ull;
    return h | std::uint64_t{1} << 63;
}

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

std::uint32_t NextThreadId() {
    std::uint32_t id = g_iNextThreadId.fetch_add(1, std::memory_order_relaxed);
    return id != 0 ? id : g_iNextThreadId.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace {

// Why a connection ended, as the log says it.
const char* EndReason(std::int32_t iResult, bool bKilled) {
    if (bKilled) return "killed";
    switch (iResult) {
        case STATUS_RECV_HEADER: return "closed by client";
        case STATUS_RECV_BODY: return "closed by client mid-frame";
        case STATUS_BAD_REQUEST: return "bad frame";
        case STATUS_SEND_FAILED: return "reply not taken";
        case STATUS_EXCEPTION: return "out of memory";
        default: return "limit";
    }
}

std::string PeerText(const sockio::Endpoint& peer) {
    char text[64];
    sockio::FormatEndpoint(peer, text);
    return text;
}

std::string ListenErrorText(const std::string& strAddress, int iError) {
    if (iError == EINVAL && !sockio::IsNumericAddress(strAddress.c_str())) return "not an IPv4 or IPv6 address";
    return iError ? qvlog::ErrorText(iError) : std::string("the listener did not start in time");
}

}  // namespace

sockio::Socket CreateListenSocket(std::uint16_t wPort) { return sockio::ListenTcp4(wPort); }

sockio::Socket CreateListenSocket(const std::string& strAddress, std::uint16_t wPort, int* pError) {
    return sockio::ListenTcp(strAddress.c_str(), wPort, pError);
}

// ---------------------------------------------------------------------------------- CThreadBase

CThreadBase::~CThreadBase() {
    // Derived destructors end their threads (Run uses their members); a thread still attached
    // here would go on using freed memory, which is worse than stopping the process.
    if (!Stop()) std::abort();
}

bool CThreadBase::Start(bool bAutoDelete) {
    // The lock is held until Start returns: ThreadProc takes it before it can delete an auto-delete
    // object, so the object outlives this call even when Run is over at once.
    std::lock_guard lock(m_mxThread);
    if (m_bHandle) return false;
    if (m_hThread.joinable()) m_hThread.join();  // an earlier run that ended and was never stopped
    m_bAutoDelete = bAutoDelete;
    m_bHandle = true;
    m_iThreadId = NextThreadId();
    try {
        std::thread t(&CThreadBase::ThreadProc, this);
        if (bAutoDelete)
            t.detach();
        else
            m_hThread = std::move(t);
    } catch (const std::exception&) {
        m_bHandle = false;
        m_iThreadId = 0;
        return false;
    }
    return true;
}

int CThreadBase::ThreadProc(CThreadBase* pThread) {
    try {
        pThread->Run();
    } catch (...) {
        // A body that throws ends its thread like one that returns; nothing may escape a thread.
    }
    bool bDelete;
    {
        std::lock_guard lock(pThread->m_mxThread);
        pThread->m_bHandle = false;
        pThread->m_iThreadId = 0;
        bDelete = pThread->m_bAutoDelete;
        // Under the lock: a stopper that wakes finds the thread ended, and still joins it before
        // freeing the object, so nothing here outlives the object.
        pThread->m_cvEnded.notify_all();
    }
    if (bDelete) delete pThread;
    return 0;
}

bool CThreadBase::Stop() {
    std::unique_lock lock(m_mxThread);
    if (!m_hThread.joinable()) return true;
    if (m_hThread.get_id() == std::this_thread::get_id()) return false;
    const bool bEnded = m_cvEnded.wait_for(lock, kStopWait, [this] { return !m_bHandle; });
    std::thread t = std::move(m_hThread);
    m_iThreadId = 0;
    lock.unlock();
    if (bEnded) {
        t.join();  // Run has returned; this waits only for ThreadProc's last lines
        return true;
    }
    // A thread cannot be ended safely from outside here (cancelling it would unwind code that is
    // not written for it). It is let go and keeps m_bHandle set, so the object is never restarted;
    // the owner must leak the object, which the thread may still use.
    t.detach();
    return false;
}

bool CThreadBase::HasThread() const {
    std::lock_guard lock(m_mxThread);
    return m_bHandle;
}

std::uint32_t CThreadBase::ThreadId() const {
    std::lock_guard lock(m_mxThread);
    return m_iThreadId;
}

// ----------------------------------------------------------------------------- ConnectionRecord

ConnectionRecord::ConnectionRecord(sockio::Socket sockListen)
    : m_sockListen(sockListen), m_pStack(std::make_unique<CSocketStack>()) {}

void CloseConnectionRecord(ConnectionRecord* pRecord) {
    if (!pRecord) return;
    if (pRecord->m_sock != sockio::kNoSocket) {
        if (pRecord->m_pServer) {
            pRecord->m_pServer->EndConnection(*pRecord);
        } else {
            sockio::Close(pRecord->m_sock);  // never registered: nobody else knows the number
            pRecord->m_sock = sockio::kNoSocket;
        }
    }
    delete pRecord;  // frees its CSocketStack
}

// ---------------------------------------------------------------------------- CServerMainThread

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
            const int n = m_pServer->EndConnectionsWhere(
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
    ConnectionRecord* pRecord;
    try {
        pRecord = new ConnectionRecord(sockListen);
    } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(kAcceptRetryPause);
        return;
    }
    pRecord->m_sock = sockio::Accept(sockListen, &pRecord->m_peer);
    if (pRecord->m_sock == sockio::kNoSocket) {
        const int iError = errno;
        delete pRecord;
        if (m_bRunning && (iError == EMFILE || iError == ENFILE)) return ShedOne(sockListen);
        // After Shutdown's wake every accept fails at once and m_bRunning is already clear.
        if (m_bRunning) std::this_thread::sleep_for(kAcceptRetryPause);
        return;
    }
    pRecord->m_addr.wFamily = kFamilyIPv4;
    pRecord->m_iUnauthenticatedSinceNs = SteadyNowNs();

    // At the limit the connection that has waited longest without authenticating makes room;
    // when every one has authenticated, the newcomer is turned away.
    if (m_pServer->ListedCount() >= m_iMaxConnections) {
        bool bRoom = false;
        while (!bRoom) {
            ConnectionRecord* pOldest = nullptr;
            m_pServer->EndConnectionsWhere([&pOldest](ConnectionRecord& rec) {
                if (!rec.m_bAuthenticated.load() &&
                    (!pOldest || rec.m_iUnauthenticatedSinceNs.load() < pOldest->m_iUnauthenticatedSinceNs.load()))
                    pOldest = &rec;
                return false;
            });
            if (!pOldest) break;
            // Ends it only if it is still listed and still without rights.
            const ConnectionRecord* pChosen = pOldest;
            if (m_pServer->EndConnectionsWhere(
                    [pChosen](ConnectionRecord& rec) { return &rec == pChosen && !rec.m_bAuthenticated.load(); }, 1,
                    "limit: the oldest connection without rights made room") == 0)
                continue;
            bRoom = m_pServer->ListedCount() < m_iMaxConnections;
        }
        if (!bRoom) {
            ++m_iRefusedSinceLog;
            const std::int64_t iNow = SteadyNowNs();
            if (m_iLastLimitLogNs == 0 || iNow - m_iLastLimitLogNs >= kLimitLogEveryNs) {
                QV_LOG(qvlog::Level::Warning, "connection limit reached (" << m_iMaxConnections
                                                  << " connections, all authenticated): "
                                                  << m_iRefusedSinceLog << " new connection(s) closed at once");
                m_iLastLimitLogNs = iNow;
                m_iRefusedSinceLog = 0;
            }
            CloseConnectionRecord(pRecord);
            return;
        }
    }
    if (m_bTls) pRecord->m_pTls = m_pServer->Tls();
    pRecord->m_stats.m_iConnectedAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    pRecord->m_addr.wPort = pRecord->m_peer.port;
    if (!pRecord->m_peer.bIPv6) std::memcpy(pRecord->m_addr.aAddr, pRecord->m_peer.addr, 4);

    m_pServer->RegisterConnection(*pRecord);

    CHandlerThread* pHandler = nullptr;
    try {
        pHandler = new CHandlerThread(pRecord, m_pServer);
    } catch (const std::bad_alloc&) {
    }
    m_pServer->HandlerStarting();
    if (pHandler && pHandler->Start(true)) return;  // the record and the handler are its thread's now
    m_pServer->HandlerEnded();
    if (pHandler) {
        pHandler->m_pRecord = nullptr;
        delete pHandler;
    }
    CloseConnectionRecord(pRecord);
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

// ------------------------------------------------------------------------------- CHandlerThread

CHandlerThread::CHandlerThread(ConnectionRecord* pRecord, ServerContext* pServer)
    : m_pRecord(pRecord), m_pServer(pServer) {}

CHandlerThread::~CHandlerThread() { CloseConnectionRecord(m_pRecord); }

void CHandlerThread::Run() {
    if (m_pRecord) {
        ConnectionRecord& rec = *m_pRecord;
        std::unique_ptr<ConnectionContext> pContext;
        const auto tStart = std::chrono::steady_clock::now();
        const std::int32_t iSocket = rec.m_sock;
        std::string strPeer;
        try {
            strPeer = PeerText(rec.m_peer);
            pContext = std::make_unique<ConnectionContext>(m_pServer, &rec.m_bKilled, &rec.m_stats);
            pContext->m_strPeer = strPeer;
            QV_LOG(qvlog::Level::Info, "connection accepted: peer=" << strPeer << " socket=" << iSocket
                                                                    << (rec.m_pTls ? " tls" : ""));
        } catch (...) {
            // No context, no serving: the loop below ends the connection at once.
        }
        std::int32_t iEnd = STATUS_EXCEPTION;
        const char* strEndWhy = nullptr;  // a time-out's reason, in place of the status's
        if (pContext && !StartTlsSession(rec)) {
            pContext.reset();
            strEndWhy = "tls handshake failed";
        }
        if (pContext) {
            pContext->m_pIoDeadline = &rec.m_iIoDeadlineNs;
            pContext->m_pAuthenticated = &rec.m_bAuthenticated;
            pContext->m_pUnauthenticatedSince = &rec.m_iUnauthenticatedSinceNs;
            pContext->m_iPeerAddr = AddressKey(rec.m_peer);
        }
        const EngineLimits& limits = m_pServer->m_limits;
        while (rec.m_sock != sockio::kNoSocket) {
            std::int32_t iResult = STATUS_EXCEPTION;
            if (pContext) {
                // The wait for the next request is bounded while the connection has no rights
                // (AuthTimeout) and while it holds a transaction open (IdleTransactionTimeout).
                int iWaitMs = -1;
                const char* strWhy = nullptr;
                if (!rec.m_bAuthenticated.load(std::memory_order_relaxed)) {
                    if (limits.iAuthTimeoutS) {
                        const std::int64_t iLeft = rec.m_iUnauthenticatedSinceNs.load() +
                                                   std::int64_t{limits.iAuthTimeoutS} * 1'000'000'000 - SteadyNowNs();
                        iWaitMs = iLeft > 0 ? static_cast<int>(std::min<std::int64_t>(iLeft / 1'000'000 + 1, INT32_MAX)) : 0;
                        strWhy = "not authenticated in time (AuthTimeout)";
                    }
                } else if (limits.iIdleTransactionTimeoutS && pContext->InTransaction()) {
                    iWaitMs = static_cast<int>(std::min<std::int64_t>(std::int64_t{limits.iIdleTransactionTimeoutS} * 1000, INT32_MAX));
                    strWhy = "idle transaction (IdleTransactionTimeout)";
                }
                if (iWaitMs >= 0 && sockio::WaitReadable(rec.m_sock, iWaitMs) == 0) {
                    strEndWhy = strWhy;
                    m_pServer->EndConnection(rec);
                    break;
                }
                try {
                    iResult = pContext->ServeRequest(rec.m_sock, *rec.m_pStack);
                } catch (...) {
                    // Out of memory while receiving: the stream can no longer be trusted.
                }
            }
            // A large request or reply leaves nothing large behind on a connection that then
            // goes idle; one that goes straight on keeps its buffers (growing them again costs).
            if (iResult == 0 && pContext &&
                (rec.m_pStack->Capacity() > kKeptBufferBytes || rec.m_pStack->Frame().Capacity() > kKeptBufferBytes ||
                 pContext->HoldsLargeBuffers()) &&
                sockio::WaitReadable(rec.m_sock, kIdleBeforeShrinkMs) == 0) {
                try {
                    rec.m_pStack = std::make_unique<CSocketStack>();
                    pContext->ReleaseBuffers();
                } catch (...) {
                    iResult = STATUS_EXCEPTION;  // not even a small buffer: the connection ends
                }
                TrimHeap();
            }
            if (iResult != 0) {
                iEnd = iResult;
                m_pServer->EndConnection(rec);
                rec.m_pStack->Rewind();
            }
        }
        const bool bKilled = rec.m_bKilled.load();
        if (!strEndWhy) strEndWhy = rec.m_pEndWhy.load(std::memory_order_relaxed);
        const std::uint64_t nRequests = rec.m_stats.Requests();
        CloseConnectionRecord(m_pRecord);  // rec is gone from here on
        m_pRecord = nullptr;
        pContext.reset();  // closes the database
        if (qvlog::Enabled(qvlog::Level::Info)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
            // "12.345s", without printf (see FormatEndpoint).
            const long long iMs = static_cast<long long>(ms.count());
            std::string duration = std::to_string(iMs / 1000) + ".000s";
            for (long long i = 0, r = iMs % 1000; i < 3; ++i, r /= 10)
                duration[duration.size() - 2 - static_cast<std::size_t>(i)] = static_cast<char>('0' + r % 10);
            QV_LOG(qvlog::Level::Info, "connection ended: peer=" << strPeer << " socket=" << iSocket
                                            << " duration=" << duration << " requests=" << nRequests << " reason=\""
                                            << (strEndWhy ? strEndWhy : EndReason(iEnd, bKilled)) << '"');
        }
    }
    FlushHeapCount();
    TrimHeap();  // what the connection's thread freed would otherwise stay with its arena
    // A TLS connection's thread holds random generators of OpenSSL's own; they go now, while the
    // process surely still runs, not at a thread exit that program end may overtake.
    tlsstream::ReleaseThread();
    m_pServer->HandlerEnded();
}

// -------------------------------------------------------------------------------- ServerContext

ServerContext::ServerContext() = default;

ServerContext::~ServerContext() {
    {
        std::lock_guard guard(m_mxListen);
        if (m_bListening) {
            DestroyMainThread();
            m_bListening = false;
        }
    }
    std::unique_lock lock(m_mxSockets);
    for (ConnectionRecord* pRec : m_lstSockets) {
        pRec->m_eLive = ConnectionRecord::ELive::kRemoved;
        sockio::Wake(pRec->m_sock);
        pRec->m_bKilled = true;  // after the wake: a statement it stops has no socket to answer on
    }
    m_lstSockets.clear();
    m_cvSockets.wait_for(lock, kStopWait, [this] { return m_iHandlers == 0; });
}

bool ServerContext::WaitForHandlers() {
    std::unique_lock lock(m_mxSockets);
    return m_cvSockets.wait_for(lock, kStopWait, [this] { return m_iHandlers == 0; });
}

void ServerContext::DestroyMainThread() {
    m_wListeningPort = 0;
    DestroyListener(m_pMainThread);
    DestroyListener(m_pTlsThread);
}

void ServerContext::DestroyListener(std::unique_ptr<CServerMainThread>& pSlot) {
    CServerMainThread* pThread = pSlot.release();
    if (!pThread) return;
    if (pThread->Shutdown()) delete pThread;
    // Otherwise it is leaked on purpose: its thread did not end within 3000 ms and may still use it.
}

bool ServerContext::StartListening() {
    std::lock_guard guard(m_mxListen);
    if (m_bListening) return false;
    m_bListening = true;
    const bool bTls = Tls() && m_wTlsPort.load() != 0;
    const bool bPlain = !(bTls && m_bTlsOnly.load());
    // The TLS port first: once the plain port answers, both are up.
    if ((!bTls || StartListener(m_pTlsThread, m_wTlsPort.load(), true)) &&
        (!bPlain || StartListener(m_pMainThread, m_wPort.load(), false))) {
        m_wListeningPort = m_pMainThread ? m_pMainThread->m_wBoundPort.load() : std::uint16_t{0};
        return true;
    }
    DestroyMainThread();
    m_bListening = false;
    return false;
}

bool ServerContext::StartListener(std::unique_ptr<CServerMainThread>& pSlot, std::uint16_t wPort, bool bTls) {
    try {
        pSlot = std::make_unique<CServerMainThread>(this, wPort, m_strListenAddress, bTls);
    } catch (const std::bad_alloc&) {
        m_strListenFailure = "out of memory";
        return false;
    }
    CServerMainThread& thread = *pSlot;
    thread.m_bFailed = false;
    if (thread.Start(false)) {
        if (thread.m_bRunning) return ListenStarted();
        for (int i = 0; i < kStartPolls; ++i) {
            if (thread.m_bFailed) break;
            std::this_thread::sleep_for(kStartPollPause);
            if (thread.m_bRunning) return ListenStarted();
        }
        if (thread.m_bRunning) return ListenStarted();
    }
    try {
        m_strListenFailure = thread.HasThread() || thread.m_bFailed
                                 ? ListenErrorText(m_strListenAddress, thread.m_iError.load())
                                 : std::string("no thread could be started");
    } catch (...) {
        m_strListenFailure.clear();
    }
    QV_LOG(qvlog::Level::Error, "listening failed: address=" << m_strListenAddress << " port=" << wPort
                                    << (bTls ? " tls" : "") << " reason=" << qvlog::Quoted(m_strListenFailure));
    return false;
}

bool ServerContext::ListenStarted() {
    m_strListenFailure.clear();
    return true;
}

void ServerContext::SetListenAddress(const std::string& strAddress) {
    std::lock_guard guard(m_mxListen);
    if (!m_bListening) m_strListenAddress = strAddress;
}

std::string ServerContext::ListenAddress() const {
    std::lock_guard guard(m_mxListen);
    return m_strListenAddress;
}

std::string ServerContext::ListenFailure() const {
    std::lock_guard guard(m_mxListen);
    return m_strListenFailure;
}

void ServerContext::StopListening() {
    std::lock_guard guard(m_mxListen);
    if (!m_bListening) return;
    DestroyMainThread();
    m_bListening = false;
}

void ServerContext::SetPort(std::uint16_t wPort) {
    std::lock_guard guard(m_mxListen);
    if (!m_bListening) m_wPort = wPort;
}

std::list<std::int32_t> ServerContext::LiveSockets() const {
    std::list<std::int32_t> lst;
    std::lock_guard lock(m_mxSockets);
    for (const ConnectionRecord* pRec : m_lstSockets) lst.push_back(pRec->m_sock);
    return lst;
}

std::vector<ConnectionInfo> ServerContext::Connections() const {
    std::vector<ConnectionInfo> v;
    std::lock_guard lock(m_mxSockets);
    v.reserve(m_lstSockets.size());
    for (const ConnectionRecord* pRec : m_lstSockets) {
        ConnectionInfo info;
        info.m_iSocket = pRec->m_sock;
        std::memcpy(info.m_aPeerAddr, pRec->m_addr.aAddr, sizeof info.m_aPeerAddr);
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

void ServerContext::KillConnections() {
    std::list<ConnectionRecord*> lstKilled;
    {
        std::lock_guard lock(m_mxSockets);
        lstKilled.splice(lstKilled.end(), m_lstSockets);  // the list is empty at once
        if (!lstKilled.empty()) QV_LOG(qvlog::Level::Info, "connections killed: count=" << lstKilled.size());
        for (auto it = lstKilled.begin(); it != lstKilled.end();) {
            ConnectionRecord* pRec = *it;
            pRec->m_eLive = ConnectionRecord::ELive::kUnlisting;
            // Woken under the lock: the handler cannot release the number before it has taken it.
            sockio::Wake(pRec->m_sock);
            pRec->m_bKilled = true;  // after the wake: a statement it stops has no socket to answer on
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

bool ServerContext::KillConnection(std::int32_t iSocket) {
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
        pRec->m_eLive = ConnectionRecord::ELive::kUnlisting;
        sockio::Wake(iSocket);
        pRec->m_bKilled = true;  // after the wake: a statement it stops has no socket to answer on
        bReport = pRec->m_bAddReported;
    }
    if (bReport) FinishKill(pRec, iSocket);
    return true;
}

template <class Pred>
int ServerContext::EndConnectionsWhere(Pred&& pred, int iAtMost, const char* strWhy) {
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
            pRec->m_eLive = ConnectionRecord::ELive::kUnlisting;
            pRec->m_pEndWhy.store(strWhy, std::memory_order_relaxed);
            sockio::Wake(pRec->m_sock);
            pRec->m_bKilled = true;  // after the wake: a statement it stops has no socket to answer on
            ++n;
            // The listener reports one whose addition is not yet reported (see KillConnection).
            if (pRec->m_bAddReported) aReports.emplace_back(pRec, pRec->m_sock);
        }
    }
    for (auto& [pRec, iSocket] : aReports) FinishKill(pRec, iSocket);
    return n;
}

std::size_t ServerContext::ListedCount() const {
    std::lock_guard lock(m_mxSockets);
    return m_lstSockets.size();
}

void ServerContext::FinishKill(ConnectionRecord* pRec, std::int32_t iSocket) {
    ReportRemoved(iSocket);
    std::lock_guard lock(m_mxSockets);
    pRec->m_eLive = ConnectionRecord::ELive::kRemoved;
    m_cvSockets.notify_all();
}

void ServerContext::ReportRemoved(std::int32_t iSocket) {
    if (m_pConns) m_pConns->OnConnectionRemoved(iSocket);
}

void ServerContext::RegisterConnection(ConnectionRecord& rec) {
    {
        std::lock_guard lock(m_mxSockets);
        rec.m_pServer = this;
        rec.m_itListed = m_lstSockets.insert(m_lstSockets.end(), &rec);
        rec.m_eLive = ConnectionRecord::ELive::kListed;
    }
    if (m_pConns) {
        if (rec.m_pTls)
            m_pConns->OnTlsConnectionAdded(rec.m_sock);
        else
            m_pConns->OnConnectionAdded(rec.m_sock);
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

void ServerContext::EndConnection(ConnectionRecord& rec) {
    bool bReport = false;
    {
        std::unique_lock lock(m_mxSockets);
        if (rec.m_eLive == ConnectionRecord::ELive::kListed) {
            m_lstSockets.erase(rec.m_itListed);
            rec.m_eLive = ConnectionRecord::ELive::kUnlisting;
            bReport = true;
        } else {
            m_cvSockets.wait(lock, [&rec] { return rec.m_eLive != ConnectionRecord::ELive::kUnlisting; });
        }
    }
    if (bReport) {
        ReportRemoved(rec.m_sock);
        std::lock_guard lock(m_mxSockets);
        rec.m_eLive = ConnectionRecord::ELive::kRemoved;
    }
    sockio::Close(rec.m_sock);
    rec.m_sock = sockio::kNoSocket;
}

void ServerContext::HandlerStarting() {
    std::lock_guard lock(m_mxSockets);
    ++m_iHandlers;
}

void ServerContext::HandlerEnded() {
    std::lock_guard lock(m_mxSockets);
    --m_iHandlers;
    m_cvSockets.notify_all();
}
