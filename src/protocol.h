// The request protocol: request codes, statuses and the client side of the eight exchanges.
//
// One request frame, then exactly one reply frame; no identifiers. A request body is the code
// byte and the arguments; a reply body is the status (int) and, only for STATUS_OK, the results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "socketstream.h"

enum : std::uint8_t {
    CMD_PING = 0,
    CMD_AUTH = 1,
    CMD_OPEN = 2,
    CMD_CLOSE = 3,
    CMD_CHANGES = 4,
    CMD_LAST_INSERT_ROWID = 5,
    CMD_INTERRUPT = 6,
    CMD_LIBVERSION = 7,
    CMD_EXEC = 8,
    CMD_GET_TABLE = 9,
};
inline constexpr std::uint8_t CMD_LAST = CMD_GET_TABLE;

inline constexpr std::int32_t STATUS_OK = 0;
inline constexpr std::int32_t STATUS_SEND_FAILED = 1;              // local: a frame was not sent whole
inline constexpr std::int32_t STATUS_RECV_HEADER = kRecvHeader;    // local: length word incomplete
inline constexpr std::int32_t STATUS_RECV_BODY = kRecvBody;        // local: body incomplete
inline constexpr std::int32_t STATUS_NOT_CONNECTED = 5;            // local, client: connection not open
inline constexpr std::int32_t STATUS_BAD_REQUEST = kRecvTooLarge;  // local: oversized or malformed
inline constexpr std::int32_t STATUS_EXCEPTION = 7;                // reply: serving the request failed
inline constexpr std::int32_t STATUS_NO_DATABASE = 8;              // reply: no database open
inline constexpr std::int32_t STATUS_NOT_AUTHORIZED = 9;           // reply: no rights, or CMD_AUTH refused

// The open flags the client always asks for: SQLite's read-write and create.
inline constexpr std::int32_t kClientOpenFlags = 6;

// A received string array as the client holds it. The address array is the receiver's; the texts
// lie in the exchange's message buffer (see ExchangeLink) and stay valid only until the next
// exchange that uses that buffer. A null entry is a null string.
struct StringArray {
    std::int32_t count = 0;
    std::unique_ptr<const char*[]> items;
};

// What an exchange needs of a client connection: its socket, whether it counts as open, and the
// message buffer to use. With m_pStack set, every exchange on the link uses that one stack (a
// connection owns one: its exchanges never overlap); without it, each kind of exchange uses a stack
// of the calling thread, kept for the thread's life.
struct ExchangeLink {
    sockio::Socket m_iSocket = sockio::kNoSocket;
    bool m_bConnected = false;
    CSocketStack* m_pStack = nullptr;
};

// The client exchanges. Each returns a status:
//   STATUS_NOT_CONNECTED  the link is not open (not connected, or no socket); nothing was sent;
//   STATUS_SEND_FAILED    the request frame was not taken whole;
//   STATUS_RECV_HEADER / STATUS_RECV_BODY  the reply did not arrive whole;
//   STATUS_BAD_REQUEST    the reply's length word was above 1,048,576 or negative, or the reply
//                         was too short for its status or results (malformed);
//   otherwise the status the server sent (STATUS_OK, STATUS_EXCEPTION, ...).
// Out-values may be null. They are written only when the result is STATUS_OK; otherwise they keep
// what they held. Every result is read whether or not a place was given, so reading stays in step.
// A text out-value is a copy (nullopt for the null string).
//
// Threads: exchanges on different links may run at the same time on different threads, as long as
// no two of them use the same stack at once (a link's own m_pStack, or the calling thread's).
// One link is one conversation: one exchange at a time on it.
// The exchanges never close the socket; what to do after a failure is the caller's choice.
std::int32_t RequestAuth(const ExchangeLink& link, const char* strUser, const char* strDigest);
std::int32_t RequestOpen(const ExchangeLink& link, const char* strPath, std::int32_t* piResult,
                         std::optional<std::string>* pErrText);
std::int32_t RequestClose(const ExchangeLink& link);
std::int32_t RequestChanges(const ExchangeLink& link, std::int32_t* piCount);
std::int32_t RequestLastInsertRowid(const ExchangeLink& link, std::int32_t* piRowid);
std::int32_t RequestLibVersion(const ExchangeLink& link, std::optional<std::string>* pVersion);
std::int32_t RequestExec(const ExchangeLink& link, const char* strSql, std::int32_t* piResult,
                         std::optional<std::string>* pErrText);
std::int32_t RequestGetTable(const ExchangeLink& link, const char* strSql, std::int32_t* piResult,
                             std::optional<std::string>* pErrText, std::int32_t* piRows, std::int32_t* piCols,
                             StringArray* pArray);
