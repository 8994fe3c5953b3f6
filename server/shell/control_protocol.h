// The control channel: how `quorvel /users`, `/adduser:NAME`, `/conns`, ... talk to the server
// that runs for the same Settings.ini. It is local only and has nothing to do with the TCP wire
// that clients speak.
//
// Transport. A Unix stream socket, named after the settings file: "<Settings.ini path>.sock"
// beside the file. When systemd gives the server a runtime directory ($RUNTIME_DIRECTORY), the
// socket itself lives there as "quorvel-<16 hex digits>.sock" (a hash of the settings path) and
// the name beside the file is a symbolic link to it, so a command started from an ordinary shell
// finds it the same way. The socket file has mode 0600, and the server serves a peer only when
// its user id (SO_PEERCRED) is 0 or the server's own; any other peer gets one ERR line.
// Paths longer than a socket address can hold are reached through the folder's descriptor
// (/proc/self/fd/N/name), so a deep folder works too.
//
// Conversation. One request per connection. The client sends one line (at most
// kMaxRequestBytes bytes with its "\n"); the server answers with lines and closes:
//
//   request  := field *("\t" field) "\n"          the first field is the command
//   reply    := ("OK" | "ERR" "\t" message) "\n" *(row "\n") "END\n"
//   row      := field *("\t" field)
//
// A field is UTF-8 text in which a backslash, a tab, a line feed and a carriage return are
// written as "\\", "\t", "\n" and "\r"; nothing else is escaped. Numbers are decimal. A reply
// that does not end with "END" was cut short (the server went away) and counts as a failure.
//
// Commands and their rows (the user commands save Settings.ini at once, as the window does):
//
//   users                        one row per user: name, rights (0-7)
//   adduser NAME DIGEST RIGHTS   adds the user or replaces the one of that name (letter case of
//                                ASCII letters ignored); DIGEST is the 128 lowercase hexadecimal
//                                digits of the password's digest (the password never travels)
//   passwd NAME DIGEST           an existing user's new digest; the rights stay
//   rights NAME RIGHTS           an existing user's new rights; the password stays
//   deluser NAME                 removes an existing user
//   reload                       reads the users from Settings.ini again; row: count of users
//   conns                        one row per live connection, in the order they came: socket,
//                                peer address, peer port, user (empty before it authenticated),
//                                connected at (seconds since the epoch), database path (empty
//                                when none is open), requests served
//   kill SOCKET                  ends that connection, as the window's "Kill Connection"
//   killall                      ends every connection; row: how many were live
//   listen start | listen stop   starts or stops listening on the server's port
//   status                       rows of two fields, key and value, for the keys listening
//                                ("yes"/"no"), port, address, connections, version, uptime
//                                (seconds), pid, settings
//
// A name is at most 31 UTF-16 units, not empty, without control characters and without a blank
// at either end; rights are a number from 0 to 7 (1 read, 2 write, 4 create databases).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control {

inline constexpr std::size_t kMaxRequestBytes = 4096;
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kErr = "ERR";
inline constexpr std::string_view kEnd = "END";

// One reply as the server builds it and the client reads it back.
struct Reply {
    bool m_bOk = true;
    std::string m_strError;  // with !m_bOk
    std::vector<std::vector<std::string>> m_rows;

    static Reply Error(std::string strMessage) {
        Reply r;
        r.m_bOk = false;
        r.m_strError = std::move(strMessage);
        return r;
    }
};

std::string EscapeField(std::string_view strField);
// nullopt for a backslash followed by anything but one of the four escapes (or by nothing).
std::optional<std::string> UnescapeField(std::string_view strField);
// One line (without its "\n") of escaped fields joined by tabs, and back.
std::string JoinFields(const std::vector<std::string>& fields);
std::optional<std::vector<std::string>> SplitFields(std::string_view strLine);

// The reply's whole text as it goes over the socket.
std::string FormatReply(const Reply& reply);
// The reply read back from the whole text the server sent; nullopt when it is not a whole reply.
std::optional<Reply> ParseReply(std::string_view strText);

// Where the socket of a server for this settings file is.
struct SocketPlace {
    std::string m_strBeside;  // "<settings path>.sock": where clients look
    std::string m_strActual;  // where the server binds: m_strBeside, or inside the runtime folder
};
// strRuntimeDir: $RUNTIME_DIRECTORY as the server sees it (empty or null: none). systemd may list
// several folders separated by colons; the first is taken.
SocketPlace SocketPlaceFor(const std::string& strSettingsPath, const char* strRuntimeDir);

// Validation shared by both ends, each giving the reason in words, or nullopt when fine.
std::optional<std::string> CheckUserName(std::string_view strNameUtf8);
std::optional<std::string> CheckDigest(std::string_view strDigest);
// Rights as the channel carries them: one digit "0".."7". nullopt for anything else.
std::optional<std::int32_t> RightsNumber(std::string_view strText);
// Rights as a command gives them: "0".."7" (RightsNumber), or letters out of "r", "w", "c" (any order, any
// case, each at most once) or "-" for none. nullopt when not one of those.
std::optional<std::int32_t> ParseRights(std::string_view strText);

// A connected stream socket to a Unix socket path (long paths through the folder's descriptor),
// or -1 with errno set.
int ConnectUnix(const std::string& strPath);
// A listening Unix socket at strPath, mode 0600, or -1 with errno set. An existing socket file
// there is replaced only when nobody answers on it (a server that ended without cleaning up).
int ListenUnix(const std::string& strPath, std::string& strWhy);

}  // namespace control
