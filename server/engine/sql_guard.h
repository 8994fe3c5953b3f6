// How a connection's SQLite handle is set up so that SQL from a peer reaches its own database
// and what its user's rights allow, and nothing process-wide; and what stops a running statement.
#pragma once

#include <atomic>
#include <cstdint>

#include "sockio.h"

struct sqlite3;

// Sets up a freshly opened handle: defensive mode on, schema not trusted, the two-argument
// fts3_tokenizer and extension loading off, the input limits of kConnectionLimits (lowered to
// them, never raised), worker threads none, and the authorizer (AuthorizeAction). False when any step was refused; the
// handle must not be used then.
bool HardenConnection(sqlite3* db);

// One limit SQLite enforces per handle and the value every connection gets.
struct ConnectionLimit {
    int iId;  // SQLITE_LIMIT_...
    int iValue;
};
extern const ConnectionLimit kConnectionLimits[];
extern const int kConnectionLimitCount;

// The authorizer: refuses what changes process-wide state or the handle's own safety set-up,
// allows the rest. Exposed for tests.
int AuthorizeAction(void* pArg, int iAction, const char* str1, const char* str2, const char* str3, const char* str4);

// What a running statement (and a wait for a lock) looks at to know it must stop: the kill flag
// of its connection, the peer having gone, a query time limit. One per connection, used by its
// handler thread only (the kill flag is set by others).
struct StatementWatch {
    const std::atomic<bool>* pStop = nullptr;  // the connection's kill flag, if any
    sockio::Socket sock = sockio::kNoSocket;   // the peer, looked at every so often
    std::int64_t iDeadlineNs = 0;              // steady-clock time the statement must end by; 0 none
    std::int64_t iNextLookNs = 0;              // when to look at the socket next
    std::uint32_t iBusyTimeoutMs = 0;          // how long a statement waits for another's lock
    std::int64_t iBusySinceNs = 0;
    bool bTimedOut = false;  // set when the deadline stopped the statement
    bool bPeerGone = false;  // set when the peer was found gone

    // Starts the watch for one request: iQueryTimeoutS seconds from now (0: none).
    void Begin(sockio::Socket s, std::uint32_t iQueryTimeoutS);
    // True when the statement must stop now (looks at the clock and, now and then, the socket).
    bool MustStop();
};

// Installs the progress handler and busy handler that stop a statement when its watch says so.
void WatchStatements(sqlite3* db, StatementWatch* pWatch);

// The steady clock in nanoseconds.
std::int64_t SteadyNowNs();
