// A process-wide ceiling on the memory SQLite may hold, so that no mix of statements on any
// number of connections can take the host to its out-of-memory killer: an allocation that would
// pass the ceiling fails, and the statement that asked for it ends with SQLITE_NOMEM.
//
// SQLite's own hard heap limit works only with its memory statistics on, which take one
// process-wide lock on every allocation and so serialise all connections. The ceiling here wraps
// SQLite's allocator instead: each thread keeps its own running count and adds it to the shared
// one only when it has moved by more than a small step, so the ceiling holds to within that step
// per thread, and costs no lock.
#pragma once

#include <cstdint>

// Installs the wrapper. Must run before SQLite is first used (it is part of InitDatabaseLibrary);
// false when SQLite refused it (the library had already started).
bool InstallHeapCeiling();
// Sets the ceiling in bytes; 0 or less: none. May be called at any time.
void SetHeapCeiling(std::int64_t iBytes);
std::int64_t HeapCeiling();
// What SQLite holds now, as far as the shared count knows (to within a step per thread).
std::int64_t HeapInUse();
// Adds this thread's running count to the shared one; a thread that ends calls it last.
void FlushHeapCount();
// The default ceiling for this machine: half of the physical memory, or of the memory limit of
// the process's control group when that is lower.
std::int64_t DefaultHeapCeiling();
