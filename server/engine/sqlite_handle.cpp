/*
 * Defines the deleter here, so the header can leave sqlite3 merely declared.
 */
#include "sqlite_handle.h"

#include <sqlite3.h>

void SqliteClose::operator()(sqlite3* pDb) const noexcept { sqlite3_close(pDb); }
