// A connection's thread: its TLS handshake, its request loop with the waits that time out, the
// buffers it gives back once idle, and its end.
#include "handler_thread.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "connection_registry.h"
#include "executor.h"
#include "heap_ceiling.h"
#include "protocol.h"
#include "qvlog.h"
#include "server_context.h"
#include "sql_guard.h"
#include "tls_session.h"
#include "tls_stream.h"

namespace {

// A connection's buffers that grew past kKeptBufferBytes for one request are given back once it
// is idle for this long.
constexpr int kIdleBeforeShrinkMs = 1000;
constexpr std::int64_t kTrimEveryNs = 1'000'000'000;
std::atomic<std::int64_t> g_iLastTrimNs{0};
std::atomic<bool> g_bTrimPutOff{false};  // a trim was asked for inside the second after the last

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

}  // namespace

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

CHandlerThread::CHandlerThread(ConnectionRecordPtr pRecord, ServerContext* pServer)
    : m_pRecord(std::move(pRecord)), m_pServer(pServer) {}

CHandlerThread::~CHandlerThread() = default;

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
            QV_LOG(qvlog::Level::Info,
                   "connection accepted: peer=" << strPeer << " socket=" << iSocket << (rec.m_pTls ? " tls" : ""));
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
        ConnectionRegistry& registry = m_pServer->Registry();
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
                    iWaitMs = static_cast<int>(
                        std::min<std::int64_t>(std::int64_t{limits.iIdleTransactionTimeoutS} * 1000, INT32_MAX));
                    strWhy = "idle transaction (IdleTransactionTimeout)";
                }
                if (iWaitMs >= 0 && sockio::WaitReadable(rec.m_sock, iWaitMs) == 0) {
                    strEndWhy = strWhy;
                    registry.EndConnection(rec);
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
                registry.EndConnection(rec);
                rec.m_pStack->Rewind();
            }
        }
        const bool bKilled = rec.m_bKilled.load();
        if (!strEndWhy) strEndWhy = rec.m_pEndWhy.load(std::memory_order_relaxed);
        const std::uint64_t nRequests = rec.m_stats.Requests();
        m_pRecord.reset();  // ends the record: rec is gone from here on
        pContext.reset();   // closes the database
        if (qvlog::Enabled(qvlog::Level::Info)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart);
            // "12.345s", without printf (see FormatEndpoint).
            const long long iMs = static_cast<long long>(ms.count());
            std::string duration = std::to_string(iMs / 1000) + ".000s";
            for (long long i = 0, r = iMs % 1000; i < 3; ++i, r /= 10)
                duration[duration.size() - 2 - static_cast<std::size_t>(i)] = static_cast<char>('0' + r % 10);
            QV_LOG(qvlog::Level::Info,
                   "connection ended: peer=" << strPeer << " socket=" << iSocket << " duration=" << duration
                                             << " requests=" << nRequests << " reason=\""
                                             << (strEndWhy ? strEndWhy : EndReason(iEnd, bKilled)) << '"');
        }
    }
    FlushHeapCount();
    TrimHeap();  // what the connection's thread freed would otherwise stay with its arena
    // A TLS connection's thread holds random generators of OpenSSL's own; they go now, while the
    // process surely still runs, not at a thread exit that program end may overtake.
    tlsstream::ReleaseThread();
    m_pServer->Registry().HandlerEnded();
}
