// The listener: the thread that makes a listening socket, accepts connections on it and starts a
// handler thread for each.
//
// Lock order (never taken the other way round): ServerContext::m_mxListen, then
// CServerMainThread::m_mxListen, then CThreadBase::m_mxThread. The registry's lock
// (ConnectionRegistry::m_mxSockets) is taken on its own, never together with another lock of the
// engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sockio.h"
#include "thread_base.h"

class ServerContext;

// The listener: makes the listening socket, then accepts connections and starts a handler thread
// for each. Never auto-delete; owned by the ServerContext while listening.
class CServerMainThread : public CThreadBase {
public:
    // bTls: a TLS port; every connection accepted there is served inside TLS.
    CServerMainThread(ServerContext* pServer, std::uint16_t wPort, std::string strAddress = "0.0.0.0", bool bTls = false);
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
    const std::string m_strAddress;              // the numeric address to listen on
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

    mutable std::mutex m_mxListen;  // guards the two fields below
    sockio::Socket m_sockListen = sockio::kNoSocket;
    bool m_bStopping = false;  // Shutdown has begun: a socket made after it is not used
};

// A listening IPv4 TCP socket on INADDR_ANY:wPort (SO_REUSEADDR, backlog SOMAXCONN), or -1.
sockio::Socket CreateListenSocket(std::uint16_t wPort);
// The same on a numeric IPv4 or IPv6 address ("::" takes both families where allowed); on
// failure -1 and the system's error number in *pError.
sockio::Socket CreateListenSocket(const std::string& strAddress, std::uint16_t wPort, int* pError);
