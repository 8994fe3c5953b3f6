// The thread wrapper, the listener thread, the per-connection handler thread and the record of
// one accepted connection.
//
// Who may free what:
//  - A CThreadBase must not be destroyed while its thread still runs. Its owner calls Stop first;
//    when Stop reports that the thread could not be ended in time, the thread has been abandoned
//    (detached; it cannot be killed safely on this platform) and the owner must leak the object,
//    since that thread may still use it. ServerContext does exactly this for its listener.
//  - An auto-delete thread object belongs to its own thread from the moment Start succeeds: the
//    thread deletes it when Run returns, possibly before Start has returned. Nobody else may touch
//    it then (Stop included).
//
// Lock order (never taken the other way round): ServerContext::m_mxListen, then
// CServerMainThread::m_mxListen, then CThreadBase::m_mxThread. ServerContext::m_mxSockets is taken
// on its own, never together with another lock of the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server_context.h"
#include "socketstream.h"
#include "sockio.h"
#include "tls_stream.h"

class CThreadBase {
public:
    virtual ~CThreadBase();  // Stop (see the header comment: the thread must have ended by now)
    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;

    // The thread body. Should not throw; anything it throws is dropped when it ends.
    virtual void Run() = 0;

    // Starts a thread running Run. False when a thread is already attached (running, or abandoned
    // by Stop) or none could be created. With bAutoDelete the thread deletes this object when Run
    // returns, and the caller must not touch the object once Start has returned true.
    bool Start(bool bAutoDelete);

    // Waits up to 3000 ms for the thread to end and releases it. True when there was no thread to
    // wait for (never started, auto-delete, already stopped) or it ended in time; false when it
    // did not, in which case it is abandoned and the object must never be freed. Call only for an
    // object that is not auto-delete, and never from its own thread.
    bool Stop();

    // True from Start until the thread's Run has returned (or for good, once abandoned).
    bool HasThread() const;
    // A process-wide identifier of the running thread (never 0), 0 when none.
    std::uint32_t ThreadId() const;

protected:
    CThreadBase() = default;

private:
    static int ThreadProc(CThreadBase* pThread);

    mutable std::mutex m_mxThread;
    std::condition_variable m_cvEnded;  // signalled when Run has returned
    // All of these are guarded by m_mxThread.
    std::thread m_hThread;          // joinable only for a not auto-delete thread not yet released
    bool m_bHandle = false;         // a thread is attached: started and its Run not yet returned
    std::uint32_t m_iThreadId = 0;
    bool m_bAutoDelete = false;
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
// the registration state below, which kill operations change under ServerContext::m_mxSockets.
struct ConnectionRecord {
    explicit ConnectionRecord(sockio::Socket sockListen);
    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;

    sockio::Socket m_sockListen;                // the listening socket it was accepted from
    sockio::Socket m_sock = sockio::kNoSocket;  // the connection; kNoSocket before accept and once ended
    std::int32_t m_iAddrLen = 16;
    PeerAddress4 m_addr;                        // an IPv6 peer leaves the address 0.0.0.0
    sockio::Endpoint m_peer;                    // the peer in either family, for the log
    std::unique_ptr<CSocketStack> m_pStack;     // every request and reply of the connection
    // Set by a TLS listener: the certificate its handshake is to use. Its handler lays TLS over
    // the socket before the first request; null for a plain connection. Never changed after.
    std::shared_ptr<const tlsstream::ServerTls> m_pTls;
    ServerContext* m_pServer = nullptr;         // set when the socket is registered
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

    // --- registration state, guarded by ServerContext::m_mxSockets ---
    // kListed: in m_lstSockets. kUnlisting: a kill took it out of the list and its removal report
    // is still being delivered; the socket number must not be released until it has been, or a
    // new connection given the same number could be reported added before this one is reported
    // removed. kRemoved: out of the list and reported (or silently dropped at program end).
    enum class ELive : std::uint8_t { kUnregistered, kListed, kUnlisting, kRemoved };
    ELive m_eLive = ELive::kUnregistered;
    // The listener's OnConnectionAdded for it has returned. A kill that comes earlier leaves the
    // removal report to the listener, so that no observer hears of a removal before the addition.
    bool m_bAddReported = false;
    std::list<ConnectionRecord*>::iterator m_itListed;  // its entry while kListed
};

// The listener: makes the listening socket, then accepts connections and starts a handler thread
// for each. Never auto-delete; owned by the ServerContext while listening.
class CServerMainThread : public CThreadBase {
public:
    // bTls: a TLS port; every connection accepted there is served inside TLS.
    CServerMainThread(ServerContext* pServer, std::uint16_t wPort, std::string strAddress = "0.0.0.0",
                      bool bTls = false);
    // Shuts the listener down if that has not been done (see Shutdown). Only an owner that has
    // seen Shutdown return true may delete the object; deleting one whose thread still runs
    // aborts the process rather than free memory that thread is using.
    ~CServerMainThread() override;

    void Run() override;  // the accept loop

    // Ends the accept loop: clears m_bRunning, wakes the blocked accept (without releasing the
    // listening socket's number, which the listener thread closes after its loop) and Stops the
    // thread. True when the thread has ended; false when it was abandoned after 3000 ms (the
    // object must then be leaked). Safe to call more than once.
    bool Shutdown();

    // The listening socket, kNoSocket when none.
    sockio::Socket ListenSocket() const;

    const std::uint16_t m_wPort;
    std::atomic<std::uint16_t> m_wBoundPort{0};  // the port the socket got (m_wPort, or the system's choice for 0)
    const std::string m_strAddress;       // the numeric address to listen on
    const bool m_bTls;
    std::atomic<bool> m_bRunning{false};  // the socket is ready and the loop is to go on
    std::atomic<bool> m_bFailed{false};   // making the listening socket failed; the thread ended
    std::atomic<int> m_iError{0};         // the system's error number when it failed
    ServerContext* const m_pServer;

private:
    void AcceptOne(sockio::Socket sockListen);
    // Out of descriptors: accepts the waiting connection on the spare one and closes it at once.
    void ShedOne(sockio::Socket sockListen);

    std::uint32_t m_iMaxConnections = 0;  // the limit in force, fixed when the loop starts
    int m_iSpare = -1;                    // a descriptor held back for ShedOne
    std::int64_t m_iNextSweepNs = 0;      // when to look for requests past their time next
    std::int64_t m_iLastLimitLogNs = 0;   // "connection limit reached" at most once a minute
    std::uint64_t m_iRefusedSinceLog = 0;

    mutable std::mutex m_mxListen;                  // guards the two fields below
    sockio::Socket m_sockListen = sockio::kNoSocket;
    bool m_bStopping = false;  // Shutdown has begun: a socket made after it is not used
};

// Serves one connection: ServeRequest until the connection ends, then ends the record. Always
// auto-delete.
class CHandlerThread : public CThreadBase {
public:
    CHandlerThread(ConnectionRecord* pRecord, ServerContext* pServer);
    ~CHandlerThread() override;  // frees a record it still holds (a handler that never started)

    void Run() override;  // the request loop

    ConnectionRecord* m_pRecord;    // owned
    ServerContext* const m_pServer;  // not owned
};

// A listening IPv4 TCP socket on INADDR_ANY:wPort (SO_REUSEADDR, backlog SOMAXCONN), or -1.
sockio::Socket CreateListenSocket(std::uint16_t wPort);
// The same on a numeric IPv4 or IPv6 address ("::" takes both families where allowed); on
// failure -1 and the system's error number in *pError.
sockio::Socket CreateListenSocket(const std::string& strAddress, std::uint16_t wPort, int* pError);

// The handler's first step on a connection from a TLS port (tls_session.cpp): the handshake,
// bounded in time and ended at once by a kill's wake. True when the socket now carries TLS, or the
// connection is plain; false when it failed (logged), and the connection is to end unserved.
bool StartTlsSession(ConnectionRecord& rec);

// Ends a record: if it still has a socket, unregisters and reports it (unless a kill has done so)
// and closes it; then frees its CSocketStack and the record. Null does nothing.
void CloseConnectionRecord(ConnectionRecord* pRecord);
