/*
 * Puts counting functions in front of the allocator SQLite already had and refuses a request that
 * would take the total past the ceiling. InstallHeapCeiling saves the original table in g_base,
 * and each wrapper does its real work through that table. Sizes go through Count, which gathers
 * them per thread in t_iDelta before they reach g_iUsed; Fits adds the two up. The ceiling starts
 * at 0, which means none, so nothing is refused until SetHeapCeiling has stored a positive value.
 */
#include "heap_ceiling.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "decimal.h"

namespace {

sqlite3_mem_methods g_base{};
bool g_bInstalled = false;
std::atomic<std::int64_t> g_iUsed{0};
std::atomic<std::int64_t> g_iCeiling{0};
// A thread's count is added to the shared one once it has moved this far.
constexpr std::int64_t kStep = 64 * 1024;
// Can be negative: a thread that frees blocks another thread allocated counts down from zero.
thread_local std::int64_t t_iDelta = 0;

// With 60,000 bytes already gathered, 8,000 more make 68,000, which is past 65,536: all of it
// moves to g_iUsed and the thread starts again at 0.
void Count(std::int64_t iBytes) {
    t_iDelta += iBytes;
    if (t_iDelta > kStep || t_iDelta < -kStep) {
        g_iUsed.fetch_add(t_iDelta, std::memory_order_relaxed);
        t_iDelta = 0;
    }
}

// With a ceiling of 1,000,000, a shared count of 900,000 and 50,000 of this thread's own, a
// request for 50,000 still fits and one for 50,001 does not.
bool Fits(std::int64_t iMore) {
    const std::int64_t iCeiling = g_iCeiling.load(std::memory_order_relaxed);
    return iCeiling <= 0 || g_iUsed.load(std::memory_order_relaxed) + t_iDelta + iMore <= iCeiling;
}

void* CeilingMalloc(int n) {
    const std::int64_t iSize = g_base.xRoundup(n);
    if (!Fits(iSize)) return nullptr;
    void* p = g_base.xMalloc(n);
    // Counts what xSize reports, the same measure CeilingFree subtracts, so a block's two entries
    // cancel out.
    if (p) Count(g_base.xSize(p));
    return p;
}

void CeilingFree(void* p) {
    if (!p) return;
    // The size must be read before xFree, after which the block is no longer valid.
    Count(-static_cast<std::int64_t>(g_base.xSize(p)));
    g_base.xFree(p);
}

void* CeilingRealloc(void* p, int n) {
    const std::int64_t iOld = g_base.xSize(p);
    const std::int64_t iNew = g_base.xRoundup(n);
    // Only growth is checked, so a block can still shrink when the total is above a ceiling that
    // was lowered later.
    if (iNew > iOld && !Fits(iNew - iOld)) return nullptr;
    void* q = g_base.xRealloc(p, n);
    // A failed xRealloc leaves the old block in place and still counted, so the count stays as it
    // is.
    if (q) Count(static_cast<std::int64_t>(g_base.xSize(q)) - iOld);
    return q;
}

int CeilingSize(void* p) { return g_base.xSize(p); }
int CeilingRoundup(int n) { return g_base.xRoundup(n); }
int CeilingInit(void* pAppData) { return g_base.xInit(pAppData); }
void CeilingShutdown(void* pAppData) { g_base.xShutdown(pAppData); }

std::int64_t ReadNumber(const char* strPath) {
    std::ifstream f(strPath);
    std::string s;
    if (!(f >> s)) return 0;
    // Anything but digits ("max") is none, and so is a number beyond any real limit.
    return static_cast<std::int64_t>(decimal::Digits(s, 19).value_or(0));
}

}  // namespace

bool InstallHeapCeiling() {
    if (g_bInstalled) return true;
    // Must come before the wrappers are set: they call through g_base, which this fills.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_base) != SQLITE_OK || !g_base.xMalloc) return false;
    sqlite3_mem_methods wrapper = g_base;
    wrapper.xMalloc = CeilingMalloc;
    wrapper.xFree = CeilingFree;
    wrapper.xRealloc = CeilingRealloc;
    wrapper.xSize = CeilingSize;
    wrapper.xRoundup = CeilingRoundup;
    wrapper.xInit = CeilingInit;
    wrapper.xShutdown = CeilingShutdown;
    g_bInstalled = sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapper) == SQLITE_OK;
    return g_bInstalled;
}

void SetHeapCeiling(std::int64_t iBytes) { g_iCeiling.store(iBytes > 0 ? iBytes : 0, std::memory_order_relaxed); }

std::int64_t HeapCeiling() { return g_iCeiling.load(std::memory_order_relaxed); }

std::int64_t HeapInUse() { return g_iUsed.load(std::memory_order_relaxed) + t_iDelta; }

void FlushHeapCount() {
    if (t_iDelta != 0) g_iUsed.fetch_add(t_iDelta, std::memory_order_relaxed);
    t_iDelta = 0;
}

// A host with 8 GiB whose group allows 2 GiB gets 1 GiB. When neither figure can be read the
// result is 0, which SetHeapCeiling takes as no ceiling.
std::int64_t DefaultHeapCeiling() {
    const long iPages = ::sysconf(_SC_PHYS_PAGES);
    const long iPageSize = ::sysconf(_SC_PAGESIZE);
    std::int64_t iMemory = iPages > 0 && iPageSize > 0 ? std::int64_t{iPages} * iPageSize : 0;
    // The process's own control group (cgroup v2: the line "0::/path"); "max" reads as none.
    std::string strGroup;
    {
        std::ifstream f("/proc/self/cgroup");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("0::", 0) == 0) strGroup = line.substr(3);
    }
    std::int64_t iGroup = ReadNumber(("/sys/fs/cgroup" + strGroup + "/memory.max").c_str());
    if (iGroup <= 0) iGroup = ReadNumber("/sys/fs/cgroup/memory.max");
    if (iGroup > 0 && (iMemory == 0 || iGroup < iMemory)) iMemory = iGroup;
    return iMemory / 2;
}
