// The executor: what the server does with each request a client sends.
#include <sqlite3.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "protocol.h"
#include "server_context.h"

namespace {

struct SqliteFree {
    void operator()(char* p) const { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

struct TableFree {
    void operator()(char** p) const { sqlite3_free_table(p); }
};
using SqliteTable = std::unique_ptr<char*, TableFree>;

bool NeedsDatabase(std::uint8_t code) {
    return code == CMD_CHANGES || code == CMD_LAST_INSERT_ROWID || code == CMD_INTERRUPT ||
           code == CMD_EXEC || code == CMD_GET_TABLE;
}

bool g_bLibraryUsable = false;

// How many virtual-machine steps a statement runs between looks at its connection's stop flag:
// often enough that a killed connection's runaway query ends at once, rarely enough to cost
// nothing measurable.
constexpr int kStepsBetweenStopChecks = 1000;

int StopRequested(void* pStop) { return static_cast<const std::atomic<bool>*>(pStop)->load() ? 1 : 0; }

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
        g_bLibraryUsable = sqlite3_threadsafe() != 0;
    });
    return g_bLibraryUsable;
}

std::int32_t RightsToOpenFlags(std::int32_t iRights, std::int32_t iRequested) {
    std::int32_t f = iRequested & (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!(iRights & RIGHT_WRITE)) {
        f &= ~SQLITE_OPEN_READWRITE;
        if (iRights & RIGHT_READ) f |= SQLITE_OPEN_READONLY;
    }
    if (!(iRights & RIGHT_CREATE)) f &= ~SQLITE_OPEN_CREATE;
    return f;
}

void ConnectionStats::SetUser(const char* strUser) {
    std::string strNew = strUser ? strUser : "";  // built before the lock
    std::lock_guard lock(m_mxText);
    m_strUser.swap(strNew);
}

void ConnectionStats::SetDatabase(const char* strPath) {
    std::string strNew = strPath ? strPath : "";
    std::lock_guard lock(m_mxText);
    m_strDatabase.swap(strNew);
}

std::string ConnectionStats::User() const {
    std::lock_guard lock(m_mxText);
    return m_strUser;
}

std::string ConnectionStats::Database() const {
    std::lock_guard lock(m_mxText);
    return m_strDatabase;
}

ConnectionContext::ConnectionContext(ServerContext* pServer, const std::atomic<bool>* pStop,
                                     ConnectionStats* pStats)
    : m_pServer(pServer), m_pStop(pStop), m_pStats(pStats) {
    InitDatabaseLibrary();
}

ConnectionContext::~ConnectionContext() {
    if (m_pDb) sqlite3_close(m_pDb);
}

std::int32_t ConnectionContext::ServeRequest(sockio::Socket sock, CSocketStack& stack) {
    if (std::int32_t r = stack.Receive(sock); r != kRecvOk) return r;
    std::uint8_t code;
    try {
        code = stack.PopByte();
    } catch (const CFrameError&) {
        return STATUS_BAD_REQUEST;  // an empty body: no code to serve
    }
    if (code > CMD_LAST) return STATUS_BAD_REQUEST;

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
    return stack.SendFrame(sock) ? 0 : STATUS_SEND_FAILED;
}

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
        m_iRights = pAuth ? pAuth->Authenticate(strUser, strDigest) : 0;
        if (m_pStats) {
            try {
                m_pStats->SetUser(m_iRights != 0 ? strUser : nullptr);
            } catch (...) {
                m_pStats->SetUser(nullptr);  // out of memory: the answer stands, the list shows no name
            }
        }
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
                sqlite3_close(m_pDb);
                m_pDb = nullptr;
                if (m_pStats) m_pStats->SetDatabase(nullptr);
            }
            return replyStatus(STATUS_OK);
        case CMD_CHANGES: {
            const std::int32_t n = sqlite3_changes(m_pDb);
            replyStatus(STATUS_OK);
            return stack.PushInt(n);
        }
        case CMD_LAST_INSERT_ROWID: {
            // The wire carries the low 32 bits of the 64-bit row id.
            const auto id = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(sqlite3_last_insert_rowid(m_pDb))));
            replyStatus(STATUS_OK);
            return stack.PushInt(id);
        }
        case CMD_INTERRUPT:
            sqlite3_interrupt(m_pDb);
            return replyStatus(STATUS_OK);
        case CMD_LIBVERSION:
            replyStatus(STATUS_OK);
            return stack.PushString(sqlite3_libversion());
        case CMD_EXEC: {
            char* pMsg = nullptr;
            const int rc = sqlite3_exec(m_pDb, strSql ? strSql : "", nullptr, nullptr, &pMsg);
            SqliteText msg(pMsg);
            replyStatus(STATUS_OK);
            stack.PushInt(rc);
            return stack.PushString(msg.get());
        }
        case CMD_GET_TABLE: {
            char** azResult = nullptr;
            int nRows = 0, nCols = 0;
            char* pMsg = nullptr;
            const int rc = sqlite3_get_table(m_pDb, strSql ? strSql : "", &azResult, &nRows, &nCols, &pMsg);
            SqliteTable table(azResult);
            SqliteText msg(pMsg);
            const std::int64_t nCells = table ? (std::int64_t{nRows} + 1) * nCols : 0;
            if (nCells > INT32_MAX) throw std::bad_alloc();
            replyStatus(STATUS_OK);
            stack.PushInt(rc);
            stack.PushString(msg.get());
            stack.PushInt(table ? nRows : 0);
            stack.PushInt(table ? nCols : 0);
            return stack.PushStringArray(azResult, static_cast<std::int32_t>(nCells));
        }
        default:
            return replyStatus(STATUS_EXCEPTION);  // unreachable: the code was checked
    }
}

void ConnectionContext::Open(const char* strPath, std::int32_t iFlags, CSocketStack& stack) {
    const std::int32_t f = RightsToOpenFlags(m_iRights, iFlags);
    // The path is copied out of the stack first: the reply is written over it.
    std::string path = strPath ? strPath : "";
    // Should URIs still be on (the library was set up before us), a path beginning with "file:"
    // must not become one: as "./file:..." it names the same file and is never read as a URI.
    if (path.rfind("file:", 0) == 0) path.insert(0, "./");

    sqlite3* pNew = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &pNew, f, nullptr);
    std::string message;
    bool bHasMessage = false;
    if (rc == SQLITE_OK) {
        if (m_pStop)
            sqlite3_progress_handler(pNew, kStepsBetweenStopChecks, &StopRequested,
                                     const_cast<std::atomic<bool>*>(m_pStop));
        if (m_pDb) sqlite3_close(m_pDb);
        m_pDb = pNew;
        if (m_pStats) {
            try {
                m_pStats->SetDatabase(path.c_str());
            } catch (...) {
                m_pStats->SetDatabase(nullptr);  // out of memory: the list shows none rather than an old one
            }
        }
    } else if (pNew) {
        try {
            message = sqlite3_errmsg(pNew);
            bHasMessage = true;
        } catch (...) {
            sqlite3_close(pNew);
            throw;
        }
        sqlite3_close(pNew);
    }
    stack.Rewind();
    stack.PushInt(STATUS_OK);
    stack.PushInt(rc);
    stack.PushString(bHasMessage ? message.c_str() : nullptr);
}
