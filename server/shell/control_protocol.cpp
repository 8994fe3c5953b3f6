/*
 * Turns requests and replies into tab-separated lines of text and back, checks the values they
 * carry, and opens the Unix sockets they travel over. Fields are escaped before joining and
 * unescaped after splitting, so a raw tab or line feed in the text is always a separator. The
 * parsers give nullopt for the whole input at the first bad piece rather than a partial result. No
 * state is kept between calls, and a descriptor returned by ConnectUnix or ListenUnix is the
 * caller's to close.
 */
#include "control_protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <utf8.h>

#include "decimal.h"
#include "digest.h"
#include "ini_auth.h"
#include "settings_file.h"

namespace control {

namespace {

// FNV-1a: a stable, short name for a settings path inside a shared runtime folder.
std::uint64_t Fnv1a(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (char ch : s) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would change the hash and with it the socket's name.
        h ^= static_cast<unsigned char>(ch);
        h *= 1099511628211ull;
    }
    return h;
}

// Runs fn with a socket address for strPath: the path itself when it fits, otherwise the name
// inside /proc/self/fd/N of its folder, opened for the call.
template <class Fn>
int WithAddress(const std::string& strPath, Fn fn) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the final zero, which the zeroed addr supplies. With the
    // 108-byte sun_path of Linux, a path of 107 bytes fits and one of 108 goes through its folder.
    if (strPath.size() < sizeof addr.sun_path) {
        strPath.copy(addr.sun_path, strPath.size());
        return fn(addr);
    }
    const std::string strName = BaseNameOf(strPath);
    // The descriptor has to stay open until fn returns, because the kernel resolves
    // /proc/self/fd/N during that call.
    const int dirFd = ::open(DirectoryOf(strPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    const std::string strShort = "/proc/self/fd/" + std::to_string(dirFd) + "/" + strName;
    int r = -1;
    if (strShort.size() < sizeof addr.sun_path) {
        strShort.copy(addr.sun_path, strShort.size());
        r = fn(addr);
    } else {
        errno = ENAMETOOLONG;
    }
    // Saved because close may overwrite errno, and the caller needs the reason that fn or the
    // length check left there.
    const int iErr = errno;
    ::close(dirFd);
    errno = iErr;
    return r;
}

}  // namespace

std::string EscapeField(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::string> UnescapeField(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// An empty list and a list of one empty field both give an empty line, which SplitFields reads
// back as one empty field.
std::string JoinFields(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        out += EscapeField(fields[i]);
    }
    return out;
}

std::optional<std::vector<std::string>> SplitFields(std::string_view strLine) {
    std::vector<std::string> fields;
    for (;;) {
        const std::size_t iTab = strLine.find('\t');
        // With no tab left, iTab is npos and substr takes the rest. Adjacent tabs enclose an empty
        // field, so a, tab, tab, b splits into three fields.
        auto field = UnescapeField(strLine.substr(0, iTab));
        if (!field) return std::nullopt;
        fields.push_back(std::move(*field));
        if (iTab == std::string_view::npos) return fields;
        strLine.remove_prefix(iTab + 1);
    }
}

std::string FormatReply(const Reply& reply) {
    std::string out = reply.m_bOk ? std::string(kOk) : std::string(kErr) + "\t" + EscapeField(reply.m_strError);
    out += '\n';
    for (const auto& row : reply.m_rows) {
        out += JoinFields(row);
        out += '\n';
    }
    out += kEnd;
    out += '\n';
    return out;
}

std::optional<Reply> ParseReply(std::string_view strText) {
    std::vector<std::string_view> lines;
    while (!strText.empty()) {
        const std::size_t iEnd = strText.find('\n');
        if (iEnd == std::string_view::npos) return std::nullopt;  // a line without its end: cut short
        lines.push_back(strText.substr(0, iEnd));
        strText.remove_prefix(iEnd + 1);
    }
    // Two lines are the least a reply can have: the head and the end mark. Only the last line is
    // taken as the mark, so a row whose single field is "END" still reads as a row.
    if (lines.size() < 2 || lines.back() != kEnd) return std::nullopt;
    Reply reply;
    const std::string_view head = lines.front();
    if (head == kOk) {
        reply.m_bOk = true;
    } else if (head.substr(0, kErr.size() + 1) == std::string(kErr) + "\t") {
        auto msg = UnescapeField(head.substr(kErr.size() + 1));
        if (!msg) return std::nullopt;
        reply.m_bOk = false;
        reply.m_strError = std::move(*msg);
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        auto row = SplitFields(lines[i]);
        if (!row) return std::nullopt;
        reply.m_rows.push_back(std::move(*row));
    }
    return reply;
}

SocketPlace SocketPlaceFor(const std::string& strSettingsPath, const char* strRuntimeDir) {
    SocketPlace place;
    place.m_strBeside = strSettingsPath + ".sock";
    place.m_strActual = place.m_strBeside;
    std::string strDir = strRuntimeDir ? strRuntimeDir : "";
    // Without a colon, find gives npos and the whole text stays; "/run/a:/run/b" gives "/run/a".
    strDir = strDir.substr(0, strDir.find(':'));
    if (!strDir.empty()) {
        // Sixteen digits and the final zero. The format pads with leading zeros, so the socket's
        // name has the same length for every settings path.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(strSettingsPath)));
        if (strDir.back() != '/') strDir += '/';
        place.m_strActual = strDir + "quorvel-" + hex + ".sock";
    }
    return place;
}

std::optional<std::string> CheckUserName(std::string_view s) {
    if (s.empty()) return "a user name cannot be empty";
    // Has to come before utf8to16, which throws on malformed input.
    if (!utf8::is_valid(s.begin(), s.end())) return "the user name is not valid UTF-8";
    const std::u16string w = utf8::utf8to16(s);
    // Counted in UTF-16 units, so a character outside the Basic Multilingual Plane, such as an
    // emoji, uses two of them.
    if (w.size() > CINIAuth::kMaxNameUnits) return "a user name has at most 31 characters";
    // Refuses 0x00 to 0x1F, 0x7F and 0x80 to 0x9F. Surrogate halves start at 0xD800, so they pass.
    for (char16_t c : w)
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
            return "a user name cannot hold control characters (tabs, line breaks, ...)";
    // front and back need a non-empty text, which the first check ensures.
    if (w.front() == u' ' || w.back() == u' ') return "a user name cannot begin or end with a blank";
    return std::nullopt;
}

std::optional<std::string> CheckDigest(std::string_view s) {
    if (s.size() != static_cast<std::size_t>(kDigestChars)) return "a password digest is 128 hexadecimal digits";
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return "a password digest is 128 lowercase hexadecimal digits";
    return std::nullopt;
}

std::optional<std::int32_t> RightsNumber(std::string_view s) {
    const std::optional<std::uint64_t> n = decimal::Digits(s, 1);
    if (!n || *n > 7) return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

std::optional<std::int32_t> ParseRights(std::string_view s) {
    // Tests whether a number was read, not its value, so "0" is accepted and gives the same result
    // as "-".
    if (std::optional<std::int32_t> n = RightsNumber(s)) return n;
    if (s == "-") return 0;
    if (s.empty() || s.size() > 3) return std::nullopt;
    std::int32_t iRights = 0;
    for (char c : s) {
        std::int32_t bit = 0;
        switch (c) {
            case 'r':
            case 'R': bit = 1; break;
            case 'w':
            case 'W': bit = 2; break;
            case 'c':
            case 'C': bit = 4; break;
            default: return std::nullopt;
        }
        // "rw" builds 1 | 2 = 3 and "rwc" gives 7; in "rr" the second letter finds its bit already
        // set, so the text is refused.
        if (iRights & bit) return std::nullopt;
        iRights |= bit;
    }
    return iRights;
}

int ConnectUnix(const std::string& strPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int r = WithAddress(strPath, [fd](const sockaddr_un& a) {
        int rc;
        // A signal that interrupts connect says nothing about the server, so the call is repeated;
        // any other error ends the loop.
        do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        while (rc != 0 && errno == EINTR);
        return rc;
    });
    if (r != 0) {
        const int iErr = errno;
        ::close(fd);
        errno = iErr;
        return -1;
    }
    return fd;
}

int ListenUnix(const std::string& strPath, std::string& strWhy) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link here is refused as not being a socket
    // instead of being followed. When nothing is there, bind creates the file.
    if (::lstat(strPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            strWhy = strPath + " exists and is not a socket";
            errno = EEXIST;
            return -1;
        }
        const int probe = ConnectUnix(strPath);
        if (probe >= 0) {
            ::close(probe);
            strWhy = "another server answers on " + strPath;
            // Set after the probe is closed, since close could change errno.
            errno = EADDRINUSE;
            return -1;
        }
        ::unlink(strPath.c_str());  // left behind by a server that ended without removing it
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        strWhy = "no socket";
        return -1;
    }
    // The order matters: until listen runs, a connect to the bound file is refused, so no peer
    // gets in before chmod has set the mode.
    const int r = WithAddress(
        strPath, [fd](const sockaddr_un& a) { return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a); });
    // bind makes the file with the umask's mode, which never lets others write (connect needs
    // write permission) under the usual umasks; chmod then takes the group's access away too.
    // SO_PEERCRED is the guard that does not depend on either.
    if (r != 0 || ::chmod(strPath.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        const int iErr = errno;
        strWhy = "cannot listen on " + strPath;
        // Removes the file only when this call's bind made it; after a failed bind, whatever has
        // that name may belong to another process.
        if (r == 0) ::unlink(strPath.c_str());
        ::close(fd);
        errno = iErr;
        return -1;
    }
    return fd;
}

}  // namespace control
