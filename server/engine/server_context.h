// The server's one shared record: its listeners, its settings for the engine, and its live
// connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth_throttle.h"
#include "connection_registry.h"
#include "data_root.h"
#include "engine_contract.h"
#include "engine_limits.h"

namespace tlsstream {
class ServerTls;
}
class CServerMainThread;

// The server's one shared record (the program has exactly one, of static storage duration).
//
// Locks: m_mxListen serialises StartListening, StopListening, SetPort and the destructor (it is
// held across the listener's start-up polls and its bounded stop). The live connections are its
// registry's (connection_registry.h), under the registry's own lock, never taken together with
// m_mxListen. The observer is always called with no lock of the engine held.
class ServerContext {
public:
    ServerContext();
    // Stops listening if still listening (as StopListening does). Then, so that no handler thread
    // is left using a destroyed record, wakes any connection still live (without reporting it: at
    // program end the observer may already be gone) and waits up to 3000 ms for every handler
    // thread to finish.
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // Operations of the window thread (listener and connection threads).
    // Starts a listener on m_wPort and, when a TLS certificate is set and m_wTlsPort is not 0, one
    // on m_wTlsPort (m_bTlsOnly: that one alone); true once all of them listen. False while
    // already listening, or when a socket could not be made or a listener did not report within
    // ten polls of 100 ms (none is left listening then).
    bool StartListening();
    // Ends the listener (no new clients); live connections go on. Nothing when not listening.
    void StopListening();
    // Ends every live connection: each is taken off the list at once, woken, and reported removed
    // once, in registration order. Its handler thread then ends and closes the socket.
    void KillConnections();
    // Waits up to 3000 ms for every handler thread to finish (after KillConnections, so that none
    // still runs when the program's exit-time clean-up of its libraries begins). True when all did.
    bool WaitForHandlers();
    // Ends one live connection, as the operator's "Kill Connection" does; a socket that is not
    // (or no longer) live is left alone. True when it was live.
    bool KillConnection(std::int32_t iSocket);
    // Takes the port for the next StartListening; ignored (not remembered) while listening.
    void SetPort(std::uint16_t wPort);
    // Takes the numeric address (IPv4 or IPv6 literal) for the next StartListening, as SetPort.
    void SetListenAddress(const std::string& strAddress);
    std::string ListenAddress() const;
    // Why the last StartListening failed, in the system's words ("Address already in use"); empty
    // once one has succeeded.
    std::string ListenFailure() const;

    // The certificate and key that new TLS connections are served with (null: no TLS port). May
    // be replaced at any time (a renewed certificate); connections already up keep the one they
    // started with.
    void SetTls(std::shared_ptr<const tlsstream::ServerTls> pTls);
    std::shared_ptr<const tlsstream::ServerTls> Tls() const;
    // The port the TLS listener uses; like m_wPort, taken at StartListening.
    std::atomic<std::uint16_t> m_wTlsPort{0};
    // No plain listener: only the TLS port is served (when it is set up).
    std::atomic<bool> m_bTlsOnly{false};

    // A copy of the live sockets in registration order.
    std::list<std::int32_t> LiveSockets() const;
    // The live connections' facts in registration order (any thread).
    std::vector<ConnectionInfo> Connections() const;

    // Set before listening starts (the handler threads read it without a lock).
    EngineLimits m_limits;
    // Where clients' database files must lie (DataRoot); set before listening starts.
    dataroot::Confinement m_dataRoot;
    AuthThrottle m_throttle;              // failed logins by source address
    CAuthInterface* m_pAuth = nullptr;    // not owned; set before listening starts
    CConnsInterface* m_pConns = nullptr;  // not owned; may be null (nothing reported)
    std::atomic<std::uint16_t> m_wPort{1278};
    std::atomic<bool> m_bListening{false};
    // The port the plain listener listens on while listening (m_wPort, or the port the system
    // chose for 0); 0 while not listening or when only the TLS port is served. Any thread.
    std::uint16_t ListeningPort() const { return m_wListeningPort.load(); }
    std::unique_ptr<CServerMainThread> m_pMainThread;  // guarded by m_mxListen
    std::unique_ptr<CServerMainThread> m_pTlsThread;   // the TLS port's listener; guarded by m_mxListen

    // The live connections, for the listener and the handler threads (others use the operations
    // above, which forward to it).
    ConnectionRegistry& Registry() { return m_registry; }

private:
    // Under m_mxListen: shuts the listener down, deleting it, or leaking it when its thread could
    // not be ended in time.
    void DestroyMainThread();
    // Under m_mxListen: makes and starts one listener; true once it listens.
    bool StartListener(std::unique_ptr<CServerMainThread>& pSlot, std::uint16_t wPort, bool bTls);
    static void DestroyListener(std::unique_ptr<CServerMainThread>& pSlot);

    mutable std::mutex m_mxListen;
    std::atomic<std::uint16_t> m_wListeningPort{0};  // written under m_mxListen
    std::string m_strListenAddress = "0.0.0.0";      // guarded by m_mxListen
    std::string m_strListenFailure;                  // guarded by m_mxListen
    ConnectionRegistry m_registry{m_pConns};         // after m_pConns, which it reads at each report
    mutable std::mutex m_mxTls;                      // guards m_pTls alone
    std::shared_ptr<const tlsstream::ServerTls> m_pTls;
};
