// The client library: one CSQLiteConnection per server connection, with one operation per remote
// call, and the UTF-16 <-> UTF-8 conversion of the texts that cross the wire.
//
// How to use it: assign m_wPort, SetHost, Connect, then Authenticate with the user name and the
// password digest (PasswordDigestHex / MakePasswordDigest of digest.h, or PasswordDigestUtf8 below:
// 128 lowercase hexadecimal digits), Open a database by its path on the server, and Exec /
// GetTable / Changes / LastInsertRowid / LibVersion / Close. Disconnect (or destruction) ends the
// connection.
//
// Threads: each connection owns its message buffer, so separate connections may be used from
// separate threads at the same time (a pool, one connection per worker). One connection is used by
// one thread at a time: its calls must not overlap (hand it over between threads with the usual
// synchronisation, e.g. a mutex or a queue). Tables returned by GetTable belong to the caller and
// are independent of the connection. The library takes no locks of its own.
//
// Blocking and time-outs: every operation runs on the caller's thread and blocks until its exchange
// is over. By default nothing is bounded. SetTimeouts(connectMs, ioMs) bounds Connect (the
// connection attempts over all addresses; the name lookup itself is not bounded, and needs no
// waiting for a numeric address or a name in /etc/hosts) and every later wait of a remote
// operation for the server to take the request or to send the next bytes of its reply. When a
// time-out passes, the call returns its failure value, the connection is closed (its byte stream
// is no longer usable) and the last error is kErrorTimedOut with a text that says so.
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
//     error text become the last error (LastError, LastErrorText);
//   - a time-out (see above) or a UTF-8 argument that is not valid UTF-8: failure value, and the
//     last error is kErrorTimedOut or kErrorInvalidUtf8 (codes SQLite never uses) with its text.
// After any call, IsConnected() false (or Socket() == -1) means the library closed the connection.
//
// Texts in: UTF-16 (zero-terminated, or std::u16string_view), or UTF-8 (std::string_view).
// UTF-16: null allowed wherever noted and sent as the empty string; a std::u16string_view sends
// the viewed units; the wire text ends at its first zero unit; a text that is not valid UTF-16
// (an unpaired surrogate) is sent as the empty string. UTF-8: sent as it is, with no conversion;
// the wire text ends at its first zero byte; a text that is not valid UTF-8 is not sent at all
// (the call fails with kErrorInvalidUtf8 and the connection stays as it was).
// Texts out: UTF-16 (LastErrorText, LibVersion, the table's GetColName/GetValue) or UTF-8
// (LastErrorTextUtf8, LibVersionUtf8, GetColNameUtf8/GetValueUtf8), the same text either way; a
// reply text that is not valid UTF-8 reads as the empty text in both.
//
// TLS: SetTls(true) before Connect makes the connection a TLS session (for a server's TLS port;
// the frames inside are the same). The server's certificate is checked against the system's trust
// store, or the CA file or folder given with SetTlsCa, and its names against the host given to
// SetHost (a name, or a numeric address against the certificate's IP entries), unless
// SetTlsVerify(false) turns both checks off for a test set-up. The handshake is part of Connect
// and shares its time-out (10 s when no connect time-out is set, so a server that is not a TLS
// port cannot hold Connect). When it fails (no TLS on the other side, a certificate that does not
// verify, a handshake cut off), Connect returns false with no socket left open, and the last error
// is kErrorTls (kErrorTimedOut for a time-out) with a text that says why.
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
class CSocketStack;
struct ExchangeLink;
namespace tlsstream {
class ClientTls;
}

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

// The password digest of a UTF-8 password (the same 128 lowercase hexadecimal digits as
// MakePasswordDigest gives for the same characters in UTF-16), or nullopt when the text is not
// valid UTF-8. The password ends at its first zero byte, as MakePasswordDigest's at its zero unit.
std::optional<std::string> PasswordDigestUtf8(std::string_view strPassword);

class CSQLiteConnection {
public:
    // Last-error codes of the library itself (SQLite's result codes are never negative).
    static constexpr std::int32_t kErrorTimedOut = -1;     // a time-out of SetTimeouts passed
    static constexpr std::int32_t kErrorInvalidUtf8 = -2;  // a UTF-8 argument was not valid UTF-8
    static constexpr std::int32_t kErrorNoResult = -3;     // LastResult: no SQLite result came
    static constexpr std::int32_t kErrorTls = -4;          // the TLS handshake or its trust failed
    // The handshake's bound when no connect time-out is set.
    static constexpr std::int32_t kDefaultTlsHandshakeMs = 10000;

    // Disconnected; port 1278, no host, no last error.
    CSQLiteConnection();
    // Disconnects; releases the host text and the last error.
    ~CSQLiteConnection();
    CSQLiteConnection(const CSQLiteConnection&) = delete;
    CSQLiteConnection& operator=(const CSQLiteConnection&) = delete;

    // Stores a copy of the host name or numeric IPv4 / IPv6 address for the next Connect; null
    // stores no host (Connect then asks the resolver without a node name, which gives the local
    // host). Does not touch the connection.
    void SetHost(const char16_t* strHost);
    void SetHost(std::u16string_view strHost);
    // The same from UTF-8 (a name, or a numeric IPv4 or IPv6 address); the host ends at a zero byte.
    void SetHost(std::string_view strHost);

    // Time-outs in milliseconds, 0 (the default) for none; negative counts as 0. See the head of
    // this file. The I/O bound applies at once to a connection that is already up.
    void SetTimeouts(std::int32_t iConnectMs, std::int32_t iIoMs);
    std::int32_t ConnectTimeout() const { return m_iConnectTimeoutMs; }
    std::int32_t IoTimeout() const { return m_iIoTimeoutMs; }

    // TLS for the next Connect (default: off, a plain connection). See the head of this file.
    void SetTls(bool bTls);
    bool Tls() const { return m_bTls; }
    // The CA certificates to trust instead of the system's store: a PEM file, a folder of them
    // (OpenSSL's hashed names), or both; both empty (the default): the system's trust store.
    void SetTlsCa(std::string_view strCaFile, std::string_view strCaFolder = {});
    // One path that names either: a folder is taken as the CA folder, anything else as the CA
    // file; empty: the system's trust store. (The programs' TAMBREL_TLS_CA and --tls-ca.)
    void SetTlsCaPath(std::string_view strPath);
    // False accepts any certificate for any name: for test set-ups only. Default true.
    void SetTlsVerify(bool bVerify);
    // Whether the connection that is up is a TLS session.
    bool IsTls() const;

    // Resolves the host (IPv6 and IPv4, TCP) and connects a socket to the first address that
    // accepts, trying the resolver's addresses in order. True when connected; the last error is
    // then reset. False, changing nothing, when already connected. False when the host cannot be
    // converted or resolved, or no address accepts in time, or (with SetTls) the TLS handshake
    // fails (no socket is left open then; a time-out or a TLS failure also sets the last error).
    bool Connect();
    // Closes the socket and releases the address list; keeps host, port and the last error.
    // Safe in any state.
    void Disconnect();

    // Sends the user name and the password digest (either may be null). True when the server
    // accepted them; false when it refused (the connection then holds no rights, even if an
    // earlier Authenticate succeeded) or the exchange failed. Leaves the last error alone (but for
    // a time-out or a UTF-8 argument that is not valid UTF-8).
    bool Authenticate(const char16_t* strUser, const char16_t* strDigest);
    bool Authenticate(std::u16string_view strUser, std::u16string_view strDigest);
    bool Authenticate(std::string_view strUser, std::string_view strDigest);

    // Opens the database file at this path on the server, asking for read-write and create; the
    // server narrows that to the user's rights (read-only for a user who may only read). True when
    // SQLite opened it; on failure the server keeps any database it had open. An SQLite error
    // becomes the last error.
    bool Open(const char16_t* strPath);
    bool Open(std::u16string_view strPath);
    bool Open(std::string_view strPath);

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
    // The same in UTF-8; nullopt when the call failed or the server sent no text.
    std::optional<std::string> LibVersionUtf8();

    // Runs SQL that returns no table. True when SQLite reported success; an SQLite error becomes the
    // last error.
    bool Exec(const char16_t* strSql);
    bool Exec(std::u16string_view strSql);
    bool Exec(std::string_view strSql);

    // Runs SQL and returns its whole result table. Always returns a handle that owns a new table:
    // filled from the reply, or empty when the call failed (including a malformed reply, which
    // also closes the connection). Success is not reported separately: look at LastError() and
    // IsConnected(). An SQLite error becomes the last error (the table then has 0 rows and
    // 0 columns, as SQLite reports).
    CSQLiteTablePtr GetTable(const char16_t* strSql);
    CSQLiteTablePtr GetTable(std::u16string_view strSql);
    CSQLiteTablePtr GetTable(std::string_view strSql);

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
    // successful Connect (0 when none), or kErrorTimedOut / kErrorInvalidUtf8. Successful calls
    // never clear it.
    std::int32_t LastError() const { return m_iLastError; }
    // How the most recent Open, Exec or GetTable ended, which (unlike LastError) a success resets:
    // 0 when SQLite succeeded, SQLite's result code when it failed, kErrorTimedOut or
    // kErrorInvalidUtf8, or kErrorNoResult when no SQLite result came (not connected, refused by
    // the server, or the reply was not received whole). 0 before any such call.
    std::int32_t LastResult() const { return m_iLastResult; }
    // The exchange status of the most recent remote operation, 0 before any: 0 the server
    // answered; 7 it failed while serving, 8 no database is open, 9 not authorised (the
    // connection stays); 5 not connected, 1 the request was not sent whole, 2 / 3 the reply did
    // not arrive whole, 6 the reply was malformed or too long, or a UTF-8 argument was not valid
    // (nothing sent). (The STATUS_ names of the wire library's protocol.h.)
    std::int32_t LastStatus() const { return m_iLastStatus; }
    // The error text that came with the last reported failure, or null. The text belongs to the
    // connection and is valid until the next call that changes the last error (Connect, Open,
    // Exec, GetTable, and any call that times out or is given invalid UTF-8).
    const char16_t* LastErrorText() const;
    // The same text in UTF-8 (zero-terminated), or null; valid as long as LastErrorText's.
    const char* LastErrorTextUtf8() const { return m_strLastErrorUtf8 ? m_strLastErrorUtf8->c_str() : nullptr; }

private:
    // The wire forms: zero-terminated UTF-8.
    bool OpenWire(const char* path);
    bool ExecWire(const char* sql);
    CSQLiteTablePtr GetTableWire(const char* sql);
    bool AuthenticateWire(const char* user, const char* digest);
    bool ConnectNode(const char* strNode, const char* strPort);
    // Checks a UTF-8 argument (up to its first zero byte) and gives its zero-terminated copy in
    // strCopy. Null (and the last error set) when not UTF-8.
    const char* WireText(std::string_view str, std::string& strCopy);
    ExchangeLink Link();
    // Closes the connection after a status that leaves the byte stream unusable.
    void AfterExchange(std::int32_t iStatus);
    // Takes the result code and error text of an Open, Exec or GetTable reply into the last error.
    void TakeLastError(std::int32_t iResult, std::optional<std::string>& strErrText);
    void SetLibraryError(std::int32_t iCode, std::string strText);
    void NoteResult(std::int32_t iStatus, std::int32_t iResult);

    sockio::Socket m_iSocket;
    sockio::AddrList m_pAddrInfo;

public:
    // The server's port (1278 unless assigned); the caller assigns it before Connect.
    std::uint16_t m_wPort;

private:
    std::unique_ptr<char16_t[]> m_strHost;
    bool m_bConnected;
    std::int32_t m_iLastError;
    // The last error text as it came (UTF-8, made valid); its UTF-16 form is made when first asked.
    std::optional<std::string> m_strLastErrorUtf8;
    mutable std::unique_ptr<char16_t[]> m_strLastError;
    std::int32_t m_iLastResult = 0;
    std::int32_t m_iLastStatus = 0;
    bool m_bLastTimedOut = false;  // whether the most recent exchange ended by a time-out
    std::int32_t m_iConnectTimeoutMs = 0;
    std::int32_t m_iIoTimeoutMs = 0;
    std::unique_ptr<CSocketStack> m_pStack;  // this connection's message buffer, made on first use
    bool m_bTls = false;
    bool m_bTlsVerify = true;
    std::string m_strTlsCaFile, m_strTlsCaFolder;
    // The trust of the settings above, made at the first TLS Connect and kept until they change.
    std::shared_ptr<const tlsstream::ClientTls> m_pTlsTrust;
    std::string m_strArg, m_strArg2;  // UTF-8 arguments with their terminators, reused
};
