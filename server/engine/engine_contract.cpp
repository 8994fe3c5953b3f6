/*
 * Cuts requested SQLite open flags down to what the rights allow: rights 1 with flags 6 give 1,
 * read-only.
 */
#include "engine_contract.h"

#include <sqlite3.h>

std::int32_t RightsToOpenFlags(std::int32_t iRights, std::int32_t iRequested) {
    std::int32_t f = iRequested & (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!(iRights & RIGHT_WRITE)) {
        f &= ~SQLITE_OPEN_READWRITE;
        if (iRights & RIGHT_READ) f |= SQLITE_OPEN_READONLY;
    }
    if (!(iRights & RIGHT_CREATE)) f &= ~SQLITE_OPEN_CREATE;
    return f;
}
