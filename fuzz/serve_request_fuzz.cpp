// Fuzzes the server's request handling: the input is what a peer sends on one connection, after
// an open of ":memory:" that we prepend. The connection starts authenticated with every right;
// the input may hold further CMD_AUTH frames (user "fuzz", digest "pass" grants rights 7, any
// other pair withdraws them). Requests are served until ServeRequest asks to end the connection.
//
// Each handle is set up exactly as the server sets up its connections' handles (the engine's own
// open: hardening, authorizer, file gate, statement watch). Beneath the server's file gate a
// layer of our own refuses every named file, so a path in the input can never touch the disk;
// each handle's limits are lowered further, and one input's requests share a time budget (after
// it the connection's stop flag is set, as a kill does), so one input cannot run SQL for ever.
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "executor.h"
#include "file_gate.h"
#include "fuzz_support.h"
#include "heap_ceiling.h"
#include "protocol.h"
#include "server_context.h"

namespace {

using fuzzsupport::WriteAll;

class CFuzzAuth : public CAuthInterface {
public:
    std::int32_t Authenticate(const char* strUser, const char* strDigest) override {
        if (!strUser || !strDigest) return 0;
        return std::strcmp(strUser, "fuzz") == 0 && std::strcmp(strDigest, "pass") == 0 ? 7 : 0;
    }
};

CFuzzAuth g_auth;
ServerContext g_server;
sqlite3_vfs g_vfs;
sqlite3_vfs* g_pReal = nullptr;
// The time all of one input's requests may take together.
constexpr auto kInputBudget = std::chrono::milliseconds(2000);

// Named files are refused; only SQLite's own nameless temporary files are let through.
int GuardedOpen(sqlite3_vfs*, sqlite3_filename zName, sqlite3_file* pFile, int flags, int* pOutFlags) {
    if (zName) return SQLITE_CANTOPEN;
    return g_pReal->xOpen(g_pReal, zName, pFile, flags, pOutFlags);
}
int GuardedDelete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }
int GuardedAccess(sqlite3_vfs*, const char*, int, int* pResOut) {
    *pResOut = 0;
    return SQLITE_OK;
}

int LimitEveryHandle(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 100000);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 8192);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    return SQLITE_OK;
}

void SetUp() {
    InitDatabaseLibrary();
    g_pReal = sqlite3_vfs_find(nullptr);
    g_vfs = *g_pReal;
    g_vfs.zName = "fuzzguard";
    g_vfs.xOpen = GuardedOpen;
    g_vfs.xDelete = GuardedDelete;
    g_vfs.xAccess = GuardedAccess;
    sqlite3_vfs_register(&g_vfs, 0);
    RebaseFileGate(&g_vfs);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(LimitEveryHandle));
    SetHeapCeiling(256LL << 20);
    g_server.m_pAuth = &g_auth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool bReady = (SetUp(), true);
    (void)bReady;
    if (size > 65536) return -1;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    const int peer = fds[0], conn = fds[1];
    int bufSize = 1 << 20;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);

    CSocketStack open;
    open.PushByte(CMD_OPEN);
    open.PushString(":memory:");
    open.PushInt(6);
    open.PrepareSend();
    WriteAll(peer, open.Data(), static_cast<size_t>(open.Used()));
    WriteAll(peer, data, size);
    ::shutdown(peer, SHUT_WR);

    // Replies are drained on their own thread, so a large one can never block the server's send.
    std::thread drain([peer] {
        char buf[65536];
        while (::recv(peer, buf, sizeof buf, 0) > 0) {
        }
    });

    std::atomic<bool> bStop{false};
    std::mutex mx;
    std::condition_variable cv;
    bool bDone = false;
    std::thread budget([&] {
        std::unique_lock lock(mx);
        if (!cv.wait_for(lock, kInputBudget, [&] { return bDone; })) bStop = true;
    });
    {
        ConnectionContext ctx(&g_server, &bStop);
        ctx.m_iRights = 7;
        CSocketStack stack;
        int iServed = 0;
        while (ctx.ServeRequest(conn, stack) == 0) {
            // Every request of the input takes at least its 4-byte length word and a code byte.
            if (++iServed > static_cast<int>(size) + 1) std::abort();
        }
    }
    {
        std::lock_guard lock(mx);
        bDone = true;
    }
    cv.notify_all();
    budget.join();
    ::shutdown(conn, SHUT_RDWR);
    drain.join();
    ::close(conn);
    ::close(peer);
    return 0;
}
