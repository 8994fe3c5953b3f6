// The client library: one CSQLiteConnection per server connection, with one operation per remote
// call, and the UTF-16 <-> UTF-8 conversion of the texts that cross the wire.
//
// How to use it: assign m_wPort, SetHost, Connect, then Authenticate with the user name and the
// password digest (PasswordDigestHex / MakePasswordDigest of digest.h: 128 lowercase hexadecimal
// digits), Open a database by its path on the server, and Exec / GetTable / Changes /
// LastInsertRowid / LibVersion / Close. Disconnect (or destruction) ends the connection.
//
// Blocking: every operation runs on the caller's thread and blocks until its exchange is over: name
// resolution, connect, send and receive have no time-outs.
//
// Threads: the exchanges share one message buffer per kind of request for the whole process, on
// every connection. So no two operations may run at the same time, on the same connection or on
// different ones: use the library from one thread at a time. It takes no locks.
//
// Failures are reported by return values only, never by exceptions (std::bad_alloc aside):
//   - not connected: nothing is sent and each operation returns its failure value (false, -1,
//     null, an empty table);
//   - the request not sent whole, or the reply not received whole, or longer than the frame limit,
//     or too short / inconsistent for its results: failure value, and the connection is closed
//     (Disconnect), so that no later call reads leftovers of that reply;
//   - the server refused (not authorised, no database open, failed while serving): failure value,
//     the connection stays open and the last error is untouched;
//   - SQLite reported an error (Open, Exec, GetTable): failure value, and its result code and
//     error text become the last error (LastError, LastErrorText).
// After any call, IsConnected() false (or Socket() == -1) means the library closed the connection.
//
// Texts in: zero-terminated UTF-16, null allowed wherever noted; a null text is sent as the empty
// string. The std::u16string_view overloads send the viewed units; the wire text ends at its first
// zero unit. A text that is not valid UTF-16 (an unpaired surrogate) is sent as the empty string.
// Texts out: UTF-16; a reply text that is not valid UTF-8 reads as the empty text.
//
// The socket layer must be started (sockio::Startup) before the first Connect and released
// (sockio::Cleanup) after the last connection is gone; the library does neither.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sockio.h"
#include "sqlite_table.h"

struct addrinfo;

// One UTF-16 argument converted to UTF-8 for the wire, for the duration of one call.
// Built from null: the empty text, length 0.
class UTF8MBSTR {
public:
    explicit UTF8MBSTR(const char16_t* str);
    explicit UTF8MBSTR(std::u16string_view str);
    virtual ~UTF8MBSTR();
    UTF8MBSTR(const UTF8MBSTR&) = delete;
    UTF8MBSTR& operator=(const UTF8MBSTR&) = delete;

    // The zero-terminated UTF-8 text (never null); empty when the source was not valid UTF-16.
    const char* c_str() const { return m_strUtf8.get(); }
    operator const char*() const { return m_strUtf8.get(); }
    // The length of the source in UTF-16 code units (not bytes), without its terminator.
    std::int32_t Length() const { return m_iLength; }

private:
    std::unique_ptr<char[]> m_strUtf8;
    std::int32_t m_iLength;
};

// A UTF-8 text in a new buffer of (byte length + 1) UTF-16 units, zero-filled behind the
// converted text; null for null. A text that is not valid UTF-8 gives the empty text.
std::unique_ptr<char16_t[]> Utf8ToUtf16(const char* str);

class CSQLiteConnection {
public:
    // Disconnected; port 1278, no host, no last error.
    CSQLiteConnection();
    // Disconnects; releases the host text and the last error.
    ~CSQLiteConnection();
    CSQLiteConnection(const CSQLiteConnection&) = delete;
    CSQLiteConnection& operator=(const CSQLiteConnection&) = delete;

    // Stores a copy of the host name or dotted IPv4 address for the next Connect; null stores no
    // host (Connect then asks the resolver without a node name, which gives the local host).
    // Does not touch the connection.
    void SetHost(const char16_t* strHost);
    void SetHost(std::u16string_view strHost);

    // Resolves the host (IPv4, TCP) and connects one socket to the first address that accepts,
    // trying the resolver's addresses in order. True when connected; the last error is then reset.
    // False, changing nothing, when already connected. False when the host cannot be converted
    // or resolved, no socket can be had, or no address accepts (no socket is left open then).
    bool Connect();
    // Closes the socket and releases the address list; keeps host, port and the last error.
    // Safe in any state.
    void Disconnect();

    // Sends the user name and the password digest (either may be null). True when the server
    // accepted them; false when it refused (the connection then holds no rights, even if an
    // earlier Authenticate succeeded) or the exchange failed. Leaves the last error alone.
    bool Authenticate(const char16_t* strUser, const char16_t* strDigest);
    bool Authenticate(std::u16string_view strUser, std::u16string_view strDigest);

    // Opens the database file at this path on the server, asking for read-write and create; the
    // server narrows that to the user's rights (read-only for a user who may only read). True when
    // SQLite opened it; on failure the server keeps any database it had open. An SQLite error
    // becomes the last error.
    bool Open(const char16_t* strPath);
    bool Open(std::u16string_view strPath);

    // Closes the connection's database on the server, if it has one. True when the server did.
    bool Close();

    // Rows changed by the most recent statement on the server's database; -1 on failure
    // (for instance no database open, or not authenticated).
    std::int32_t Changes();

    // The low 32 bits of the last inserted row id (so 2^32 + 1 gives 1); -1 on failure.
    std::int32_t LastInsertRowid();

    // The version text of the server's SQLite library, as a new text owned by the caller. Null when
    // the call failed or the server sent no text.
    std::unique_ptr<char16_t[]> LibVersion();

    // Runs SQL that returns no table. True when SQLite reported success; an SQLite error becomes the
    // last error.
    bool Exec(const char16_t* strSql);
    bool Exec(std::u16string_view strSql);

    // Runs SQL and returns its whole result table. Always returns a handle that owns a new table:
    // filled from the reply, or empty when the call failed (including a malformed reply, which
    // also closes the connection). Success is not reported separately: look at LastError() and
    // IsConnected(). An SQLite error becomes the last error (the table then has 0 rows and
    // 0 columns, as SQLite reports).
    CSQLiteTablePtr GetTable(const char16_t* strSql);
    CSQLiteTablePtr GetTable(std::u16string_view strSql);

    // --- state, for reading ---
    // True between a successful Connect and the next Disconnect (called by the caller or by the
    // library after a transport failure).
    bool IsConnected() const { return m_bConnected; }
    // The connected socket, or -1 when there is none.
    sockio::Socket Socket() const { return m_iSocket; }
    // Whether the resolver's address list of the last Connect is still held.
    bool HasAddressList() const { return m_pAddrInfo != nullptr; }
    // The stored host text, or null.
    const char16_t* Host() const { return m_strHost.get(); }
    // The last nonzero SQLite result code reported by Open, Exec or GetTable since the last
    // successful Connect (0 when none). Successful calls never clear it.
    std::int32_t LastError() const { return m_iLastError; }
    // The error text that came with the last reported SQLite failure, or null. The text belongs to
    // the connection and is valid until the next Connect, Open, Exec or GetTable.
    const char16_t* LastErrorText() const { return m_strLastError.get(); }

private:
    bool OpenUtf8(const UTF8MBSTR& path);
    bool ExecUtf8(const UTF8MBSTR& sql);
    CSQLiteTablePtr GetTableUtf8(const UTF8MBSTR& sql);
    bool AuthenticateUtf8(const UTF8MBSTR& user, const UTF8MBSTR& digest);
    // Closes the connection after a status that leaves the byte stream unusable.
    void AfterExchange(std::int32_t iStatus);
    // Takes the result code and error text of an Open, Exec or GetTable reply into the last error.
    void TakeLastError(std::int32_t iResult, const std::optional<std::string>& strErrText);

    sockio::Socket m_iSocket;
    addrinfo* m_pAddrInfo;

public:
    // The server's port (1278 unless assigned); the caller assigns it before Connect.
    std::uint16_t m_wPort;

private:
    std::unique_ptr<char16_t[]> m_strHost;
    bool m_bConnected;
    std::int32_t m_iLastError;
    std::unique_ptr<char16_t[]> m_strLastError;
};
