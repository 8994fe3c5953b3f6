// An open SQLite handle with one owner: closed when the owner lets it go (replaced, reset or
// destroyed), so no path can leave it open or close it twice.
#pragma once

#include <memory>

struct sqlite3;

struct SqliteClose {
    void operator()(sqlite3* pDb) const noexcept;  // sqlite3_close
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;
