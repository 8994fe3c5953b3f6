// quorvel_bench: how fast the server and the client library are, against the floor, in one run.
//
// Every figure with a baseline is measured in pairs: a baseline run, then a system run, again and
// again; each figure is the median of its runs and each ratio the median of the per-pair ratios,
// so a noisy moment hits both halves of a pair rather than one figure.
//
// The server is the real engine in this process (a ServerContext listening on a free loopback
// port), except for the idle-connections figure, which needs the server's own resident memory
// and so runs it in a child process. Client-library load on many connections runs in child
// processes too, one connection each, and the same load again on threads of this process, one
// connection each, compared with it (each connection owns its message buffer).
//
//   quorvel_bench                 the full run, one table
//   quorvel_bench --smoke         a few round trips of everything; checks results, not figures
//   --reps=N --run-ms=N --only=ping,multi,select1,big,connect,idle --idle=N
//   --system-only                 no baseline halves (for profiling the system's own load)
//   --what-if=memstatus-off       SQLite's memory statistics off in the server (a proposed change)
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "executor.h"
#include "floor.h"
#include "harness.h"
#include "protocol.h"
#include "server_context.h"
#include "sqlite_connection.h"
#include "tls_certs.h"
#include "tls_stream.h"

using namespace bench;

namespace {

// ------------------------------------------------------------------------------- settings

struct Settings {
    bool bSmoke = false;
    int iReps = 7;
    int iRunMs = 400;
    std::int64_t iCap = 0;  // round trips per worker in smoke runs
    int iIdle = 10000;
    int iBigRows = 10000;
    int iBigCalls = 3;  // calls per slice of the large-table figure
    std::set<std::string> setOnly;
    bool bSystemOnly = false;  // for profiling: skip the baseline halves (ratios then mean nothing)
    // What-if: SQLite's memory statistics off (one process-wide mutex taken on every allocation),
    // to measure that proposed server change without making it. Off by default: the default run
    // measures the system as it is.
    bool bMemstatusOff = false;

    bool Wants(const char* strGroup) const { return setOnly.empty() || setOnly.count(strGroup) > 0; }
};

const char* const kBigSql = "SELECT i, s, r FROM big";
const char16_t* const kBigSql16 = u"SELECT i, s, r FROM big";
const char16_t* const kUser16 = u"bench";

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const std::u16string& Digest16() {
    static const std::u16string str = Widen(PasswordDigestHex(u"bench"));
    return str;
}

// One user, "bench" with the password "bench", holding every right.
class CBenchAuth : public CAuthInterface {
public:
    std::int32_t Authenticate(const char* strUser, const char* strDigest) override {
        if (!strUser || !strDigest || std::strcmp(strUser, "bench") != 0) return 0;
        return m_strDigest == strDigest ? RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE : 0;
    }

private:
    const std::string m_strDigest = PasswordDigestHex(u"bench");
};

// Declared in this order so that the server, which calls the authenticator, goes first at exit.
CBenchAuth g_auth;
ServerContext g_server;
bool g_bFailed = false;

void Fail(const std::string& strWhat) {
    std::fprintf(stderr, "quorvel_bench: FAILED: %s\n", strWhat.c_str());
    g_bFailed = true;
}

// SQLite is set up exactly as the server does it, before anything in this process uses it
// (sqlite3_config is refused once the library has started).
bool SetUpDatabaseLibrary(bool bMemstatusOff) {
    if (bMemstatusOff) sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return InitDatabaseLibrary();
}

std::uint16_t StartServer() {
    g_server.m_pAuth = &g_auth;
    for (int i = 0; i < 20; ++i) {
        const std::uint16_t w = FreePort();
        if (w == 0) continue;
        g_server.SetPort(w);
        g_server.m_wTlsPort = FreePort();  // used only when a certificate is set
        if (g_server.StartListening()) return w;
    }
    return 0;
}

bool ConnectClient(CSQLiteConnection& c, std::uint16_t wPort, const std::u16string* pDb) {
    c.SetHost(u"127.0.0.1");
    c.m_wPort = wPort;
    if (!c.Connect() || !c.Authenticate(kUser16, Digest16().c_str())) return false;
    return !pDb || c.Open(pDb->c_str());
}

// One GetTable("SELECT 1"): true when the connection answered one row of one column.
bool SelectOne(CSQLiteConnection& c) {
    CSQLiteTablePtr t = c.GetTable(u"SELECT 1");
    return c.IsConnected() && t->GetRowCount() == 1 && t->GetColCount() == 1;
}

// The client side of CMD_PING exactly as a client exchange does it (the library offers no ping):
// one reused stack, one send, one framed receive, the status.
bool Ping(CSocketStack& st, sockio::Socket sock) {
    st.Rewind();
    st.PushByte(CMD_PING);
    st.PrepareSend();
    if (!st.SendFrame(sock)) return false;
    if (st.Receive(sock) != kRecvOk) return false;
    try {
        return st.PopInt() == STATUS_OK;
    } catch (const CFrameError&) {
        return false;
    }
}

struct CPingClient {
    sockio::Socket m_sock;
    CSocketStack m_stack;
    explicit CPingClient(sockio::Socket s) : m_sock(s) {}
    bool RoundTrip() { return Ping(m_stack, m_sock); }
};

// ------------------------------------------------------------------------ child processes

enum EWork : std::int32_t { kQuit = 0, kSelectOne = 1, kBigTable = 2 };

struct Command {
    std::int32_t eWork = kQuit;
    std::int32_t iPad = 0;
    RunPlan plan;
};

// A client-library process with one connection, authenticated, with the benchmark database open.
// Hello: a WorkerReport whose bFailed says whether that worked. Then, per command: kSelectOne
// runs "SELECT 1" by the plan; kBigTable makes one large-table call and reports its row count in
// iCount and its duration in ns in iEndNs.
int RunClientWorker(std::uint16_t wPort, const std::string& strDb) {
    CSQLiteConnection c;
    const std::u16string db16 = Widen(strDb);
    WorkerReport hello;
    hello.bFailed = ConnectClient(c, wPort, &db16) ? 0 : 1;
    if (!WriteAll(1, &hello, sizeof hello)) return 1;
    Command cmd;
    while (ReadAll(0, &cmd, sizeof cmd) && cmd.eWork != kQuit) {
        WorkerReport r;
        if (cmd.eWork == kSelectOne) {
            r = RunWorker(cmd.plan, [&c] { return SelectOne(c); });
        } else {
            const std::int64_t t0 = NowNs();
            {
                CSQLiteTablePtr t = c.GetTable(kBigSql16);
                r.iCount = t->GetRowCount();
            }
            r.iEndNs = NowNs() - t0;
            r.bFailed = c.IsConnected() ? 0 : 1;
        }
        if (!WriteAll(1, &r, sizeof r)) return 1;
    }
    return 0;
}

// The engine alone in a process: writes its port (a uint32) to stdout, serves until stdin ends.
int RunServerChild(bool bMemstatusOff) {
    const std::int64_t iFiles = RaiseFileLimit();
    // The server's default cap halves the descriptors (a socket and a database file each); idle
    // connections hold a socket alone, so they may take all but the server's reserve.
    if (iFiles > static_cast<std::int64_t>(kReservedDescriptors))
        g_server.m_limits.iMaxConnections = static_cast<std::uint32_t>(iFiles - kReservedDescriptors);
    if (!SetUpDatabaseLibrary(bMemstatusOff)) return 1;
    const std::uint16_t w = StartServer();
    const std::uint32_t iPort = w;
    WriteAll(1, &iPort, sizeof iPort);
    if (w == 0) return 1;
    std::fprintf(stderr, "quorvel_bench: server child %d listening on port %u\n", static_cast<int>(getpid()), w);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    g_server.StopListening();
    g_server.KillConnections();
    return 0;
}

Throughput RunProcesses(std::vector<Child>& workers, int n, const Settings& s, int iRunMs) {
    Command cmd;
    cmd.eWork = kSelectOne;
    // The lead covers writing every command; each worker then sleeps until the common start.
    cmd.plan = MakePlan(20, iRunMs, s.iCap);
    std::vector<WorkerReport> reports(static_cast<std::size_t>(n));
    bool bOk = true;
    for (int i = 0; i < n; ++i) bOk = WriteAll(workers[static_cast<std::size_t>(i)].fdTo, &cmd, sizeof cmd) && bOk;
    for (int i = 0; i < n; ++i) {
        bOk = ReadAll(workers[static_cast<std::size_t>(i)].fdFrom, &reports[static_cast<std::size_t>(i)],
                      sizeof(WorkerReport)) &&
              bOk;
    }
    Throughput t = Aggregate(cmd.plan, reports);
    t.bFailed = t.bFailed || !bOk;
    return t;
}

bool SpawnClientWorker(std::uint16_t wPort, const std::string& strDb, Child& child) {
    if (!SpawnSelf({"--client-worker", std::to_string(wPort), strDb}, child)) return false;
    WorkerReport hello;
    if (!ReadAll(child.fdFrom, &hello, sizeof hello) || hello.bFailed) {
        EndChild(child);
        return false;
    }
    return true;
}

// ------------------------------------------------------------------------------ the table

struct Row {
    std::string strName, strSys, strBase, strRatio, strTarget, strVerdict;
};
std::vector<Row> g_rows;
std::vector<std::string> g_notes;

std::string Rate(double d) {
    char buf[64];
    const auto v = static_cast<long long>(d + 0.5);
    if (v >= 1000000)
        std::snprintf(buf, sizeof buf, "%lld,%03lld,%03lld/s", v / 1000000, v / 1000 % 1000, v % 1000);
    else if (v >= 1000)
        std::snprintf(buf, sizeof buf, "%lld,%03lld/s", v / 1000, v % 1000);
    else
        std::snprintf(buf, sizeof buf, "%lld/s", v);
    return buf;
}

std::string Fixed(double d, int iDigits, const char* strUnit = "") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f%s", iDigits, d, strUnit);
    return buf;
}

// Pairs of (baseline, system) runs; the ratio is system / baseline, pair by pair. Each half of a
// pair is measured in slices taken in the order A B B A A B B A ..., so that load which comes and
// goes on a shared machine, or drifts, falls on both halves alike; a half's figure is the mean of
// its slices. Each callable gets the length of its slice in ms (per-call figures ignore it).
struct Paired {
    std::vector<double> aBase, aSys, aRatio;
};

constexpr int kSlices = 4;

Paired RunPairs(const Settings& s, const std::function<double(int)>& base, const std::function<double(int)>& sys) {
    Paired p;
    const int iSlices = s.bSmoke ? 1 : kSlices;
    const int iSliceMs = std::max(1, s.iRunMs / iSlices);
    auto runBase = [&] { return s.bSystemOnly ? 1.0 : base(iSliceMs); };
    if (!s.bSmoke) {
        runBase();  // warm-up of both halves, not counted
        sys(iSliceMs);
    }
    for (int r = 0; r < s.iReps; ++r) {
        double b = 0, y = 0;
        for (int k = 0; k < iSlices; ++k) {
            if (k % 2 == 0) {
                b += runBase();
                y += sys(iSliceMs);
            } else {
                y += sys(iSliceMs);
                b += runBase();
            }
        }
        b /= iSlices;
        y /= iSlices;
        p.aBase.push_back(b);
        p.aSys.push_back(y);
        p.aRatio.push_back(b > 0 ? y / b : 0);
    }
    return p;
}

// kAtLeast: a throughput ratio that should reach the target; kAtMost: a time ratio that should
// stay under it; kNone: no target.
enum class ETarget { kNone, kAtLeast, kAtMost };

void AddPaired(const std::string& strName, const Paired& p, bool bRate, ETarget e, double dTarget) {
    Row r;
    r.strName = strName;
    const double dSys = Median(p.aSys), dBase = Median(p.aBase), dRatio = Median(p.aRatio);
    r.strSys = bRate ? Rate(dSys) : Fixed(dSys, 2, " ms");
    r.strBase = bRate ? Rate(dBase) : Fixed(dBase, 2, " ms");
    r.strRatio = Fixed(dRatio, 2);
    if (e != ETarget::kNone) {
        r.strTarget = (e == ETarget::kAtLeast ? ">= " : "<= ") + Fixed(dTarget, 2);
        const bool bMet = e == ETarget::kAtLeast ? dRatio >= dTarget : dRatio <= dTarget;
        r.strVerdict = bMet ? "met" : "MISSED";
    }
    g_rows.push_back(r);
}

void AddPlain(const std::string& strName, const std::string& strValue, const std::string& strTarget = "",
              const std::string& strVerdict = "") {
    g_rows.push_back(Row{strName, strValue, "", "", strTarget, strVerdict});
}

void PrintTable(const Settings& s) {
    std::printf("\nquorvel_bench: %u cores online (%ld configured), %s\n", std::thread::hardware_concurrency(),
                sysconf(_SC_NPROCESSORS_CONF),
                s.bSmoke ? "SMOKE RUN: a few round trips each, the figures mean nothing"
                         : ("each figure the median of " + std::to_string(s.iReps) + " runs of " + std::to_string(s.iRunMs) +
                            " ms (4 slices, A B B A), ratios per pair")
                               .c_str());
    {
        std::ifstream in("/proc/loadavg");
        std::string strLoad;
        std::getline(in, strLoad);
        std::printf("load average at the end (1, 5, 15 min, ...): %s\n", strLoad.c_str());
    }
    if (s.bMemstatusOff) std::printf("WHAT-IF RUN: SQLite memory statistics off in the server (not the system as built)\n");
    if (s.bSystemOnly) std::printf("PROFILING RUN: no baselines, the ratios mean nothing\n");
    std::printf("%-52s %16s %16s %7s %9s %7s\n", "figure", "system", "floor/baseline", "ratio", "target", "");
    std::printf("%s\n", std::string(112, '-').c_str());
    for (const Row& r : g_rows) {
        std::printf("%-52s %16s %16s %7s %9s %7s\n", r.strName.c_str(), r.strSys.c_str(), r.strBase.c_str(),
                    r.strRatio.c_str(), r.strTarget.c_str(), r.strVerdict.c_str());
    }
    for (const std::string& n : g_notes) std::printf("  %s\n", n.c_str());
    std::fflush(stdout);
}

// ------------------------------------------------------------------------------- the data

bool CreateDatabase(const std::string& strPath, int iRows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(strPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    bool bOk =
        sqlite3_exec(db, "CREATE TABLE big(i INTEGER, s TEXT, r REAL); BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    bOk = bOk && sqlite3_prepare_v2(db, "INSERT INTO big VALUES(?1, ?2, ?3)", -1, &st, nullptr) == SQLITE_OK;
    for (int k = 1; bOk && k <= iRows; ++k) {
        char text[32];
        std::snprintf(text, sizeof text, "name-%05d", k);
        sqlite3_bind_int(st, 1, k);
        sqlite3_bind_text(st, 2, text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 3, k + 0.5);
        bOk = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
    }
    sqlite3_finalize(st);
    bOk = bOk && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return bOk;
}

// The bytes of the reply frame the server sends for a get-table result.
std::int64_t ReplyFrameBytes(char** az, int iRows, int iCols) {
    std::int64_t n = 4 + 4 + 4 + 1 + 4 + 4 + 4;  // length, status, code, null message, rows, cols, count
    const std::int64_t iCells = (std::int64_t{iRows} + 1) * iCols;
    for (std::int64_t i = 0; i < iCells; ++i) {
        if (!az[i]) {
            n += 1;
            continue;
        }
        const auto L = static_cast<std::int64_t>(std::strlen(az[i]));
        n += (L + 1 <= 253 ? 1 : 5) + L + 1;
    }
    return n;
}

// Mean ms per in-process sqlite3_get_table of the large table (call and release).
double InProcessBigMs(sqlite3* db, int iCalls, int iRows) {
    const std::int64_t t0 = NowNs();
    for (int k = 0; k < iCalls; ++k) {
        char** az = nullptr;
        int r = 0, c = 0;
        if (sqlite3_get_table(db, kBigSql, &az, &r, &c, nullptr) != SQLITE_OK || r != iRows) Fail("in-process get_table");
        sqlite3_free_table(az);
    }
    return static_cast<double>(NowNs() - t0) / 1e6 / iCalls;
}

// ----------------------------------------------------------------------------- the groups

struct Rig {
    const Settings& s;
    std::uint16_t wServer = 0;
    CFloorServer floor;
    std::string strDb;
    std::u16string strDb16;
    sqlite3* pLocalDb = nullptr;
    std::vector<std::unique_ptr<CFloorClient>> aFloor;  // ping-sized floor connections, grown on demand
    std::string strCaFile;                              // the CA of the TLS port's certificate

    explicit Rig(const Settings& settings) : s(settings) {}

    bool EnsureFloorClients(std::size_t n) {
        while (aFloor.size() < n) {
            auto p = std::make_unique<CFloorClient>(1);
            if (!p->Connect(floor.Port())) return false;
            aFloor.push_back(std::move(p));
        }
        return true;
    }

    double FloorRate(int n, int iMs) {
        const Throughput t =
            RunThreads(n, iMs, s.iCap, [this](int i) { return aFloor[static_cast<std::size_t>(i)]->RoundTrip(); });
        if (t.bFailed) Fail("floor round trip on " + std::to_string(n) + " connections");
        return t.dPerSec;
    }
};

void GroupPing(Rig& rig) {
    const Settings& s = rig.s;
    if (!rig.EnsureFloorClients(256)) return Fail("floor connections");
    std::vector<std::unique_ptr<CSQLiteConnection>> aConns;
    std::vector<std::unique_ptr<CPingClient>> aPing;
    for (int i = 0; i < 256; ++i) {
        auto c = std::make_unique<CSQLiteConnection>();
        if (!ConnectClient(*c, rig.wServer, nullptr)) return Fail("server connection " + std::to_string(i));
        aPing.push_back(std::make_unique<CPingClient>(c->Socket()));
        aConns.push_back(std::move(c));
    }
    auto sysRate = [&](int n, int iMs) {
        const Throughput t =
            RunThreads(n, iMs, s.iCap, [&aPing](int i) { return aPing[static_cast<std::size_t>(i)]->RoundTrip(); });
        if (t.bFailed) Fail("PING on " + std::to_string(n) + " connections");
        return t.dPerSec;
    };
    if (s.Wants("ping")) {
        AddPaired("CMD_PING round trips, 1 connection",
                  RunPairs(
                      s, [&](int iMs) { return rig.FloorRate(1, iMs); }, [&](int iMs) { return sysRate(1, iMs); }),
                  true, ETarget::kAtLeast, 0.9);
    }
    if (s.Wants("multi")) {
        for (int n : {16, 64, 256}) {
            AddPaired("CMD_PING, " + std::to_string(n) + " connections, a thread each",
                      RunPairs(
                          s, [&](int iMs) { return rig.FloorRate(n, iMs); }, [&](int iMs) { return sysRate(n, iMs); }),
                      true, n <= 64 ? ETarget::kAtLeast : ETarget::kNone, 0.8);
        }
    }
}

void GroupSelectOne(Rig& rig) {
    const Settings& s = rig.s;
    if (!rig.EnsureFloorClients(64)) return Fail("floor connections");
    {
        CSQLiteConnection c;
        if (!ConnectClient(c, rig.wServer, &rig.strDb16)) return Fail("client connection for SELECT 1");
        auto sys = [&](int iMs) {
            const Throughput t = RunThreads(1, iMs, s.iCap, [&c](int) { return SelectOne(c); });
            if (t.bFailed) Fail("GetTable SELECT 1");
            return t.dPerSec;
        };
        AddPaired("GetTable \"SELECT 1\", client library, 1 connection",
                  RunPairs(
                      s, [&](int iMs) { return rig.FloorRate(1, iMs); }, sys),
                  true, ETarget::kAtLeast, 0.9);
    }
    std::vector<Child> aWorkers;
    for (int i = 0; i < 64; ++i) {
        Child ch;
        if (!SpawnClientWorker(rig.wServer, rig.strDb, ch)) {
            Fail("client worker process " + std::to_string(i));
            break;
        }
        aWorkers.push_back(ch);
    }
    if (aWorkers.size() == 64) {
        auto procs = [&](int n, int iMs) {
            const Throughput t = RunProcesses(aWorkers, n, s, iMs);
            if (t.bFailed) Fail("GetTable SELECT 1 in " + std::to_string(n) + " processes");
            return t.dPerSec;
        };
        for (int n : {16, 64}) {
            AddPaired("GetTable \"SELECT 1\", " + std::to_string(n) + " client processes",
                      RunPairs(
                          s, [&](int iMs) { return rig.FloorRate(n, iMs); }, [&](int iMs) { return procs(n, iMs); }),
                      true, n == 16 ? ETarget::kAtLeast : ETarget::kNone, 0.85);
        }
        // The same load from 16 threads of this one process, each on a connection of its own
        // (each connection owns its message buffer), against the 16 processes as the baseline.
        std::vector<std::unique_ptr<CSQLiteConnection>> aConns;
        for (int i = 0; i < 16; ++i) {
            auto c = std::make_unique<CSQLiteConnection>();
            if (!ConnectClient(*c, rig.wServer, &rig.strDb16)) return Fail("client connection " + std::to_string(i));
            aConns.push_back(std::move(c));
        }
        auto threads = [&](int iMs) {
            const Throughput t =
                RunThreads(16, iMs, s.iCap, [&aConns](int i) { return SelectOne(*aConns[static_cast<std::size_t>(i)]); });
            if (t.bFailed) Fail("GetTable SELECT 1 on 16 threads");
            return t.dPerSec;
        };
        AddPaired("GetTable \"SELECT 1\", 16 client threads of 1 process",
                  RunPairs(
                      s, [&](int iMs) { return procs(16, iMs); }, threads),
                  true, ETarget::kAtLeast, 0.9);
        g_notes.push_back("16 client threads of 1 process: the baseline is the 16 client processes above, same load");
    }
    for (Child& ch : aWorkers) EndChild(ch);
}

void GroupBigTable(Rig& rig) {
    const Settings& s = rig.s;
    {
        char** az = nullptr;
        int r = 0, c = 0;
        if (sqlite3_get_table(rig.pLocalDb, kBigSql, &az, &r, &c, nullptr) != SQLITE_OK) return Fail("in-process get_table");
        g_notes.push_back("large table: " + std::to_string(r) + " rows x " + std::to_string(c) +
                          " columns (integer, short text, real), reply frame " + std::to_string(ReplyFrameBytes(az, r, c)) +
                          " bytes; times are per call, table released");
        sqlite3_free_table(az);
    }
    CSQLiteConnection c;
    if (!ConnectClient(c, rig.wServer, &rig.strDb16)) return Fail("client connection for the large table");
    auto sysMs = [&](int) {
        const std::int64_t t0 = NowNs();
        for (int k = 0; k < s.iBigCalls; ++k) {
            CSQLiteTablePtr p = c.GetTable(kBigSql16);
            if (!c.IsConnected() || p->GetRowCount() != s.iBigRows || p->GetColCount() != 3)
                Fail("GetTable of the large table");
        }
        return static_cast<double>(NowNs() - t0) / 1e6 / s.iBigCalls;
    };
    auto baseMs = [&](int) { return InProcessBigMs(rig.pLocalDb, s.iBigCalls, s.iBigRows); };
    sysMs(0);  // grows this connection's buffers on both sides, also in the smoke run
    AddPaired("GetTable of the large table into CSQLiteTable", RunPairs(s, baseMs, sysMs), false, ETarget::kAtMost, 1.3);

    // The table keeps the reply's UTF-8 and makes a cell's UTF-16 form when it is first asked
    // for, so the row above costs a UTF-8-only caller nothing more. What a UTF-16 caller pays:
    // the same call with every cell read once with GetValue (and once with GetValueUtf8).
    auto readAllMs = [&](bool bUtf16) {
        const std::int64_t t0 = NowNs();
        std::size_t iSum = 0;
        for (int k = 0; k < s.iBigCalls; ++k) {
            CSQLiteTablePtr p = c.GetTable(kBigSql16);
            if (!c.IsConnected() || p->GetRowCount() != s.iBigRows || !p->MoveFirst()) Fail("GetTable of the large table");
            do {
                for (int col = 0; col < p->GetColCount(); ++col)
                    iSum += bUtf16 ? static_cast<std::size_t>(p->GetValue(col)[0])
                                   : static_cast<std::size_t>(p->GetValueUtf8(col)[0]);
            } while (p->MoveNext());
        }
        if (iSum == 0) Fail("large table cells");
        return static_cast<double>(NowNs() - t0) / 1e6 / s.iBigCalls;
    };
    AddPaired("  the same, every cell read as UTF-16 (GetValue)", RunPairs(s, baseMs, [&](int) { return readAllMs(true); }),
              false, ETarget::kAtMost, 2.0);
    AddPaired("  the same, every cell read as UTF-8 (GetValueUtf8)",
              RunPairs(s, baseMs, [&](int) { return readAllMs(false); }), false, ETarget::kNone, 0);

    // Attribution: the client's share alone, a CSQLiteTable filled from the same strings in
    // process and released, against the same baseline (its ratio is a fraction of it).
    {
        char** az = nullptr;
        int r = 0, cols = 0;
        if (sqlite3_get_table(rig.pLocalDb, kBigSql, &az, &r, &cols, nullptr) != SQLITE_OK)
            return Fail("in-process get_table");
        auto fillMs = [&](int) {
            const std::int64_t t0 = NowNs();
            for (int k = 0; k < s.iBigCalls; ++k) {
                CSQLiteTable t;
                if (!t.Fill(r, cols, az, (r + 1) * cols)) Fail("CSQLiteTable::Fill");
            }
            return static_cast<double>(NowNs() - t0) / 1e6 / s.iBigCalls;
        };
        AddPaired("  of which CSQLiteTable fill + release alone", RunPairs(s, baseMs, fillMs), false, ETarget::kNone, 0);
        sqlite3_free_table(az);
    }

    // Fresh: a new process on a new connection (the buffers of both sides are per connection);
    // its first call is the sample.
    auto freshMs = [&](int) {
        Child ch;
        if (!SpawnClientWorker(rig.wServer, rig.strDb, ch)) {
            Fail("fresh client process");
            return 0.0;
        }
        Command cmd;
        cmd.eWork = kBigTable;
        WorkerReport r;
        if (!WriteAll(ch.fdTo, &cmd, sizeof cmd) || !ReadAll(ch.fdFrom, &r, sizeof r) || r.bFailed || r.iCount != s.iBigRows)
            Fail("fresh GetTable of the large table");
        EndChild(ch);
        return static_cast<double>(r.iEndNs) / 1e6;
    };
    AddPaired("  the same, first call of a fresh process+connection", RunPairs(s, baseMs, freshMs), false, ETarget::kAtMost,
              2.0);

    // A fresh connection (fresh buffers on both sides, a new handler thread) from this warm
    // process: what is left of the row above without the new process's own warm-up.
    auto freshConnMs = [&](int) {
        CSQLiteConnection f;
        if (!ConnectClient(f, rig.wServer, &rig.strDb16)) {
            Fail("fresh client connection");
            return 0.0;
        }
        const std::int64_t t0 = NowNs();
        {
            CSQLiteTablePtr p = f.GetTable(kBigSql16);
            if (!f.IsConnected() || p->GetRowCount() != s.iBigRows) Fail("GetTable on a fresh connection");
        }
        return static_cast<double>(NowNs() - t0) / 1e6;
    };
    AddPaired("  the same, first call of a fresh connection only", RunPairs(s, baseMs, freshConnMs), false, ETarget::kNone,
              0);
}

// The TLS port against the plain port of the same server, in the same run: the same requests
// on the same number of connections, the plain port as the baseline.
void GroupTls(Rig& rig) {
    const Settings& s = rig.s;
    if (!g_server.Tls()) return Fail("no TLS certificate for the TLS figures");
    const std::uint16_t wTls = g_server.m_wTlsPort.load();
    auto connect = [&](CSQLiteConnection& c, bool bTls, const std::u16string* pDb) {
        c.SetTls(bTls);
        c.SetTlsCa(rig.strCaFile);
        return ConnectClient(c, bTls ? wTls : rig.wServer, pDb);
    };
    constexpr int kConns = 16;
    std::vector<std::unique_ptr<CSQLiteConnection>> aConns[2];
    std::vector<std::unique_ptr<CPingClient>> aPing[2];
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < kConns; ++i) {
            auto c = std::make_unique<CSQLiteConnection>();
            if (!connect(*c, k == 1, &rig.strDb16))
                return Fail(std::string(k ? "TLS" : "plain") + " connection " + std::to_string(i) + ": " +
                            (c->LastErrorTextUtf8() ? c->LastErrorTextUtf8() : ""));
            aPing[k].push_back(std::make_unique<CPingClient>(c->Socket()));
            aConns[k].push_back(std::move(c));
        }
    }
    auto ping = [&](int k, int n, int iMs) {
        const Throughput t =
            RunThreads(n, iMs, s.iCap, [&, k](int i) { return aPing[k][static_cast<std::size_t>(i)]->RoundTrip(); });
        if (t.bFailed) Fail(std::string(k ? "TLS" : "plain") + " PING on " + std::to_string(n) + " connections");
        return t.dPerSec;
    };
    auto select1 = [&](int k, int n, int iMs) {
        const Throughput t =
            RunThreads(n, iMs, s.iCap, [&, k](int i) { return SelectOne(*aConns[k][static_cast<std::size_t>(i)]); });
        if (t.bFailed)
            Fail(std::string(k ? "TLS" : "plain") + " GetTable SELECT 1 on " + std::to_string(n) + " connections");
        return t.dPerSec;
    };
    for (int n : {1, kConns}) {
        const std::string strConns = n == 1 ? "1 connection" : std::to_string(n) + " connections, a thread each";
        AddPaired("TLS: CMD_PING, " + strConns,
                  RunPairs(
                      s, [&](int iMs) { return ping(0, n, iMs); }, [&](int iMs) { return ping(1, n, iMs); }),
                  true, n == kConns ? ETarget::kAtLeast : ETarget::kNone, 0.7);
        AddPaired("TLS: GetTable \"SELECT 1\", " + strConns,
                  RunPairs(
                      s, [&](int iMs) { return select1(0, n, iMs); }, [&](int iMs) { return select1(1, n, iMs); }),
                  true, n == kConns ? ETarget::kAtLeast : ETarget::kNone, 0.7);
    }
    auto connectRate = [&](bool bTls, int iMs) {
        CSQLiteConnection c;
        const Throughput t = RunThreads(1, iMs, s.iCap, [&](int) {
            const bool bOk = connect(c, bTls, nullptr);
            c.Disconnect();
            return bOk;
        });
        if (t.bFailed) Fail(std::string(bTls ? "TLS" : "plain") + " connect + authenticate");
        return t.dPerSec;
    };
    AddPaired("TLS: Connect + handshake + Authenticate + Disconnect",
              RunPairs(
                  s, [&](int iMs) { return connectRate(false, iMs); }, [&](int iMs) { return connectRate(true, iMs); }),
              true, ETarget::kNone, 0);
    g_notes.push_back(
        "TLS figures: baseline is the plain port of the same server with the same client code; "
        "TLS 1.3, OpenSSL's default choice, a P-256 certificate checked against its CA");
}

void GroupConnect(Rig& rig) {
    const Settings& s = rig.s;
    auto base = [&](int iMs) {
        const Throughput t = RunThreads(1, iMs, s.iCap, [&](int) {
            // An authentication-sized request (136-byte body) on a new connection.
            CFloorClient f(136);
            const bool bOk = f.Connect(rig.floor.Port()) && f.RoundTrip();
            f.Close();
            return bOk;
        });
        if (t.bFailed) Fail("floor connect");
        return t.dPerSec;
    };
    CSQLiteConnection c;
    c.SetHost(u"127.0.0.1");
    c.m_wPort = rig.wServer;
    auto sys = [&](int iMs) {
        const Throughput t = RunThreads(1, iMs, s.iCap, [&](int) {
            const bool bOk = c.Connect() && c.Authenticate(kUser16, Digest16().c_str());
            c.Disconnect();
            return bOk;
        });
        if (t.bFailed) Fail("connect + authenticate");
        return t.dPerSec;
    };
    AddPaired("Connect + Authenticate + Disconnect", RunPairs(s, base, sys), true, ETarget::kNone, 0);
    g_notes.push_back("connect floor: connect, one 136-byte request / 8-byte reply, close; a server thread per connection");
}

void GroupIdle(Rig& rig) {
    const Settings& s = rig.s;
    const int n = s.iIdle;
    std::vector<double> aRssMb, aPerConnKb, aServed, aThreads;
    const int iRuns = s.bSmoke ? 1 : std::min(s.iReps, 3);
    for (int run = 0; run < iRuns; ++run) {
        Child srv;
        std::uint32_t iPort = 0;
        std::vector<std::string> args{"--server-child"};
        if (s.bMemstatusOff) args.push_back("--what-if=memstatus-off");
        if (!SpawnSelf(args, srv) || !ReadAll(srv.fdFrom, &iPort, sizeof iPort) || iPort == 0) {
            EndChild(srv);
            return Fail("server child process");
        }
        const std::int64_t iRss0 = ResidentKb(srv.pid);
        std::vector<std::unique_ptr<CSQLiteConnection>> aConns;
        int iAuthed = 0;
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<CSQLiteConnection>();
            if (ConnectClient(*c, static_cast<std::uint16_t>(iPort), nullptr)) ++iAuthed;
            aConns.push_back(std::move(c));
        }
        int iServed = 0;
        CSocketStack st;
        for (auto& c : aConns)
            if (c->IsConnected() && Ping(st, c->Socket())) ++iServed;
        const std::int64_t iRss1 = ResidentKb(srv.pid);
        const std::int64_t iThreads = ThreadCount(srv.pid);
        aConns.clear();
        EndChild(srv);
        if (iAuthed != n || iServed != n)
            Fail(std::to_string(iAuthed) + " of " + std::to_string(n) + " connections authenticated, " +
                 std::to_string(iServed) + " served");
        aServed.push_back(iServed);
        aThreads.push_back(static_cast<double>(iThreads));
        aRssMb.push_back(static_cast<double>(iRss1) / 1024.0);
        aPerConnKb.push_back(static_cast<double>(iRss1 - iRss0) / n);
        if (run == 0)
            g_notes.push_back("idle server: " + Fixed(static_cast<double>(iRss0) / 1024.0, 1) +
                              " MB resident while listening with no connection");
    }
    const std::string strN = std::to_string(n);
    AddPlain(strN + " idle authenticated connections, served after", Fixed(Median(aServed), 0) + "/" + strN, "all",
             Median(aServed) == n ? "met" : "MISSED");
    AddPlain("  server threads at that point", Fixed(Median(aThreads), 0));
    const double dMb = Median(aRssMb);
    AddPlain("  server resident memory (VmRSS)", Fixed(dMb, 1, " MB"), "<= 150 MB", dMb <= 150 ? "met" : "MISSED");
    AddPlain("  resident memory per connection", Fixed(Median(aPerConnKb), 1, " KiB"));
}

int RunAll(Settings s) {
    // The idle connections' two ends are in two processes (the server child inherits the raised
    // limit), so each process needs one descriptor per connection and its own few hundred.
    const std::int64_t iFiles = RaiseFileLimit();
    const std::int64_t iFit = iFiles - 1200;  // what the other groups leave for idle connections
    if (iFit < (s.Wants("idle") ? 100 : 0)) {
        std::fprintf(stderr, "quorvel_bench: the open-files limit (%lld) is too low\n", static_cast<long long>(iFiles));
        return 1;
    }
    if (s.Wants("idle") && iFit < s.iIdle) {
        // Fewer idle connections than asked rather than no table: the figure names its count.
        g_notes.push_back("idle connections: " + std::to_string(iFit) + " instead of " + std::to_string(s.iIdle) +
                          ", as the open-files hard limit (" + std::to_string(iFiles) + ") allows");
        s.iIdle = static_cast<int>(iFit);
    }
    if (!SetUpDatabaseLibrary(s.bMemstatusOff)) {
        std::fprintf(stderr, "quorvel_bench: SQLite is not thread-safe here\n");
        return 1;
    }
    char aTemplate[] = "/tmp/quorvel_bench.XXXXXX";
    if (!mkdtemp(aTemplate)) return 1;
    const std::filesystem::path dir(aTemplate);
    Rig rig(s);
    rig.strDb = (dir / "bench.db").string();
    rig.strDb16 = Widen(rig.strDb);
    {
        // The TLS port's certificate, made for this run.
        const testtls::Certs certs = testtls::Make(dir);
        rig.strCaFile = certs.strCaFile;
        g_server.SetTls(tlsstream::ServerTls::Load(certs.good.strCert, certs.good.strKey, nullptr));
    }
    if (!CreateDatabase(rig.strDb, s.iBigRows) ||
        sqlite3_open_v2(rig.strDb.c_str(), &rig.pLocalDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        Fail("benchmark database");
    } else if ((rig.wServer = StartServer()) == 0) {
        Fail("the server does not listen");
    } else if (!rig.floor.Start()) {
        Fail("the floor server does not listen");
    } else {
        if (s.Wants("ping") || s.Wants("multi")) GroupPing(rig);
        if (s.Wants("select1")) GroupSelectOne(rig);
        if (s.Wants("big")) GroupBigTable(rig);
        if (s.Wants("connect")) GroupConnect(rig);
        if (s.Wants("tls")) GroupTls(rig);
        if (s.Wants("idle")) GroupIdle(rig);
    }
    rig.aFloor.clear();
    rig.floor.Stop();
    sqlite3_close(rig.pLocalDb);
    g_server.StopListening();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    PrintTable(s);
    if (g_bFailed) std::printf("quorvel_bench: some round trips FAILED (see above)\n");
    return g_bFailed ? 1 : 0;
}

bool ParseInt(const char* str, const char* strPrefix, int& out) {
    const std::size_t n = std::strlen(strPrefix);
    if (std::strncmp(str, strPrefix, n) != 0) return false;
    out = std::atoi(str + n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    sockio::Startup();
    if (argc >= 2 && std::strcmp(argv[1], "--server-child") == 0)
        return RunServerChild(argc >= 3 && std::strcmp(argv[2], "--what-if=memstatus-off") == 0);
    if (argc >= 4 && std::strcmp(argv[1], "--client-worker") == 0)
        return RunClientWorker(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);

    Settings s;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--smoke") == 0) {
            s.bSmoke = true;
        } else if (std::strcmp(a, "--system-only") == 0) {
            s.bSystemOnly = true;
        } else if (std::strcmp(a, "--what-if=memstatus-off") == 0) {
            s.bMemstatusOff = true;
        } else if (ParseInt(a, "--reps=", s.iReps) || ParseInt(a, "--run-ms=", s.iRunMs) ||
                   ParseInt(a, "--idle=", s.iIdle)) {
        } else if (std::strncmp(a, "--only=", 7) == 0) {
            std::string str = a + 7;
            for (std::size_t p = 0; p <= str.size();) {
                const std::size_t q = std::min(str.find(',', p), str.size());
                s.setOnly.insert(str.substr(p, q - p));
                p = q + 1;
            }
        } else {
            std::fprintf(stderr,
                         "usage: quorvel_bench [--smoke] [--reps=N] [--run-ms=N] [--idle=N]\n"
                         "                     [--only=ping,multi,select1,big,connect,tls,idle] [--system-only]\n"
                         "                     [--what-if=memstatus-off]\n");
            return 2;
        }
    }
    if (s.bSmoke) {
        s.iReps = 1;
        s.iCap = 20;
        s.iBigCalls = 1;
        s.iIdle = std::min(s.iIdle, 100);
    }
    if (s.iReps < 1 || s.iRunMs < 1 || s.iIdle < 1) return 2;
    const int rc = RunAll(s);
    sockio::Cleanup();
    return rc;
}
