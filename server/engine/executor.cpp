// The executor: what the server does with each request a client sends.
#include "executor.h"

#include <sqlite3.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>
#include <chrono>
#include <thread>
#include <algorithm>

#include "file_gate.h"
#include "heap_ceiling.h"
#include "protocol.h"
#include "qvlog.h"
#include "server_context.h"
#include "sql_guard.h"
#include "stack_trim.h"
#include "statement_runner.h"

namespace {

struct SqliteFree {
    void operator()(char* p) const { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

bool NeedsDatabase(std::uint8_t code) {
    return code == CMD_CHANGES || code == CMD_LAST_INSERT_ROWID || code == CMD_INTERRUPT || code == CMD_EXEC ||
           code == CMD_GET_TABLE;
}

bool g_bLibraryUsable = false;

// The reply of a successful get-table before its cells: status, result code, the null message,
// rows, columns and the cell count.
constexpr std::int32_t kTableReplyHead = 4 + 4 + 1 + 4 + 4 + 4;

// A get-table reply from its start up to its cells, with no table (rows, columns and entries 0).
void PushTableReplyHead(CSocketStack& stack, int rc, const char* strMsg) {
    stack.Rewind();
    stack.PushInt(STATUS_OK);
    stack.PushInt(rc);
    stack.PushString(strMsg);
    stack.PushInt(0);
    stack.PushInt(0);
    stack.PushInt(0);
}

constexpr const char* kTooBigText = "the result table does not fit in one reply (1048576 bytes at most)";

// The table of a get-table, built the way sqlite3_get_table builds its own (the same rows,
// column count, header rows, NULLs and failures), but encoded straight into the reply as it grows,
// so that one whose reply could not be sent is stopped while it is being built. The reply's head
// (kTableReplyHead bytes) is written first and its counts filled in at the end.
struct TableBuild {
    CSocketStream* pOut = nullptr;  // the reply; the cells from kTableReplyHead on
    std::int64_t iCells = 0;        // entries written
    std::int64_t iRows = 0;
    std::int64_t iCols = 0;
    std::int64_t iHeaders = 0;  // header rows written (more than one only with empty-result callbacks)
    // Only where empty-result callbacks may be on: with more than one header row the reply carries
    // only the first (rows + 1) * columns entries, so the end offset of each entry is kept to know
    // that prefix's size.
    bool bTrackEnds = false;
    std::vector<std::int32_t> aEnds;
    int rc = SQLITE_OK;
    const char* strError = nullptr;  // our own message for rc, if any

    // iRoom: at least the bytes the entry takes (its text's length bound plus 6).
    void Push(const char* str, std::int64_t iRoom) {
        if (pOut->Capacity() - pOut->Used() < iRoom) {
            // Grown by half of what is there: a large table is not copied once per 32 bytes (the
            // stream's own step), and a small reply leaves a small buffer.
            const std::int64_t iGrow = std::max<std::int64_t>(iRoom, pOut->Used() / 2);
            pOut->Grow(static_cast<std::int32_t>(std::min<std::int64_t>(iGrow, kMaxFrameBody + 64)));
        }
        pOut->PushString(str);
        ++iCells;
        if (bTrackEnds && (iHeaders > 1 || iRows == 0)) aEnds.push_back(pOut->Used());
    }
    void Push(const char* str) { Push(str, str ? static_cast<std::int64_t>(std::strlen(str)) + 6 : 1); }
    // The bytes of the cells the reply would carry now.
    std::int64_t ReplyCellBytes() const {
        if (iHeaders <= 1) return pOut->Used() - kTableReplyHead;
        const std::int64_t k = (iRows + 1) * iCols;
        return k == 0 ? 0 : aEnds[static_cast<size_t>(k - 1)] - kTableReplyHead;
    }
    bool TooBig() const { return kTableReplyHead + ReplyCellBytes() > kMaxFrameBody; }
    int StopTooBig() {
        strError = kTooBigText;
        rc = SQLITE_TOOBIG;
        return 1;
    }
    int StopIncompatible() {
        strError = "sqlite3_get_table() called with two or more incompatible queries";
        rc = SQLITE_ERROR;
        return 1;
    }
};

// sqlite3_get_table's callback, for the runs where sqlite3_exec may call back without a row.
int TableRow(void* pArg, int nCol, char** argv, char** colv) {
    auto& t = *static_cast<TableBuild*>(pArg);
    try {
        if (t.iRows == 0) {
            t.iCols = nCol;
            ++t.iHeaders;
            for (int i = 0; i < nCol; ++i) t.Push(colv[i]);
        } else if (t.iCols != nCol) {
            return t.StopIncompatible();
        }
        bool bTooBig = false;
        if (argv) {
            for (int i = 0; i < nCol && !bTooBig; ++i) {
                t.Push(argv[i]);
                // With one header row every cell is in the reply, so the reply is already too
                // big as soon as the cells so far are; a row of many large values stops early.
                bTooBig = t.iHeaders <= 1 && t.TooBig();
            }
            ++t.iRows;
        }
        if (bTooBig || t.TooBig()) return t.StopTooBig();
    } catch (...) {
        t.rc = SQLITE_NOMEM;
        return 1;
    }
    return 0;
}

// The same for a row straight from sqlite3_step (no empty-result callbacks: one header row).
int StepRow(void* pArg, sqlite3_stmt* pStmt, int nCol) {
    auto& t = *static_cast<TableBuild*>(pArg);
    try {
        if (t.iRows == 0) {
            t.iCols = nCol;
            t.iHeaders = 1;
            for (int i = 0; i < nCol; ++i) {
                // sqlite3_get_table copies a name with "%s", which makes a missing one empty.
                const char* strName = sqlite3_column_name(pStmt, i);
                t.Push(strName ? strName : "");
            }
        } else if (t.iCols != nCol) {
            return t.StopIncompatible();
        }
        for (int i = 0; i < nCol; ++i) {
            const auto* str = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, i));
            if (!str && sqlite3_column_type(pStmt, i) != SQLITE_NULL) {
                // What sqlite3_exec gives when a value cannot be made text.
                t.rc = SQLITE_NOMEM;
                t.strError = sqlite3_errstr(SQLITE_NOMEM);
                return 1;
            }
            // Up to its first zero byte, where sqlite3_get_table's copy (and the wire's text) ends.
            t.Push(str);
            if (t.TooBig()) {
                ++t.iRows;
                return t.StopTooBig();
            }
        }
        ++t.iRows;
    } catch (...) {
        t.rc = SQLITE_NOMEM;
        return 1;
    }
    return 0;
}

const char* CodeName(std::uint8_t code) {
    static const char* const kNames[] = {"ping",      "auth",       "open", "close",    "changes", "last_insert_rowid",
                                         "interrupt", "libversion", "exec", "get_table"};
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "?";
}

// The open flags a connection really got, in the words an operator reads.
const char* OpenModeName(std::int32_t iFlags) {
    if (iFlags & SQLITE_OPEN_READWRITE) return (iFlags & SQLITE_OPEN_CREATE) ? "create" : "read-write";
    if (iFlags & SQLITE_OPEN_READONLY) return "read-only";
    return "none";
}

std::string QuotedOrNull(const char* p) { return p ? qvlog::Quoted(p) : std::string("(null)"); }

}  // namespace

bool InitDatabaseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Debian builds SQLite with URIs on, which reads "file:x?vfs=..&nolock=1" as options that
        // change how a file is opened. A client's path must stay a plain file name.
        sqlite3_config(SQLITE_CONFIG_URI, 0);
        // The memory statistics take one process-wide lock on every allocation, which serialises
        // all connections' handler threads; the server never reads them.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        const bool bCeiling = InstallHeapCeiling();
        if (bCeiling) SetHeapCeiling(DefaultHeapCeiling());
        // The gate wraps the default file layer, which needs the library started; from here on
        // the library is set up and no further sqlite3_config call would be taken.
        g_bLibraryUsable = sqlite3_threadsafe() != 0 && sqlite3_initialize() == SQLITE_OK && bCeiling && RegisterFileGate();
    });
    return g_bLibraryUsable;
}

ConnectionContext::ConnectionContext(ServerContext* pServer, const std::atomic<bool>* pStop, ConnectionStats* pStats)
    : m_pServer(pServer), m_pStats(pStats), m_pStatements(std::make_unique<CStatementCache>()) {
    InitDatabaseLibrary();
    m_watch.pStop = pStop;
}

ConnectionContext::~ConnectionContext() {
    if (m_pDb) {
        CFilePolicyScope scope(CurrentPolicy());
        m_pStatements->Clear();
        m_pDb.reset();  // closed under the connection's file policy, like every other close
    }
}

const FilePolicy* ConnectionContext::CurrentPolicy() {
    m_policy.iRights = m_iRights;
    m_policy.pDataRoot = m_pServer ? &m_pServer->m_dataRoot : nullptr;
    return &m_policy;
}

const EngineLimits& ConnectionContext::Limits() const {
    static const EngineLimits kDefaults;
    return m_pServer ? m_pServer->m_limits : kDefaults;
}

namespace {

// Keeps the listener's deadline for one transfer (a request arriving, a reply leaving).
class CTransferClock {
public:
    CTransferClock(std::atomic<std::int64_t>* p, std::uint32_t iSeconds) : m_p(p) {
        if (m_p) m_p->store(SteadyNowNs() + std::int64_t{iSeconds} * 1'000'000'000, std::memory_order_relaxed);
    }
    ~CTransferClock() {
        if (m_p) m_p->store(0, std::memory_order_relaxed);
    }
    CTransferClock(const CTransferClock&) = delete;
    CTransferClock& operator=(const CTransferClock&) = delete;

private:
    std::atomic<std::int64_t>* m_p;
};

}  // namespace

std::int32_t ConnectionContext::ServeRequest(sockio::Socket sock, CSocketStack& stack) {
    {
        CTransferClock clock(m_pIoDeadline, Limits().iFrameTimeoutS);
        if (std::int32_t r = stack.Receive(sock); r != kRecvOk) return r;
    }
    std::uint8_t code;
    try {
        code = stack.PopByte();
    } catch (const CFrameError&) {
        return STATUS_BAD_REQUEST;  // an empty body: no code to serve
    }
    if (code > CMD_LAST) return STATUS_BAD_REQUEST;
    // The requests that log themselves (with their arguments) are left out here.
    if (code != CMD_AUTH && code != CMD_OPEN && code != CMD_EXEC && code != CMD_GET_TABLE)
        QV_LOG(qvlog::Level::Debug, "request: peer=" << m_strPeer << " code=" << CodeName(code));

    // Every file SQLite opens while this request is served is opened under its user's rights.
    CFilePolicyScope scope(CurrentPolicy());
    m_watch.Begin(sock, Limits().iQueryTimeoutS);
    try {
        Serve(code, stack);
    } catch (...) {
        // Whatever was appended is dropped: the reply is the failure alone, and the connection
        // goes on with its rights and database as the failed step left them.
        stack.Rewind();
        try {
            stack.PushInt(STATUS_EXCEPTION);
        } catch (...) {
            return STATUS_SEND_FAILED;  // not even four bytes to be had: end the connection
        }
    }
    try {
        stack.PrepareSend();
    } catch (...) {
        return STATUS_SEND_FAILED;  // no memory to frame the reply; ending the connection is enough
    }
    // Counted before the reply goes out, so a client that has its answer finds it counted.
    if (m_pStats) m_pStats->CountRequest();
    bool bSent;
    {
        CTransferClock clock(m_pIoDeadline, Limits().iFrameTimeoutS);
        bSent = stack.SendFrame(sock);
    }
    // The requests a connection makes once and then often waits after: their deep calls (the
    // login's log line, SQLite opening a file) would otherwise keep a page or more of every idle
    // connection's stack resident. Kept off the path of repeated requests, which pay no syscall.
    if (code == CMD_AUTH || code == CMD_OPEN || code == CMD_CLOSE) ReleaseStackBelowCaller();
    return bSent ? 0 : STATUS_SEND_FAILED;
}

void ConnectionContext::ThrottleLogin() {
    const std::int64_t iNowMs = SteadyNowNs() / 1'000'000;
    AuthThrottle& t = m_pServer->m_throttle;
    const std::int64_t iWaitMs = t.WaitFor(m_iPeerAddr, iNowMs);
    if (m_iRights == 0) t.Failed(m_iPeerAddr, iNowMs);
    // The wait ends early for a kill or a peer that has gone.
    const std::int64_t iEndNs = SteadyNowNs() + iWaitMs * 1'000'000;
    while (SteadyNowNs() < iEndNs && !m_watch.MustStop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool ConnectionContext::HoldsLargeBuffers() const {
    return m_strSql.capacity() > static_cast<std::size_t>(kKeptBufferBytes);
}

void ConnectionContext::ReleaseBuffers() { std::string().swap(m_strSql); }

bool ConnectionContext::InTransaction() const { return m_pDb && sqlite3_get_autocommit(m_pDb.get()) == 0; }

void ConnectionContext::Serve(std::uint8_t code, CSocketStack& stack) {
    auto replyStatus = [&stack](std::int32_t status) {
        stack.Rewind();
        stack.PushInt(status);
    };

    if (code == CMD_PING) return replyStatus(STATUS_OK);
    if (code == CMD_AUTH) {
        const char* strUser = stack.PopString();
        const char* strDigest = stack.PopString();
        CAuthInterface* pAuth = m_pServer ? m_pServer->m_pAuth : nullptr;
        // Statements prepared under the rights that end here are not reused under new ones.
        m_pStatements->Clear();
        m_iRights = pAuth ? pAuth->Authenticate(strUser, strDigest) : 0;
        if (m_pServer && m_iPeerAddr != 0) ThrottleLogin();
        // Told to the listener before the reply leaves: a client that has its answer must never
        // be taken for one still without rights (and ended to make room for another).
        if (m_pAuthenticated) {
            const bool bNow = m_iRights != 0;
            if (bNow != m_pAuthenticated->load()) {
                if (!bNow && m_pUnauthenticatedSince) m_pUnauthenticatedSince->store(SteadyNowNs());
                m_pAuthenticated->store(bNow);
            }
        }
        if (m_pStats) {
            try {
                m_pStats->SetUser(m_iRights != 0 ? strUser : nullptr);
            } catch (...) {
                m_pStats->SetUser(nullptr);  // out of memory: the answer stands, the list shows no name
            }
        }
        // The name as it was sent; the digest is never logged.
        if (m_iRights != 0)
            QV_LOG(qvlog::Level::Info,
                   "login succeeded: user=" << QuotedOrNull(strUser) << " peer=" << m_strPeer << " rights=" << m_iRights);
        else
            QV_LOG(qvlog::Level::Warning, "login failed: user=" << QuotedOrNull(strUser) << " peer=" << m_strPeer);
        return replyStatus(m_iRights != 0 ? STATUS_OK : STATUS_NOT_AUTHORIZED);
    }
    // Every other request needs rights; their arguments are not even read without them.
    if (m_iRights == 0) return replyStatus(STATUS_NOT_AUTHORIZED);

    // The SQL text is taken before the database check; the texts point into the stack, so they
    // are used up before the reply's first push.
    const char* strSql = nullptr;
    if (code == CMD_EXEC || code == CMD_GET_TABLE) strSql = stack.PopString();
    if (NeedsDatabase(code) && !m_pDb) return replyStatus(STATUS_NO_DATABASE);

    switch (code) {
        case CMD_OPEN: {
            const char* strPath = stack.PopString();
            const std::int32_t iFlags = stack.PopInt();
            return Open(strPath, iFlags, stack);
        }
        case CMD_CLOSE:
            if (m_pDb) {
                m_pStatements->Clear();
                m_pDb.reset();
                m_bEmptyResultCallbacks = false;
                if (m_pStats) m_pStats->SetDatabase(nullptr);
            }
            return replyStatus(STATUS_OK);
        case CMD_CHANGES: {
            const std::int32_t n = sqlite3_changes(m_pDb.get());
            replyStatus(STATUS_OK);
            return stack.PushInt(n);
        }
        case CMD_LAST_INSERT_ROWID: {
            // The wire carries the low 32 bits of the 64-bit row id.
            const auto id = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(sqlite3_last_insert_rowid(m_pDb.get()))));
            replyStatus(STATUS_OK);
            return stack.PushInt(id);
        }
        case CMD_INTERRUPT: sqlite3_interrupt(m_pDb.get()); return replyStatus(STATUS_OK);
        case CMD_LIBVERSION: replyStatus(STATUS_OK); return stack.PushString(sqlite3_libversion());
        case CMD_EXEC: {
            // The text is still in the stack, which is written only once the statements ran.
            const char* str = strSql ? strSql : "";
            const std::size_t n = std::strlen(str);
            if (!m_bEmptyResultCallbacks) m_bEmptyResultCallbacks = MentionsEmptyResultCallbacks(str, n);
            const RunResult r = RunStatements(m_pDb.get(), m_pStatements.get(), str, n, nullptr, nullptr);
            QV_LOG(qvlog::Level::Debug,
                   "request: peer=" << m_strPeer << " code=exec rc=" << r.rc << " sql=" << QuotedOrNull(strSql));
            replyStatus(STATUS_OK);
            stack.PushInt(r.rc);
            return stack.PushString(r.strMessage);
        }
        case CMD_GET_TABLE: return GetTable(strSql ? strSql : "", stack);
        default: return replyStatus(STATUS_EXCEPTION);  // unreachable: the code was checked
    }
}

void ConnectionContext::GetTable(const char* strSql, CSocketStack& stack) {
    // The SQL points into the stack, which the reply is written into as the table is built.
    m_strSql.assign(strSql);
    PushTableReplyHead(stack, SQLITE_OK, nullptr);  // rows, columns and entries: filled in once known
    TableBuild t;
    t.pOut = &stack;
    // sqlite3_exec calls back for an empty result only after that pragma, which the handle
    // keeps; a connection that ever named it runs its get-tables through sqlite3_exec itself.
    if (!m_bEmptyResultCallbacks) m_bEmptyResultCallbacks = MentionsEmptyResultCallbacks(m_strSql.data(), m_strSql.size());
    int rc = SQLITE_OK;
    const char* strMsg = nullptr;
    SqliteText msg;
    if (m_bEmptyResultCallbacks) {
        t.bTrackEnds = true;
        char* pMsg = nullptr;
        rc = sqlite3_exec(m_pDb.get(), m_strSql.c_str(), TableRow, &t, &pMsg);
        msg.reset(pMsg);
        strMsg = msg.get();
    } else {
        const RunResult r = RunStatements(m_pDb.get(), m_pStatements.get(), m_strSql.c_str(), m_strSql.size(), StepRow, &t);
        rc = r.rc;
        strMsg = r.strMessage;
    }
    bool bTable = false;
    if ((rc & 0xFF) == SQLITE_ABORT) {
        // The table stopped it (or the statement itself aborted): the table's own outcome.
        if (t.strError) strMsg = t.strError;
        rc = t.rc;
    } else {
        bTable = rc == SQLITE_OK;
    }
    QV_LOG(qvlog::Level::Debug, "request: peer=" << m_strPeer << " code=get_table rc=" << rc << " rows=" << t.iRows
                                                 << " sql=" << qvlog::Quoted(m_strSql.c_str()));
    if (!bTable) return PushTableReplyHead(stack, rc, strMsg);
    // No table is larger than a frame, so its counts fit.
    const std::int64_t iEntries = (t.iRows + 1) * t.iCols;
    stack.PokeInt(kTableReplyHead - 12, static_cast<std::int32_t>(t.iRows));
    stack.PokeInt(kTableReplyHead - 8, static_cast<std::int32_t>(t.iCols));
    stack.PokeInt(kTableReplyHead - 4, static_cast<std::int32_t>(iEntries));
    // Several header rows: the reply holds the first entries only.
    if (iEntries != t.iCells)
        stack.Truncate(iEntries == 0 ? kTableReplyHead : t.aEnds[static_cast<std::size_t>(iEntries - 1)]);
}

void ConnectionContext::Open(const char* strPath, std::int32_t iFlags, CSocketStack& stack) {
    const std::int32_t f = RightsToOpenFlags(m_iRights, iFlags);
    // The path is copied out of the stack first: the reply is written over it.
    std::string path = strPath ? strPath : "";
    // Should URIs still be on (the library was set up before us), a path beginning with "file:"
    // must not become one: as "./file:..." it names the same file and is never read as a URI.
    if (path.rfind("file:", 0) == 0) path.insert(0, "./");

    sqlite3* pOpened = nullptr;
    // The handle is used by this connection's thread alone (the listener only reads whether a
    // transaction is open, which takes no lock either way), so SQLite's per-call lock of the
    // handle is left out: it cost two lock operations on every call of every request.
    int rc = sqlite3_open_v2(path.c_str(), &pOpened, f | SQLITE_OPEN_NOMUTEX, kGateVfsName);
    SqliteHandle pNew(pOpened);  // a failed open may leave a handle too (for its message)
    std::string message;
    bool bHasMessage = false;
    if (rc == SQLITE_OK && !HardenConnection(pNew.get())) {
        // Never handed out without its safety set-up.
        pNew.reset();
        rc = SQLITE_ERROR;
        message = "the database could not be set up for safe use";
        bHasMessage = true;
    }
    if (rc == SQLITE_OK) {
        WatchStatements(pNew.get(), &m_watch);
        m_watch.iBusyTimeoutMs = Limits().iBusyTimeoutMs;
        if (m_pDb) {
            m_pStatements->Clear();
            m_pDb.reset();  // the old database is closed before the new one takes its place
        }
        m_pDb = std::move(pNew);
        m_bEmptyResultCallbacks = false;
        if (m_pStats) {
            try {
                m_pStats->SetDatabase(path.c_str());
            } catch (...) {
                m_pStats->SetDatabase(nullptr);  // out of memory: the list shows none rather than an old one
            }
        }
    } else if (pNew) {
        message = sqlite3_errmsg(pNew.get());
        bHasMessage = true;
        pNew.reset();  // closed before the reply, as a refused open leaves nothing open
    }
    if (rc == SQLITE_OK)
        QV_LOG(qvlog::Level::Info,
               "database opened: path=" << qvlog::Quoted(path) << " mode=" << OpenModeName(f) << " peer=" << m_strPeer);
    else
        QV_LOG(qvlog::Level::Warning, "database open failed: path=" << qvlog::Quoted(path) << " mode=" << OpenModeName(f)
                                                                    << " rc=" << rc
                                                                    << " error=" << qvlog::Quoted(bHasMessage ? message : "")
                                                                    << " peer=" << m_strPeer);
    stack.Rewind();
    stack.PushInt(STATUS_OK);
    stack.PushInt(rc);
    stack.PushString(bHasMessage ? message.c_str() : nullptr);
}
