// A program outside the tree that uses the installed client library, as its README shows:
//   client HOST PORT USER PASSWORD DBPATH
// It writes a row into DBPATH on the server and reads it back. Exit 0 and "rows 1 value 42"
// when every call worked; a non-zero code naming the step that failed otherwise.
#include <tambrel/digest.h>
#include <tambrel/sockio.h>
#include <tambrel/sqlite_connection.h>
#include <tambrel/sqlite_table.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::u16string Widen(const char* p) {  // ASCII arguments only
    std::u16string s;
    for (; *p; ++p) s += static_cast<char16_t>(static_cast<unsigned char>(*p));
    return s;
}

std::string Narrow(const char16_t* p) {
    std::string s;
    for (; p && *p; ++p) s += *p < 0x80 ? static_cast<char>(*p) : '?';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: client HOST PORT USER PASSWORD DBPATH\n");
        return 64;
    }
    sockio::Startup();
    int rc = 0;
    {
        CSQLiteConnection conn;
        conn.SetHost(Widen(argv[1]));
        conn.m_wPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
        char16_t digest[kDigestChars + 1];
        MakePasswordDigest(Widen(argv[4]).c_str(), digest);
        if (!conn.Connect()) {
            rc = 1;
        } else if (!conn.Authenticate(Widen(argv[3]), digest)) {
            rc = 2;
        } else if (!conn.Open(Widen(argv[5]))) {
            std::printf("open failed: %d %s\n", conn.LastError(), Narrow(conn.LastErrorText()).c_str());
            rc = 3;
        } else if (!conn.Exec(u"create table if not exists t(a); delete from t; insert into t values (42);")) {
            rc = 4;
        } else {
            CSQLiteTablePtr table = conn.GetTable(u"select a from t");
            if (table->GetRowCount() != 1 || !table->MoveFirst()) {
                rc = 5;
            } else {
                std::printf("rows %d value %s\n", table->GetRowCount(), Narrow(table->GetValue(0)).c_str());
            }
            conn.Close();
        }
    }
    sockio::Cleanup();
    return rc;
}
