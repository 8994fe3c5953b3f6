// The server's shared record, the two interfaces between the engine and the rest of the server,
// and one connection's execution context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_root.h"
#include "auth_throttle.h"
#include "engine_limits.h"
#include "file_gate.h"
#include "socketstream.h"
#include "sql_guard.h"

struct sqlite3;
class CStatementCache;
namespace tlsstream { class ServerTls; }

// Rights bits, kept per user in Settings.ini and per connection in ConnectionContext.
inline constexpr std::int32_t RIGHT_READ = 1;
inline constexpr std::int32_t RIGHT_WRITE = 2;
inline constexpr std::int32_t RIGHT_CREATE = 4;

// The SQLite open flags (read-only 1, read-write 2, create 4) that rights R allow for requested
// flags F: other bits cleared; without write no read-write (read-only instead when R has read);
// without create no create.
std::int32_t RightsToOpenFlags(std::int32_t iRights, std::int32_t iRequested);

// Checks an user name and password digest. One instance serves every handler thread at once,
// so Authenticate must be safe to call concurrently (also while the operator edits users).
class CAuthInterface {
public:
    virtual ~CAuthInterface() = default;
    // Both texts as they arrived (UTF-8; either may be null, and null never matches).
    // The matching user's rights bits, or 0 when refused.
    virtual std::int32_t Authenticate(const char* strUser, const char* strDigest) = 0;
};

// Told of live connections: by the listener (added), by handlers and kill operations (removed).
// Called outside every lock of the engine, from any of those threads.
class CConnsInterface {
public:
    virtual ~CConnsInterface() = default;
    virtual void OnConnectionAdded(std::int32_t iSocket) = 0;
    virtual void OnConnectionRemoved(std::int32_t iSocket) = 0;
    // Instead of OnConnectionAdded for a connection from the TLS port; an observer that does not
    // tell them apart sees an addition like any other.
    virtual void OnTlsConnectionAdded(std::int32_t iSocket) { OnConnectionAdded(iSocket); }
};

class CServerMainThread;
struct ConnectionRecord;

// What the operator's lists show of one connection, kept by the connection itself.
//
// The request path pays one relaxed atomic increment per request and nothing else: the texts
// change only on the requests that authenticate, open or close, which already take locks of
// their own (the user store's, SQLite's), and they are guarded by a lock of this connection
// alone, so no two connections ever wait for each other here. Readers (the listing of
// connections) take it while holding ServerContext::m_mxSockets; its handler takes it alone.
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

// A copy of one live connection's facts, as ServerContext::Connections gives them.
struct ConnectionInfo {
    std::int32_t m_iSocket = -1;
    std::uint8_t m_aPeerAddr[4] = {};  // network byte order; 0.0.0.0 for an IPv6 peer
    std::string m_strPeerHost;         // the peer's address as text, IPv4 or IPv6
    std::uint16_t m_wPeerPort = 0;
    std::int64_t m_iConnectedAt = 0;   // seconds since the epoch
    std::string m_strUser;             // empty until it authenticated
    std::string m_strDatabase;         // empty when no database is open
    std::uint64_t m_iRequests = 0;     // requests carried out (counted as their reply goes out)
    bool m_bTls = false;               // came in on the TLS port
};

// The server's one shared record (the program has exactly one, of static storage duration).
//
// Locks: m_mxListen serialises StartListening, StopListening, SetPort and the destructor (it is
// held across the listener's start-up polls and its bounded stop). m_mxSockets guards the list of
// live connections, the registration state of every ConnectionRecord and the count of handler
// threads; it is held only for those short operations (a wait on m_cvSockets releases it), never
// together with another lock. The observer is always called with no lock of the engine held.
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
    AuthThrottle m_throttle;  // failed logins by source address
    CAuthInterface* m_pAuth = nullptr;    // not owned; set before listening starts
    CConnsInterface* m_pConns = nullptr;  // not owned; may be null (nothing reported)
    std::atomic<std::uint16_t> m_wPort{1278};
    std::atomic<bool> m_bListening{false};
    // The port the plain listener listens on while listening (m_wPort, or the port the system
    // chose for 0); 0 while not listening or when only the TLS port is served. Any thread.
    std::uint16_t ListeningPort() const { return m_wListeningPort.load(); }
    std::unique_ptr<CServerMainThread> m_pMainThread;  // guarded by m_mxListen
    std::unique_ptr<CServerMainThread> m_pTlsThread;   // the TLS port's listener; guarded by m_mxListen

private:
    friend class CServerMainThread;
    friend class CHandlerThread;
    friend void CloseConnectionRecord(ConnectionRecord* pRecord);

    // Listener: lists the record, reports it added, and delivers a removal report that a kill
    // left to it meanwhile.
    void RegisterConnection(ConnectionRecord& rec);
    // Handler (or listener, for a handler that could not start): takes the record off the list
    // and reports it removed unless a kill has done so (waiting for a kill's report in flight),
    // then closes its socket and sets it to none. The number is released last.
    void EndConnection(ConnectionRecord& rec);
    // Ends every listed connection for which pred holds (as KillConnection does); the count.
    // strWhy (a text that lives for ever) is what the log gives as the reason it ended.
    template <class Pred>
    int EndConnectionsWhere(Pred&& pred, int iAtMost = -1, const char* strWhy = "killed");
    // The number of listed connections.
    std::size_t ListedCount() const;
    // The second half of a kill: reports the socket removed, then lets its handler release it.
    void FinishKill(ConnectionRecord* pRec, std::int32_t iSocket);
    void ReportRemoved(std::int32_t iSocket);
    void HandlerStarting();
    void HandlerEnded();  // a handler's last touch of this record
    // Under m_mxListen: shuts the listener down, deleting it, or leaking it when its thread could
    // not be ended in time.
    void DestroyMainThread();
    bool ListenStarted();  // under m_mxListen: forgets the last failure; true
    // Under m_mxListen: makes and starts one listener; true once it listens.
    bool StartListener(std::unique_ptr<CServerMainThread>& pSlot, std::uint16_t wPort, bool bTls);
    static void DestroyListener(std::unique_ptr<CServerMainThread>& pSlot);

    mutable std::mutex m_mxListen;
    std::atomic<std::uint16_t> m_wListeningPort{0};  // written under m_mxListen
    std::string m_strListenAddress = "0.0.0.0";  // guarded by m_mxListen
    std::string m_strListenFailure;              // guarded by m_mxListen
    mutable std::mutex m_mxSockets;
    std::condition_variable m_cvSockets;  // a kill's report delivered; a handler thread ended
    // The live connections in registration order; each record's m_sock is its socket.
    std::list<ConnectionRecord*> m_lstSockets;  // guarded by m_mxSockets
    std::int32_t m_iHandlers = 0;               // handler threads started and not finished; guarded by m_mxSockets
    mutable std::mutex m_mxTls;                    // guards m_pTls alone
    std::shared_ptr<const tlsstream::ServerTls> m_pTls;
};

// One connection's rights and open database; lives on, and is used by, its handler thread only.
class ConnectionContext {
public:
    // pStop, when given, ends the statement a request is running as soon as it turns true (a kill
    // of the connection); it must outlive the context.
    // pStats, when given, is told who authenticated and which database is open; it must outlive
    // the context too.
    explicit ConnectionContext(ServerContext* pServer, const std::atomic<bool>* pStop = nullptr,
                               ConnectionStats* pStats = nullptr);
    ~ConnectionContext();  // closes the database, if one is open
    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;

    // Serves exactly one request on sock, using stack for both the request and the reply.
    // 0: a request was received, carried out and its whole reply sent.
    // Non-zero means the connection must end; no reply was sent (or it was not sent whole):
    //   STATUS_RECV_HEADER / STATUS_RECV_BODY  the frame did not arrive whole;
    //   STATUS_BAD_REQUEST  length word out of range, empty body, or a code above 9;
    //   STATUS_SEND_FAILED  the reply was not taken whole (the request was carried out).
    // What is checked first: the frame, then the code, then authorisation, then (after reading
    // any SQL argument) the database. Any failure while serving becomes STATUS_EXCEPTION alone.
    std::int32_t ServeRequest(sockio::Socket sock, CSocketStack& stack);

    // An open transaction (its locks are held until it ends).
    bool InTransaction() const;
    // Whether a buffer of its own grew past a modest size for a request (a large get-table),
    // and giving such buffers back (for a connection gone idle).
    bool HoldsLargeBuffers() const;
    void ReleaseBuffers();

    // Set by the listener's handler: the time a request being received or a reply being sent
    // must be through by is kept here (steady clock, ns; 0 while neither), for the listener to
    // end a peer that stalls mid-frame. Null: not kept.
    std::atomic<std::int64_t>* m_pIoDeadline = nullptr;
    // Set by the listener's handler: whether the connection holds rights, and since when
    // (steady clock, ns) it has been without them, kept up to date by each AUTH before its reply.
    std::atomic<bool>* m_pAuthenticated = nullptr;
    std::atomic<std::int64_t>* m_pUnauthenticatedSince = nullptr;
    std::uint64_t m_iPeerAddr = 0;  // the peer's address as the login throttle counts it; 0: unknown (no throttling)

    std::int32_t m_iRights = 0;
    ServerContext* m_pServer;
    std::string m_strPeer = "?";  // the peer's address and port, for the log
    sqlite3* m_pDb = nullptr;

private:
    const EngineLimits& Limits() const;
    void Serve(std::uint8_t code, CSocketStack& stack);
    void Open(const char* strPath, std::int32_t iFlags, CSocketStack& stack);
    void GetTable(const char* strSql, CSocketStack& stack);
    void ThrottleLogin();

    ConnectionStats* m_pStats;
    FilePolicy m_policy;      // the file gate's view of this connection
    StatementWatch m_watch;   // what stops this connection's statements
    std::unique_ptr<CStatementCache> m_pStatements;  // prepared one-statement texts of m_pDb
    std::string m_strSql;                            // a get-table's text while its reply is built
    bool m_bEmptyResultCallbacks = false;            // m_pDb may call back for empty results
};

// Sets SQLite up for the server once per process, before its first use: URIs off, so a client's
// path is always a plain file name; the heap ceiling (DefaultHeapCeiling until the operator's
// setting replaces it); the file gate; and a check that the library is thread-safe. False when
// any of that failed (the server cannot run then).
bool InitDatabaseLibrary();
