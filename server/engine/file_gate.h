// The file gate: the one place that decides which files SQLite may open or delete on a
// connection's behalf.
//
// Every database a connection opens is opened through the gate's file system layer (a VFS that
// wraps the system's default one), so every file SQLite touches for it passes here: the main
// database, ATTACH, VACUUM INTO, the rollback journal, the WAL and the super-journal. The layer
// does not know connections; the handler thread says whose request it is serving with a
// CFilePolicyScope, and the layer asks DecideOpen / MayDelete with that policy. A thread with no
// policy in force gets SQLite's own nameless temporary files and nothing else.
//
// The rules (see DecideOpen): SQLite's own temporary files (no name) are always let through. A
// database file (anything named that is not a journal or WAL) loses the create flag unless the
// user has the create right, and is opened read-only unless the user has the write right, so a
// file that does not exist cannot be made without the create right, and a user without write
// never holds a writable database file. Journals and WAL files are companions of a database file
// that already passed the gate and keep the flags SQLite asks for.
//
// With a data root (DataRoot), the layer's full-path step takes every name a connection gives
// (open, ATTACH, VACUUM INTO) relative to the root and refuses, as SQLite's cannot-open, a name
// that resolves outside it (data_root.h); DecideOpen and MayDelete then refuse any full path
// outside the root as well.
//
// Adding a rule: put it in DecideOpen and MayDelete, reading what it needs from FilePolicy. Both
// get the full path SQLite will use.
#pragma once

#include <cstdint>

struct sqlite3_vfs;

// What the gate knows of the connection whose request is being served.
namespace dataroot {
struct Confinement;
}

struct FilePolicy {
    std::int32_t iRights = 0;                          // the RIGHT_* bits of the connection's user
    const dataroot::Confinement* pDataRoot = nullptr;  // null: paths as the client names them
};

// The name under which the gate's file system layer is registered (not as the default).
inline constexpr const char* kGateVfsName = "quorvel-gate";

// The SQLite open flags to use for a file SQLite wants to open with iFlags for policy's
// connection, or -1 when it may not be opened at all. strPath is the full path, or null for a
// temporary file SQLite names itself.
int DecideOpen(const FilePolicy& policy, const char* strPath, int iFlags);
// Whether policy's connection may have the file at strPath deleted (SQLite deletes journals and
// WAL files when it is done with them). Only a user with the write right may.
bool MayDelete(const FilePolicy& policy, const char* strPath);

// Registers the gate's layer over the current default file system layer; once per process, safe
// to call again. False when it could not be registered.
bool RegisterFileGate();
// For a test harness that must keep every file off the disk: what the gate lets through goes to
// pBase (a layer of the harness's own) instead of the system's default layer. Call before any
// database is opened through the gate.
void RebaseFileGate(sqlite3_vfs* pBase);

// Puts policy in force for SQLite calls made on this thread until the scope ends (the previous
// policy, if any, is back in force then). The policy must outlive the scope.
class CFilePolicyScope {
public:
    explicit CFilePolicyScope(const FilePolicy* pPolicy);
    ~CFilePolicyScope();
    CFilePolicyScope(const CFilePolicyScope&) = delete;
    CFilePolicyScope& operator=(const CFilePolicyScope&) = delete;

private:
    const FilePolicy* m_pPrevious;
};
