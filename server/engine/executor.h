// One connection's execution context: what the server does with each request a client sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine_limits.h"
#include "file_gate.h"
#include "socketstream.h"
#include "sql_guard.h"
#include "sqlite_handle.h"

// A connection's buffers that grew past this for one request are given back once it goes idle.
inline constexpr std::int32_t kKeptBufferBytes = 64 * 1024;

class CStatementCache;
class ConnectionStats;
class ServerContext;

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
    SqliteHandle m_pDb;           // the open database, if any

private:
    const EngineLimits& Limits() const;
    // m_policy brought up to date with the connection's rights, for a CFilePolicyScope.
    const FilePolicy* CurrentPolicy();
    void Serve(std::uint8_t code, CSocketStack& stack);
    void Open(const char* strPath, std::int32_t iFlags, CSocketStack& stack);
    void GetTable(const char* strSql, CSocketStack& stack);
    void ThrottleLogin();

    ConnectionStats* m_pStats;
    FilePolicy m_policy;                             // the file gate's view of this connection
    StatementWatch m_watch;                          // what stops this connection's statements
    std::unique_ptr<CStatementCache> m_pStatements;  // prepared one-statement texts of m_pDb
    std::string m_strSql;                            // a get-table's text while its reply is built
    bool m_bEmptyResultCallbacks = false;            // m_pDb may call back for empty results
};

// Sets SQLite up for the server once per process, before its first use: URIs off, so a client's
// path is always a plain file name; the heap ceiling (DefaultHeapCeiling until the operator's
// setting replaces it); the file gate; and a check that the library is thread-safe. False when
// any of that failed (the server cannot run then).
bool InitDatabaseLibrary();
