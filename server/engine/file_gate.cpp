#include "file_gate.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "data_root.h"
#include "engine_contract.h"

namespace {

thread_local const FilePolicy* t_pPolicy = nullptr;

sqlite3_vfs g_gate;
sqlite3_vfs* g_pBase = nullptr;
bool g_bRegistered = false;

constexpr int kCompanionFlags = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
constexpr int kAccessFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

int GateOpen(sqlite3_vfs*, sqlite3_filename zName, sqlite3_file* pFile, int flags, int* pOutFlags) {
    // SQLite expects pMethods to be null on a failed open, so that it does not close the file.
    pFile->pMethods = nullptr;
    int iFlags = flags;
    if (zName) {
        const FilePolicy* pPolicy = t_pPolicy;
        iFlags = pPolicy ? DecideOpen(*pPolicy, zName, flags) : -1;
        if (iFlags < 0) return SQLITE_CANTOPEN;
    }
    return g_pBase->xOpen(g_pBase, zName, pFile, iFlags, pOutFlags);
}

// Names are made full paths here, before SQLite derives the journal's and the WAL's from them:
// under a data root, relative to it and resolved, so that every later step sees the real place.
int GateFullPathname(sqlite3_vfs*, const char* zName, int nOut, char* zOut) {
    const FilePolicy* pPolicy = t_pPolicy;
    if (!pPolicy || !pPolicy->pDataRoot || !pPolicy->pDataRoot->m_bConfined)
        return g_pBase->xFullPathname(g_pBase, zName, nOut, zOut);
    try {
        const std::optional<std::string> strPath = dataroot::Resolve(*pPolicy->pDataRoot, zName ? zName : "");
        if (!strPath || strPath->size() >= static_cast<size_t>(nOut)) return SQLITE_CANTOPEN;
        std::memcpy(zOut, strPath->c_str(), strPath->size() + 1);
        return SQLITE_OK;
    } catch (...) {
        return SQLITE_CANTOPEN;  // out of memory: refused rather than unchecked
    }
}

// Whether a full path may be used under policy's data root (always without one). A database
// file is resolved again, links included; a journal or WAL beside one that passed need only
// lie under the root by name.
bool InsideDataRoot(const FilePolicy& policy, const char* strPath, bool bCompanion) {
    const dataroot::Confinement* pRoot = policy.pDataRoot;
    if (!pRoot || !pRoot->m_bConfined) return true;
    if (pRoot->m_strRoot.empty() || !strPath) return false;
    try {
        if (bCompanion) return dataroot::IsInside(pRoot->m_strRoot, strPath);
        const std::optional<std::string> strResolved = dataroot::ConfinedPath(pRoot->m_strRoot, strPath);
        return strResolved.has_value();
    } catch (...) {
        return false;
    }
}

int GateDelete(sqlite3_vfs*, const char* zName, int syncDir) {
    const FilePolicy* pPolicy = t_pPolicy;
    if (!pPolicy || !MayDelete(*pPolicy, zName)) return SQLITE_IOERR_DELETE;
    return g_pBase->xDelete(g_pBase, zName, syncDir);
}

}  // namespace

int DecideOpen(const FilePolicy& policy, const char* strPath, int iFlags) {
    if (!strPath) return iFlags;  // SQLite's own temporary file, named and deleted by itself
    if (!InsideDataRoot(policy, strPath, (iFlags & kCompanionFlags) != 0)) return -1;
    if (iFlags & kCompanionFlags) return iFlags;
    int f = iFlags;
    if (!(policy.iRights & RIGHT_WRITE)) f = (f & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    if (!(policy.iRights & RIGHT_CREATE)) f &= ~SQLITE_OPEN_CREATE;
    if (!(f & (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE))) return -1;
    // Read-only and read-write together would be no request at all.
    if ((f & kAccessFlags) == (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE)) return -1;
    return f;
}

bool MayDelete(const FilePolicy& policy, const char* strPath) {
    return strPath != nullptr && (policy.iRights & RIGHT_WRITE) != 0 && InsideDataRoot(policy, strPath, true);
}

bool RegisterFileGate() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pBase = sqlite3_vfs_find(nullptr);
        if (!g_pBase) return;
        g_gate = *g_pBase;
        g_gate.pNext = nullptr;
        g_gate.zName = kGateVfsName;
        g_gate.xOpen = GateOpen;
        g_gate.xDelete = GateDelete;
        g_gate.xFullPathname = GateFullPathname;
        g_bRegistered = sqlite3_vfs_register(&g_gate, 0) == SQLITE_OK;
    });
    return g_bRegistered;
}

void RebaseFileGate(sqlite3_vfs* pBase) {
    if (pBase) g_pBase = pBase;
}

CFilePolicyScope::CFilePolicyScope(const FilePolicy* pPolicy) : m_pPrevious(t_pPolicy) { t_pPolicy = pPolicy; }

CFilePolicyScope::~CFilePolicyScope() { t_pPolicy = m_pPrevious; }
