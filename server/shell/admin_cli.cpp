/*
 * Runs one administration command given on the command line and prints the answer as text or JSON.
 * RunAdminCommand checks the arguments, asks for a password where one is needed and builds a list
 * of fields with the command word first. AskServer sends that list over a Unix socket to the
 * server of the given settings path; when no server is found, RunOffline carries out user commands
 * on the settings file itself. Both fill the same control::Reply, so the printing code does not
 * depend on which path was taken. The only state shared between functions is the saved terminal
 * mode, which a signal handler needs to turn echo back on.
 */
#include "admin_cli.h"

#include "ascii_case.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include <utf8.h>

#include "control_protocol.h"
#include "decimal.h"
#include "digest.h"
#include "fd_io.h"
#include "ini_auth.h"
#include "process_setup.h"
#include "qvlog.h"
#include "settings_lock.h"
#include "user_admin.h"

namespace {

constexpr std::size_t kMaxPasswordUnits = 63;  // what the window's password edit takes
// Bounds the whole reply, not each read: AskServer fixes one deadline after sending and gives each
// poll only what is left of it.
constexpr int kReplyTimeoutMs = 30000;

// Shown when /rights: or /json comes without a command. Keep it in step with kCommands and with
// what control::ParseRights accepts.
constexpr const char* kUsage =
    "Administration (one command at a time; add /json for a machine-readable answer):\n"
    "  /users                        list the users and their rights\n"
    "  /adduser:NAME /rights:R       add a user, or update it (asks for the password)\n"
    "  /passwd:NAME                  change a user's password (asks for it)\n"
    "  /setrights:NAME /rights:R     change a user's rights\n"
    "  /deluser:NAME                 delete a user\n"
    "  /reload                       read the users from Settings.ini again\n"
    "  /conns                        list the connections\n"
    "  /kill:SOCKET                  end one connection\n"
    "  /killall                      end every connection\n"
    "  /listen:start, /listen:stop   start or stop listening\n"
    "  /status                       listening, port, address, connections, version, uptime\n"
    "R is 0-7 (1 read, 2 write, 4 create databases) or letters of rwc, '-' for none.\n"
    "The password is read from the terminal without echo, or as one line from standard input.\n";

// The commands: an exact word, or a prefix whose value follows the colon.
struct AdminCommand {
    // For a command with a value this includes the colon, because its length is where
    // RunAdminCommand cuts the value off the argument.
    const char* strArg;
    bool bValue;
    const char* strCommand;  // on the channel
};
// The channel word can differ from the argument: /setrights: is sent as "rights". RunAdminCommand
// branches on the channel word, so renaming one here means changing its comparisons too. The colon
// keeps /kill: from matching /killall, so the order of the entries does not matter.
constexpr AdminCommand kCommands[] = {
    {"/users", false, "users"},      {"/adduser:", true, "adduser"}, {"/passwd:", true, "passwd"},
    {"/setrights:", true, "rights"}, {"/deluser:", true, "deluser"}, {"/reload", false, "reload"},
    {"/conns", false, "conns"},      {"/kill:", true, "kill"},       {"/killall", false, "killall"},
    {"/listen:", true, "listen"},    {"/status", false, "status"},
};
constexpr std::string_view kRightsPrefix = "/rights:";

// Returns a pointer into the static table, or null when nothing matches. Case is ignored:
// "/KILL:12" finds the /kill: entry, while "/users2" finds nothing, since a command without a
// value must match as a whole.
const AdminCommand* MatchCommand(std::string_view arg) {
    for (const AdminCommand& c : kCommands)
        if (c.bValue ? StartsWithAsciiNoCase(arg, c.strArg) : EqualsAsciiNoCase(arg, c.strArg)) return &c;
    return nullptr;
}

bool IsJsonArgument(std::string_view arg) { return EqualsAsciiNoCase(arg, "/json") || EqualsAsciiNoCase(arg, "--json"); }

// Returns void, which lets callers write "return Fail(...), std::nullopt". Messages go to stderr
// so that standard output carries nothing but the answer, which matters to a program reading
// /json.
void Fail(const std::string& strMessage) {
    const std::string s = "quorvel: " + strMessage + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
}

// ----------------------------------------------------------------------------- password input

termios g_savedTerm;
// Tells the signal handler whether g_savedTerm may be used. It is set after that structure is
// filled and cleared after the terminal is restored, and has the type a handler may read.
volatile sig_atomic_t g_bTermSaved = 0;

// Runs as a signal handler, so it keeps to calls allowed there: no stdio, and _exit rather than
// exit, which would run exit handlers and flush buffers the interrupted code may be halfway
// through changing.
void RestoreTerminalAndExit(int) {
    if (g_bTermSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
    const char nl = '\n';
    // The result is looked at but not acted on; the process ends on the next statement whether or
    // not the newline got out.
    if (::write(STDERR_FILENO, &nl, 1) < 0) {
    }
    ::_exit(1);
}

// One line from fd 0 (without its line end); nullopt at end of input before any line end or on
// a read error. At most 4096 bytes are taken.
std::optional<std::string> ReadLine(bool bEofEndsLine) {
    // Reads one byte at a time so that nothing after the line end is consumed from the descriptor.
    std::string s;
    for (;;) {
        char c;
        if (fdio::ReadSome(STDIN_FILENO, &c, 1) <= 0) {
            // With bEofEndsLine, piped input without a final newline still counts as a line, as
            // from printf. At a terminal the flag is false, so ending the input there gives up
            // instead of submitting half a password.
            if (bEofEndsLine && !s.empty()) break;
            return std::nullopt;
        }
        if (c == '\n') break;
        // Bytes beyond 4096 are read and dropped up to the line end. A password cut here is still
        // refused later: 4096 bytes of UTF-8 hold at least 1024 characters, far above the limit of
        // 63 units.
        if (s.size() < 4096) s += c;
    }
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the
    // password and change its digest.
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// Prompts on stderr and reads a line with echo off, then puts the old mode back. If fd 0 has no
// terminal settings to fetch, it reads without touching any mode.
std::optional<std::string> AskHidden(const std::string& strPrompt) {
    termios t{};
    const bool bTerm = ::tcgetattr(STDIN_FILENO, &t) == 0;
    if (bTerm) {
        // The copy must be complete before the flag on the next line is set, or a signal in
        // between would restore a half-written mode.
        g_savedTerm = t;
        g_bTermSaved = 1;
        struct sigaction sa {};
        sa.sa_handler = &RestoreTerminalAndExit;
        // Installed before echo goes off, so that an interrupt during typing cannot leave the
        // shell without echo. The handlers stay in place after the prompt; with the flag at 0 they
        // just exit.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
        // Only ECHO is cleared. Line editing and the interrupt keys keep working while the
        // password is typed.
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
    // Asked only once echo is off: what is typed after the prompt is never shown, nor flushed.
    std::fputs(strPrompt.c_str(), stderr);
    std::fflush(stderr);
    std::optional<std::string> s = ReadLine(false);
    if (bTerm) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
        g_bTermSaved = 0;
    }
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    std::fputs("\n", stderr);
    return s;
}

// The password's digest, or nullopt with the reason already printed.
std::optional<std::string> ReadPasswordDigest(const std::string& strName) {
    // The password is asked for twice only at a terminal, where typing is unseen. Piped input is
    // read once, which lets scripts supply a single line.
    std::optional<std::string> pw;
    if (::isatty(STDIN_FILENO)) {
        pw = AskHidden("Password for " + qvlog::Safe(strName) + ": ");
        if (!pw) return Fail("no password given"), std::nullopt;
        std::optional<std::string> again = AskHidden("Again: ");
        if (!again || *again != *pw) return Fail("the two passwords differ; nothing was changed"), std::nullopt;
    } else {
        pw = ReadLine(true);
        if (!pw) return Fail("no password on standard input (one line is read)"), std::nullopt;
    }
    if (pw->empty()) return Fail("the password cannot be empty"), std::nullopt;
    // Must come before the conversion below, because utf8to16 throws on malformed input.
    if (!utf8::is_valid(pw->begin(), pw->end())) return Fail("the password is not valid UTF-8"), std::nullopt;
    const std::u16string w = utf8::utf8to16(*pw);
    // Counts UTF-16 units, not characters as typed: a character outside the basic plane, such as
    // an emoji, takes two of the 63.
    if (w.size() > kMaxPasswordUnits) return Fail("a password has at most 63 characters"), std::nullopt;
    return PasswordDigestHex(std::u16string_view(w.c_str()));  // to a zero unit, as MakePasswordDigest takes it
}

// ------------------------------------------------------------------------------ the channel

enum class Reach { kReply, kNoServer, kFailed };

// Sends one request and collects the whole reply. kNoServer means that nothing listens at the
// candidate paths, and it alone lets the caller turn to the settings file; kFailed means the
// reason has already been printed.
Reach AskServer(const std::string& strSettingsPath, const std::vector<std::string>& fields, control::Reply& reply) {
    const control::SocketPlace place = control::SocketPlaceFor(strSettingsPath, std::getenv("RUNTIME_DIRECTORY"));
    std::vector<std::string> paths{place.m_strActual};
    // The two places can be the same path, which is then tried once.
    if (place.m_strBeside != place.m_strActual) paths.push_back(place.m_strBeside);
    int fd = -1;
    int iErr = ENOENT;
    std::string strTried;
    for (const std::string& p : paths) {
        fd = control::ConnectUnix(p);
        if (fd >= 0) break;
        // ENOENT (no socket file) and ECONNREFUSED (a file nobody listens on) mean no server at
        // this path. Other errors, such as EACCES, may hide a live server, so they are remembered
        // and reported unless a later path connects. errno must be read before another call can
        // change it.
        if (errno != ENOENT && errno != ECONNREFUSED) {
            iErr = errno;
            strTried = p;
        }
    }
    if (fd < 0) {
        if (strTried.empty()) return Reach::kNoServer;
        Fail("cannot reach the server's control channel " + strTried + ": " + qvlog::ErrorText(iErr));
        return Reach::kFailed;
    }
    // The newline ends the request, so the server need not wait for the connection to close.
    const std::string strLine = control::JoinFields(fields) + "\n";
    // Not fdio::WriteAll: a socket whose server has gone must not raise SIGPIPE (MSG_NOSIGNAL),
    // and a failed send still leaves a reply to read.
    std::size_t iDone = 0;
    while (iDone < strLine.size()) {
        const ssize_t n = ::send(fd, strLine.data() + iDone, strLine.size() - iDone, MSG_NOSIGNAL);
        // send may take only part of the line or be interrupted; the loop resumes at iDone, so no
        // byte is sent twice.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may have answered already (a refusal): read it
        iDone += static_cast<std::size_t>(n);
    }
    std::string strIn;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    char buf[4096];
    for (;;) {
        // Worked out anew on each pass, so a server that sends its answer in small pieces cannot
        // stretch the total wait beyond the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            // An interrupted poll is retried with the time that remains. On a time-out the loop
            // ends, and ParseReply below judges whatever has arrived.
            if (errno == EINTR && left.count() > 0) continue;
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the server closed its side, which is the normal end of a reply; the text is
        // parsed only after that, in one piece.
        if (n <= 0) break;
        strIn.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::optional<control::Reply> parsed = control::ParseReply(strIn);
    if (!parsed) {
        Fail("the server's answer was cut short or not understood");
        return Reach::kFailed;
    }
    reply = std::move(*parsed);
    return Reach::kReply;
}

// With no server: the user commands on the file, loaded and saved as the server does.
bool RunOffline(const std::string& strSettingsPath, const std::vector<std::string>& fields, control::Reply& reply) {
    // The lock a running server holds: with it, no server can start (and save) during the edit.
    CSettingsLock lock;
    std::string strLockError;
    // The lock object lives until this function returns, so the lock covers loading the users,
    // changing them and saving. Finding it held here means a server is up although its channel did
    // not answer, and editing the file under it is refused.
    if (lock.TryLock(strSettingsPath, strLockError) == CSettingsLock::Result::kHeldElsewhere) {
        Fail("a server runs for " + strSettingsPath + " (" + strLockError +
             ") but its control channel did not answer; nothing was changed");
        return false;
    }
    CINIAuth auth;
    const std::u16string w = utf8::utf8to16(strSettingsPath);
    auth.SetIniPath(w.c_str());
    // A file that cannot be loaded properly ends the command before any change, so that a later
    // save cannot replace its contents with an incomplete list of users.
    if (!auth.LoadUsers().m_bKeepable) {
        Fail("no server runs for " + strSettingsPath + ", and the file cannot be read");
        return false;
    }
    bool bChanged = false;
    reply = RunUserCommand(auth, fields, false, bChanged);
    return true;
}

// ------------------------------------------------------------------------------ output

std::string JsonString(std::string_view s) {
    // Returns the text as a quoted JSON string. Invalid UTF-8 is replaced first, since names may
    // hold arbitrary bytes and JSON must be valid Unicode.
    std::string out = "\"";
    std::string clean;
    utf8::replace_invalid(s.begin(), s.end(), std::back_inserter(clean));
    for (char ch : clean) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the
        // test for control characters below and be escaped instead of copied.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonOptString(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "é" is two bytes but
// one column. Padding by byte length would push later columns out of line.
std::size_t Width(const std::string& s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Columns padded to their widest cell, two blanks apart; the last column is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& r : rows)
        for (std::size_t i = 0; i < r.size(); ++i) {
            // Columns are added as they turn up, so rows may differ in length.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], Width(r[i]));
        }
    std::string out;
    for (const auto& r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // In a column 4 wide, a cell of width 2 gets 4 - 2 + 2 = 4 blanks. The subtraction
            // cannot go below zero, as the first pass took the widest cell of each column.
            if (i + 1 < r.size()) line += std::string(widths[i] - Width(r[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::string Printable(const std::string& s) { return qvlog::Safe(s, 4096); }

std::string TimeText(std::int64_t iEpoch, bool bUtcIso) {
    const std::time_t t = static_cast<std::time_t>(iEpoch);
    std::tm tm{};
    // A time the C library cannot convert is shown as the plain number instead of being dropped.
    // JSON output asks for UTC, tables for local time.
    if (bUtcIso ? !::gmtime_r(&t, &tm) : !::localtime_r(&t, &tm)) return std::to_string(iEpoch);
    char buf[40];
    std::strftime(buf, sizeof buf, bUtcIso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string UptimeText(std::int64_t s) {
    char buf[64];
    // Whole units are divided out and reduced by the next larger one: 90061 seconds give 1 day, 25
    // % 24 = 1 hour, 1501 % 60 = 1 minute and 1 second, printed as "1d 01h 01m 01s". The day part
    // is left out when it is zero.
    const std::int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    if (d > 0)
        std::snprintf(buf, sizeof buf, "%lldd %02lldh %02lldm %02llds", static_cast<long long>(d), static_cast<long long>(h),
                      static_cast<long long>(m), static_cast<long long>(sec));
    else
        std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", static_cast<long long>(h), static_cast<long long>(m),
                      static_cast<long long>(sec));
    return buf;
}

// A missing cell reads as empty, so a row with fewer columns than expected prints blanks or null
// instead of reading past its end.
std::string Field(const std::vector<std::string>& row, std::size_t i) { return i < row.size() ? row[i] : std::string(); }

bool IsNumber(const std::string& s) { return decimal::Digits(s, 19).has_value(); }
// The label of a rights column; only the three rights bits count, so a number too long for an int
// (which the server never sends) gets the label of its low bits rather than an exception.
const char* RightsLabelOf(const std::string& s) {
    // "13" is labelled as 13 & 7 = 5, that is read and create databases. Text that is not a number
    // is labelled as no rights.
    const std::optional<std::uint64_t> v = decimal::Digits(s, 19);
    return RightsLabelText(v ? static_cast<std::int32_t>(*v & 7u) : 0);
}
// The digits are copied as they stand, so large values keep their precision; anything else becomes
// null, which keeps the JSON well formed.
std::string JsonNumber(const std::string& s) { return IsNumber(s) ? s : "null"; }

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void PrintUsers(std::vector<std::vector<std::string>> rows, bool bJson) {
    // The rows are taken by value because they are sorted here. Only ASCII letters are compared
    // without case; other bytes compare as they are.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        const std::string x = Field(a, 0), y = Field(b, 0);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                            [](char p, char q) { return AsciiLower(p) < AsciiLower(q); });
    });
    if (bJson) {
        std::string s = "[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string r = Field(rows[i], 1);
            s += (i ? ",\n " : "") + std::string("{\"name\":") + JsonString(Field(rows[i], 0)) +
                 ",\"rights\":" + JsonNumber(r) + ",\"label\":" + JsonString(RightsLabelOf(r)) + "}";
        }
        return Print(s + "]\n");
    }
    if (rows.empty()) return Print("No users.\n");
    std::vector<std::vector<std::string>> t{{"USER", "RIGHTS", "PERMISSIONS"}};
    for (const auto& r : rows) {
        const std::string strRights = Field(r, 1);
        t.push_back({Printable(Field(r, 0)), strRights, RightsLabelOf(strRights)});
    }
    Print(Table(t));
}

void PrintConnections(const std::vector<std::vector<std::string>>& rows, bool bJson) {
    if (bJson) {
        std::string s = "[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& r = rows[i];
            // Cells are found by position: socket, address, port, user, connection time, database,
            // requests, and "tls" for a TLS connection. This order must match what the server
            // sends for "conns".
            const std::string strAt = Field(r, 4);
            s += (i ? ",\n " : "") + std::string("{\"socket\":") + JsonNumber(Field(r, 0)) +
                 ",\"peer_address\":" + JsonString(Field(r, 1)) + ",\"peer_port\":" + JsonNumber(Field(r, 2)) +
                 ",\"user\":" + JsonOptString(Field(r, 3)) +
                 ",\"connected_at\":" + (IsNumber(strAt) ? JsonString(TimeText(std::stoll(strAt), true)) : "null") +
                 ",\"connected_at_epoch\":" + JsonNumber(strAt) + ",\"database\":" + JsonOptString(Field(r, 5)) +
                 ",\"requests\":" + JsonNumber(Field(r, 6)) + ",\"tls\":" + (Field(r, 7) == "tls" ? "true" : "false") + "}";
        }
        return Print(s + "]\n");
    }
    if (rows.empty()) return Print("No connections.\n");
    std::vector<std::vector<std::string>> t{{"SOCKET", "PEER", "USER", "SINCE", "REQUESTS", "DATABASE"}};
    for (const auto& r : rows) {
        const std::string strAt = Field(r, 4);
        const std::string strUser = Field(r, 3);
        // A connection from the TLS port is marked after its peer; a plain one reads as before.
        t.push_back({Field(r, 0), Field(r, 1) + ":" + Field(r, 2) + (Field(r, 7) == "tls" ? " tls" : ""),
                     strUser.empty() ? "-" : Printable(strUser), IsNumber(strAt) ? TimeText(std::stoll(strAt), false) : "?",
                     Field(r, 6), Field(r, 5).empty() ? "-" : Printable(Field(r, 5))});
    }
    Print(Table(t));
}

void PrintStatus(const std::vector<std::vector<std::string>>& rows, bool bJson) {
    // Status rows are pairs of key and value, looked up by name, so their order does not matter. A
    // key that is absent gives an empty string, which JsonNumber turns into null.
    auto value = [&rows](const char* strKey) {
        for (const auto& r : rows)
            if (Field(r, 0) == strKey) return Field(r, 1);
        return std::string();
    };
    if (bJson) {
        Print("{\"listening\":" + std::string(value("listening") == "yes" ? "true" : "false") +
              ",\"port\":" + JsonNumber(value("port")) + ",\"tls_port\":" + JsonNumber(value("tls port")) +
              ",\"address\":" + JsonString(value("address")) + ",\"connections\":" + JsonNumber(value("connections")) +
              ",\"version\":" + JsonString(value("version")) + ",\"uptime_seconds\":" + JsonNumber(value("uptime")) +
              ",\"pid\":" + JsonNumber(value("pid")) + ",\"settings\":" + JsonString(value("settings")) + "}\n");
        return;
    }
    const std::string strUp = value("uptime");
    Print(Table({{"listening", value("listening")},
                 {"port", value("port")},
                 {"tls port", value("tls port")},
                 {"address", value("address")},
                 {"connections", value("connections")},
                 {"version", value("version")},
                 {"uptime", IsNumber(strUp) ? UptimeText(std::stoll(strUp)) : strUp},
                 {"pid", value("pid")},
                 {"settings", Printable(value("settings"))}}));
}

// strExtra is ready-made JSON that must begin with a comma, such as ,"killed":3. It is inserted
// unescaped and ignored in text output.
void PrintDone(const std::string& strMessage, bool bJson, const std::string& strExtra = {}) {
    if (bJson)
        Print("{\"ok\":true" + strExtra + ",\"message\":" + JsonString(strMessage) + "}\n");
    else
        Print(strMessage + "\n");
}

}  // namespace

// Also true for /rights: and /json alone, so such a call reaches RunAdminCommand and gets its
// message about the missing command.
bool IsAdminArgument(std::string_view arg) {
    return MatchCommand(arg) || StartsWithAsciiNoCase(arg, kRightsPrefix) || IsJsonArgument(arg);
}

// Returns the exit code: 0 when the command was carried out, 1 otherwise with the reason on
// stderr. All argument checks come before the password prompt and before any contact with the
// server.
int RunAdminCommand(const std::vector<std::string_view>& args, const std::string& strSettingsPath) {
    // The server's stop signals are blocked for its watcher thread; a command is an ordinary
    // program, which Ctrl+C ends.
    UnblockStopSignals();

    const AdminCommand* pCommand = nullptr;
    std::string strValue;
    std::optional<std::string> strRights;
    bool bJson = false;
    for (std::string_view arg : args) {
        if (IsJsonArgument(arg)) {
            bJson = true;
        } else if (StartsWithAsciiNoCase(arg, kRightsPrefix)) {
            // The text is only kept here and checked after the loop, since /rights: may come
            // before the command it belongs to. If it is given twice, the last one counts.
            strRights = std::string(arg.substr(kRightsPrefix.size()));
        } else if (const AdminCommand* c = MatchCommand(arg)) {
            // A second command is refused even when it repeats the first, because there is room
            // for just one value.
            if (pCommand) {
                Fail("one administration command at a time (" + std::string(pCommand->strArg) + " and " +
                     std::string(c->strArg) + ")");
                return 1;
            }
            pCommand = c;
            if (c->bValue) strValue = std::string(arg.substr(std::string_view(c->strArg).size()));
        }
    }
    if (!pCommand) {
        Fail("/rights: and /json go with an administration command");
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string cmd = pCommand->strCommand;
    const bool bTakesRights = cmd == "adduser" || cmd == "rights";
    if (bTakesRights && !strRights) {
        Fail(std::string(pCommand->strArg) + " needs /rights:R (R is 0-7 or letters of rwc)");
        return 1;
    }
    if (!bTakesRights && strRights) {
        Fail("/rights: goes with /adduser: or /setrights: only");
        return 1;
    }
    // Rights travel as a decimal number however they were typed: "rw" is 1 + 2 and is sent as "3".
    std::optional<std::int32_t> iRights;
    if (strRights) {
        iRights = control::ParseRights(*strRights);
        if (!iRights) {
            Fail("rights \"" + qvlog::Safe(*strRights) + "\" are not 0-7 or letters of rwc ('-' for none)");
            return 1;
        }
    }

    // The order of the fields is part of the protocol: command, name, digest, rights, leaving out
    // what a command does not take. So adduser sends four fields, passwd and rights three, deluser
    // two.
    std::vector<std::string> fields{cmd};
    if (cmd == "adduser" || cmd == "passwd" || cmd == "rights" || cmd == "deluser") {
        // CheckUserName returns the reason for a refusal, or nothing when the name is acceptable.
        // Checking first saves the user from typing a password for a name that cannot be used.
        if (auto why = control::CheckUserName(strValue)) {
            Fail(*why);
            return 1;
        }
        fields.push_back(strValue);
        if (cmd == "adduser" || cmd == "passwd") {
            std::optional<std::string> digest = ReadPasswordDigest(strValue);
            if (!digest) return 1;
            fields.push_back(*digest);
        }
        if (iRights) fields.push_back(std::to_string(*iRights));
    } else if (cmd == "kill") {
        if (!IsNumber(strValue)) {
            Fail("/kill: takes a socket number, as /conns lists them");
            return 1;
        }
        fields.push_back(strValue);
    } else if (cmd == "listen") {
        if (!EqualsAsciiNoCase(strValue, "start") && !EqualsAsciiNoCase(strValue, "stop")) {
            Fail("/listen: takes start or stop");
            return 1;
        }
        // Brought to one spelling, so that "/listen:START" works and the comparison with "start"
        // when the result is printed holds.
        fields.push_back(EqualsAsciiNoCase(strValue, "start") ? "start" : "stop");
    }

    control::Reply reply;
    const Reach reach = AskServer(strSettingsPath, fields, reply);
    if (reach == Reach::kFailed) return 1;
    if (reach == Reach::kNoServer) {
        // Commands about connections, listening or status have no meaning without a running
        // server; only user commands can be done on the file.
        if (!IsUserCommand(cmd)) {
            Fail("no server runs for " + strSettingsPath);
            return 1;
        }
        if (!RunOffline(strSettingsPath, fields, reply)) return 1;
    }
    // Covers a refusal by the server and one by RunOffline alike, since both answer through the
    // same reply.
    if (!reply.m_bOk) {
        Fail(qvlog::Safe(reply.m_strError));
        return 1;
    }

    // The first cell of the first row carries the result of the short commands: the count for
    // killall and reload, the message to print for the user changes.
    const std::string strFirst = reply.m_rows.empty() ? std::string() : Field(reply.m_rows.front(), 0);
    if (cmd == "users") {
        PrintUsers(reply.m_rows, bJson);
    } else if (cmd == "conns") {
        PrintConnections(reply.m_rows, bJson);
    } else if (cmd == "status") {
        PrintStatus(reply.m_rows, bJson);
    } else if (cmd == "kill") {
        PrintDone("killed the connection on socket " + strValue, bJson);
    } else if (cmd == "killall") {
        PrintDone("killed " + strFirst + " connection" + (strFirst == "1" ? "" : "s"), bJson,
                  ",\"killed\":" + JsonNumber(strFirst));
    } else if (cmd == "listen") {
        PrintDone(fields[1] == "start" ? "listening started" : "listening stopped", bJson);
    } else if (cmd == "reload") {
        PrintDone("reloaded " + strFirst + " user" + (strFirst == "1" ? "" : "s") + " from Settings.ini", bJson,
                  ",\"users\":" + JsonNumber(strFirst));
    } else {
        // Reached by adduser, passwd, rights and deluser, whose message comes with the reply and
        // is cleaned of unprintable text before it is shown.
        PrintDone(qvlog::Safe(strFirst), bJson);
    }
    std::fflush(stdout);
    return 0;
}
