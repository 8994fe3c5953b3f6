/*
 * Turns command-line arguments into options and runs SQL text on a server connection, printing
 * results as an aligned table, CSV or TSV. Input reaches the session in pieces: it is cut into
 * lines, dot-commands are carried out at once, and other lines gather in a statement buffer until
 * SQLite's own rule calls a statement complete. Each statement goes out as one get-table call, and
 * its result is either printed or reported as an error. Failures set flags that persist for the
 * session; these decide when input stops being run and which exit status results. Callers feed
 * text first and then finish, so that a last statement without a semicolon still runs.
 */
#include "shell_core.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <locale.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "decimal.h"
#include "protocol.h"

namespace tshell {

namespace {

// Returns a view into the caller's text, not a copy, so that text must outlive the result. For "
// a b \n", b is 2 and e is 4, giving the three characters "a b". Text of white space alone gives
// an empty view.
std::string_view Trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

}  // namespace

// ------------------------------------------------------------------------------ command line

std::string HelpText() {
    // In a raw string the backslashes print as written, so \t here shows as two characters. The
    // options and defaults are repeated by hand from ParseArgs and Options and have to change
    // together with them. RunDot looks up the heading "Dot-commands" in this text, so its spelling
    // and capital letter matter.
    return R"(Usage: tambrel-shell [OPTION]... [DATABASE]
Runs SQL on a Quorvel server: from -c, from standard input, or typed at a prompt.

Connection:
  -h, --host HOST            server name or IPv4/IPv6 address (default 127.0.0.1)
  -p, --port PORT            server port (default 1278)
  -U, --user USER            user name (default: the TAMBREL_USER variable)
  -d, --database PATH        database path on the server, opened after login
                             (also the one argument DATABASE)
      --connect-timeout MS   give up connecting after MS milliseconds (default: no limit)
      --timeout MS           give up when the server is silent for MS milliseconds
                             during a call (default: no limit)
      --tls                  connect with TLS (the server's TlsPort); the certificate is
                             checked against the system's trust store and the host name
      --tls-ca FILE|DIR      trust these CA certificates instead (implies --tls; default:
                             the TAMBREL_TLS_CA variable, else the system's store)
      --tls-no-verify        accept any certificate and name: for test set-ups only
                             (implies --tls)
Password (never an argument), the first of:
      --password-file FILE   the first line of FILE
  the TAMBREL_PASSWORD environment variable
  a prompt on the terminal, without echo

Input:
  -c, --command TEXT         run TEXT (SQL and dot-commands) and exit; may be repeated
  without -c, standard input: a terminal gets a prompt with line editing and history
  (TAMBREL_HISTORY names the history file, default ~/.tambrel_history; empty for none),
  anything else is read as a script.
      --bail                 stop at the first statement that fails

Output:
      --csv                  comma-separated values (RFC 4180 quoting)
      --tsv                  tab-separated values (\t \n \r \\ escaped)
      --no-header            leave out the column names
      --null TEXT            how NULL shows in the aligned table (default: nothing)
Every statement is sent with the server's get-table call. A statement whose result has
columns is printed as a table (with its header even when it has no rows); a statement
without columns (INSERT, CREATE, ...) prints nothing; .changes tells what it changed.
The server sends NULL apart from the empty text: --csv writes NULL as an empty field and
the empty text as "", --tsv writes NULL as \N. It does not send the values' types: every
value arrives as text, so 1 and '1' look the same.

Dot-commands (at the start of a line, outside a statement):
  .open PATH     open another database on the server
  .changes       rows changed by the last statement
  .lastrowid     the last inserted row id (low 32 bits)
  .version       the server's SQLite version
  .help          this list
  .quit, .exit   end the session

Errors go to standard error with SQLite's result code and text.
Exit status: 0 all went well, 1 a statement failed, 2 no connection, login refused or
connection lost, 64 a command line that cannot be used.
)";
}

// Works from left to right, so a repeated single-value option keeps its last value, while -c texts
// add up. On an error, opts keeps what was set before the bad argument. Checks that depend on the
// whole line, such as the user name and a doubly given database, wait until the loop has ended.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args, Options& opts) {
    // Read before the arguments, so that --user overrides the environment.
    if (const char* user = std::getenv("TAMBREL_USER")) opts.strUser = user;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        // Only long options may carry their value after '='. "--port=1278" becomes the name
        // "--port" and the value "1278"; the split is at the first '=', so later ones stay in the
        // value. "--null=" gives an empty value, which differs from having none.
        if (arg.rfind("--", 0) == 0) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        // Taking the value from the next argument moves i past it, so a branch must call this no
        // more than once. The next argument is taken whatever it looks like: "-c --csv" runs the
        // text "--csv". The inline value wins, and then i stays where it is.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        auto needs = [&](const std::string& name) { return name + " needs a value"; };
        // For options that are plain switches: "--bail=no" is refused rather than quietly read as
        // on.
        auto flag = [&](bool& target) -> std::optional<std::string> {
            if (inlineValue) return arg + " takes no value";
            target = true;
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-?") {
            if (auto e = flag(opts.bHelp)) return e;
        } else if (arg == "--version") {
            if (auto e = flag(opts.bVersion)) return e;
        } else if (arg == "-h" || arg == "--host") {
            auto v = value();
            if (!v || v->empty()) return needs(arg);
            opts.strHost = *v;
        } else if (arg == "-p" || arg == "--port") {
            auto v = value();
            if (!v) return needs(arg);
            // The range check comes before the narrowing cast below, so the port fits into 16 bits
            // and is never 0.
            const std::optional<long long> n = decimal::WholeInRange(*v, 1, 65535);
            if (!n) return "the port must be a number from 1 to 65535: " + *v;
            opts.wPort = static_cast<std::uint16_t>(*n);
        } else if (arg == "-U" || arg == "-u" || arg == "--user") {
            auto v = value();
            if (!v) return needs(arg);
            opts.strUser = *v;
        } else if (arg == "-d" || arg == "--database") {
            auto v = value();
            if (!v) return needs(arg);
            opts.strDb = *v;
        } else if (arg == "-c" || arg == "--command") {
            auto v = value();
            if (!v) return needs(arg);
            opts.aCommands.push_back(*v);
        } else if (arg == "--password-file") {
            auto v = value();
            if (!v || v->empty()) return needs(arg);
            opts.strPasswordFile = *v;
        } else if (arg == "--password" || arg == "-P" || arg == "-W") {
            // A branch of its own, so that the user learns the accepted ways instead of reading
            // "unknown option". For "--password=TEXT" the value has already been split off, and
            // the message does not repeat it.
            return "the password is never taken from the command line: use --password-file, "
                   "the TAMBREL_PASSWORD variable or the prompt";
        } else if (arg == "--connect-timeout" || arg == "--timeout") {
            auto v = value();
            if (!v) return needs(arg);
            // Zero is allowed and is also the default, meaning no limit. The upper bound makes the
            // cast to 32 bits lossless.
            const std::optional<long long> n = decimal::WholeInRange(*v, 0, INT32_MAX);
            if (!n) return arg + " must be a number of milliseconds: " + *v;
            (arg == "--timeout" ? opts.iIoTimeoutMs : opts.iConnectTimeoutMs) = static_cast<std::int32_t>(*n);
        } else if (arg == "--tls") {
            if (auto e = flag(opts.bTls)) return e;
        } else if (arg == "--tls-ca") {
            auto v = value();
            if (!v || v->empty()) return needs(arg);
            opts.strTlsCa = *v;
            opts.bTls = true;
        } else if (arg == "--tls-no-verify") {
            // Switches TLS on as well, since the option makes no sense without it. The order of
            // --tls and this option does not matter, because --tls leaves bTlsVerify alone.
            if (auto e = flag(opts.bTls)) return e;
            opts.bTlsVerify = false;
        } else if (arg == "--csv" || arg == "--tsv") {
            // The local bool only lets flag() refuse an inline value; the setting itself is the
            // format below. When both formats are given, the later one counts.
            bool b = false;
            if (auto e = flag(b)) return e;
            opts.format = arg == "--csv" ? Format::kCsv : Format::kTsv;
        } else if (arg == "--no-header") {
            bool b = false;
            if (auto e = flag(b)) return e;
            opts.bHeader = false;
        } else if (arg == "--bail") {
            if (auto e = flag(opts.bBail)) return e;
        } else if (arg == "--null") {
            auto v = value();
            if (!v) return needs(arg);
            opts.strNull = *v;
        } else if (arg == "--") {
            // Everything after "--" is positional, even with a leading dash, so a database path
            // such as "-x.db" can be given. The added 1 skips the "--" itself.
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return "unknown option " + arg + " (--help lists them)";
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() > 1) return "more than one database given: " + positional[1];
    // The database may come from -d or from the positional argument, but not from both, even when
    // the two agree.
    if (!positional.empty()) {
        if (!opts.strDb.empty()) return "the database is given twice";
        opts.strDb = positional[0];
    }
    // Help and version need no login, so they work without a user name. An empty --user value ends
    // here too, as it overwrites the environment's name.
    if (!opts.bHelp && !opts.bVersion && opts.strUser.empty()) return "no user name: give --user USER or set TAMBREL_USER";
    return std::nullopt;
}

// ------------------------------------------------------------------------------ statements

std::optional<std::string> CStatementBuffer::Next() {
    for (;;) {
        const auto semi = m_strText.find(';', m_iScanned);
        if (semi == std::string::npos) {
            // The text has no further semicolon, so the next search starts at what is added later
            // instead of going over old text again. Rejected semicolons are not retried: text
            // added after one cannot change whether the part before it was complete.
            m_iScanned = m_strText.size();
            return std::nullopt;
        }
        m_iScanned = semi + 1;
        // SQLite's own judgement of whether the text up to here ends a statement: it knows quotes,
        // comments and trigger bodies.
        const std::string candidate = m_strText.substr(0, semi + 1);
        if (sqlite3_complete(candidate.c_str())) {
            m_strText.erase(0, semi + 1);
            // The offset counted from the start of the erased text, so for the remainder the
            // search has to begin anew.
            m_iScanned = 0;
            return candidate;
        }
    }
}

bool CStatementBuffer::Empty() const { return Trim(m_strText).empty(); }

// The scan offset is reset together with the text; otherwise the next statement's semicolons could
// be skipped.
std::string CStatementBuffer::TakeRest() {
    std::string rest;
    rest.swap(m_strText);
    m_iScanned = 0;
    return rest;
}

// ------------------------------------------------------------------------------ tables

namespace {

// Terminal columns of UTF-8 text, by the C library's character widths of a UTF-8 locale.
class CWidth {
public:
    // The locale object is private to this class, so widths do not depend on the user's locale
    // settings. If the system cannot supply it, m_loc is null and Of() counts code points instead.
    CWidth() : m_loc(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}
    ~CWidth() {
        if (m_loc) freelocale(m_loc);
    }
    // The destructor frees the locale, so a copy would free it a second time.
    CWidth(const CWidth&) = delete;
    CWidth& operator=(const CWidth&) = delete;

    // Decodes one character at a time and adds up the columns: a wide East Asian character usually
    // counts 2, a combining mark 0. Byte length would not do for alignment, as "é" is two bytes
    // but one column.
    std::size_t Of(std::string_view s) const {
        if (!m_loc) return CodePoints(s);
        // mbrtowc and wcwidth follow the current locale. uselocale changes it for the calling
        // thread alone, and the old one must be put back before returning.
        const locale_t old = uselocale(m_loc);
        std::size_t w = 0;
        std::mbstate_t st{};
        const char* p = s.data();
        std::size_t left = s.size();
        while (left > 0) {
            wchar_t wc = 0;
            const std::size_t r = std::mbrtowc(&wc, p, left, &st);
            // These results stand for a zero character, an invalid sequence and an incomplete one,
            // and none of them is a usable length. Stepping one byte keeps the loop moving, and
            // the fresh state is needed because a decoding error leaves the old one undefined.
            if (r == 0 || r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
                ++w;  // cannot happen for the table's texts (valid UTF-8 without zero bytes)
                st = std::mbstate_t{};
                ++p;
                --left;
                continue;
            }
            const int cw = wcwidth(wc);
            // wcwidth gives -1 for a character it holds unprintable; converted to size_t, that
            // would become a huge width.
            w += cw < 0 ? 1 : static_cast<std::size_t>(cw);
            p += r;
            left -= r;
        }
        uselocale(old);
        return w;
    }

private:
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", C3 A9, counts
    // once. Wide and combining characters count as one here, so columns may be slightly off.
    static std::size_t CodePoints(std::string_view s) {
        return static_cast<std::size_t>(
            std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }
    locale_t m_loc;
};

// Control characters, which could move a terminal's cursor or change its state, made visible.
std::string Visible(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 controls (U+0080..U+009F), such as the 8-bit escape introducer
            const auto d = static_cast<unsigned char>(s[++i]);
            out += "\\u00";
            out += kHex[d >> 4];
            out += kHex[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The empty text is sent on purpose to the quoting path and comes out as "", while NULL yields
// nothing at all. Inside quotes a quote is doubled: a"b becomes "a""b".
std::string Csv(std::string_view s, bool bNull) {
    if (bNull) return {};
    if (!s.empty() && s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Escaping the backslash is what keeps NULL distinct: a text that really reads \N is written as
// \\N.
std::string Tsv(std::string_view s, bool bNull) {
    if (bNull) return "\\N";
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// All cells are formatted before the first line is written, because the aligned form needs each
// column's greatest width beforehand. The whole result is thus held in memory a second time, in
// all three formats.
void PrintTable(CSQLiteTable& table, const Options& opts, std::FILE* out) {
    const std::int32_t nCols = table.GetColCount();
    // No columns means a statement such as INSERT: nothing is printed, not even the row count.
    if (nCols <= 0) return;
    const std::string sep = opts.format == Format::kCsv ? "," : opts.format == Format::kTsv ? "\t" : " | ";

    // Cells as they will be printed, header first.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    for (std::int32_t c = 0; c < nCols; ++c) {
        const std::string_view name = table.GetColNameUtf8(c);
        header.push_back(opts.format == Format::kCsv   ? Csv(name, false)
                         : opts.format == Format::kTsv ? Tsv(name, false)
                                                       : Visible(name));
    }
    // With no rows the loop is skipped, and the header can still be printed from the column names.
    if (table.MoveFirst()) {
        do {
            std::vector<std::string> row;
            for (std::int32_t c = 0; c < nCols; ++c) {
                const std::string_view v = table.GetValueUtf8(c);
                const bool bNull = table.IsNull(c);
                row.push_back(opts.format == Format::kCsv   ? Csv(v, bNull)
                              : opts.format == Format::kTsv ? Tsv(v, bNull)
                              : bNull                       ? Visible(opts.strNull)
                                                            : Visible(v));
            }
            rows.push_back(std::move(row));
        } while (table.MoveNext());
        table.MoveFirst();
    }

    if (opts.format != Format::kAligned) {
        auto line = [&](const std::vector<std::string>& cells) {
            std::string s;
            for (std::size_t c = 0; c < cells.size(); ++c) s += (c ? sep : "") + cells[c];
            s += '\n';
            std::fputs(s.c_str(), out);
        };
        if (opts.bHeader) line(header);
        for (const auto& r : rows) line(r);
        return;
    }

    const CWidth width;
    std::vector<std::size_t> w(static_cast<std::size_t>(nCols), 0);
    auto measure = [&](const std::vector<std::string>& cells) {
        for (std::size_t c = 0; c < cells.size(); ++c) w[c] = std::max(w[c], width.Of(cells[c]));
    };
    // Names count towards the widths only when they are shown, so --no-header does not leave
    // columns wide for a long, unseen name.
    if (opts.bHeader) measure(header);
    for (const auto& r : rows) measure(r);
    auto line = [&](const std::vector<std::string>& cells) {
        std::string s;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c) s += sep;
            s += cells[c];
            // The subtraction cannot go below zero, since each line printed here was measured
            // before. The last column gets no padding.
            if (c + 1 < cells.size()) s.append(w[c] - width.Of(cells[c]), ' ');
        }
        // no trailing blanks (an empty last column would leave some)
        s.erase(s.find_last_not_of(' ') + 1);
        s += '\n';
        std::fputs(s.c_str(), out);
    };
    if (opts.bHeader) {
        line(header);
        std::string rule;
        // "-+-" is as wide as the separator " | ", which puts each plus sign under a bar: widths 2
        // and 3 give "---+----".
        for (std::size_t c = 0; c < w.size(); ++c) rule += (c ? "-+-" : "") + std::string(w[c], '-');
        rule += '\n';
        std::fputs(rule.c_str(), out);
    }
    for (const auto& r : rows) line(r);
    std::fprintf(out, "(%zu row%s)\n", rows.size(), rows.size() == 1 ? "" : "s");
}

// ------------------------------------------------------------------------------ session

bool CSession::Feed(std::string_view text) {
    while (!text.empty() && !Over()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view trimmed = Trim(line);
        // The buffer test keeps SQL apart from commands: after "SELECT 1 +", a line ".5;"
        // continues the statement. White space left behind by an earlier statement does not count
        // as pending, and blanks before the dot are allowed.
        if (m_buffer.Empty() && !trimmed.empty() && trimmed[0] == '.') {
            m_buffer.TakeRest();  // white space only
            RunDot(trimmed);
            continue;
        }
        m_buffer.Add(line);
        m_buffer.Add("\n");
        // One line may complete several statements. Over() is asked before each, so with --bail a
        // failure in the first keeps the second from being sent.
        while (!Over()) {
            auto stmt = m_buffer.Next();
            if (!stmt) break;
            RunStatement(*stmt);
        }
    }
    return !Over();
}

// Takes the rest even when the session is over, so nothing stays pending; it is then discarded
// without being run.
void CSession::Finish() {
    const std::string rest = m_buffer.TakeRest();
    if (!Over() && !Trim(rest).empty()) RunStatement(rest);
}

void CSession::RunStatement(const std::string& strSql) {
    const std::string_view body = Trim(strSql);
    // SQLite's rule accepts a lone semicolon as complete; it is skipped here without a call to the
    // server.
    if (body.empty() || body == ";") return;
    CSQLiteTablePtr table = m_conn.GetTable(std::string_view(strSql));
    // Must come before the SQLite code is read: a failed call or a negative result, which the
    // client library sets itself, is no SQLite outcome. The table is used only after both checks
    // have passed.
    if (m_conn.LastStatus() != STATUS_OK || m_conn.LastResult() < 0) return ReportNoResult();
    if (m_conn.LastResult() != 0) {
        const char* text = m_conn.LastErrorTextUtf8();
        // When no text came with the error, the local SQLite library supplies its general text for
        // the code.
        std::fprintf(m_pErr, "Error: %s (SQLite code %d)\n", text && *text ? text : sqlite3_errstr(m_conn.LastResult()),
                     m_conn.LastResult());
        m_bFailed = true;
        return;
    }
    PrintTable(*table, m_opts, m_pOut);
    // Flushed after each statement, so that results appear before the errors of later statements
    // when both streams go to the same place.
    std::fflush(m_pOut);
}

void CSession::ReportNoResult() {
    const std::int32_t status = m_conn.LastStatus();
    // Asked first, because a lost connection ends the session whatever the status says, and leads
    // to exit status 2 instead of 1. The failures further down leave the connection usable, so
    // without --bail the next statement still runs.
    if (!m_conn.IsConnected()) {
        const char* text = m_conn.LastErrorTextUtf8();
        std::fprintf(m_pErr, "tambrel-shell: connection lost: %s\n",
                     m_conn.LastError() == CSQLiteConnection::kErrorTimedOut && text
                         ? text
                         : "the server ended the connection or the network failed");
        m_bLost = true;
        return;
    }
    if (status == STATUS_NO_DATABASE)
        std::fputs("Error: no database is open (.open PATH opens one)\n", m_pErr);
    else if (status == STATUS_NOT_AUTHORIZED)
        std::fputs("Error: not authorised\n", m_pErr);
    else if (status == STATUS_EXCEPTION)
        std::fputs("Error: the server failed while serving the request\n", m_pErr);
    else if (m_conn.LastResult() == CSQLiteConnection::kErrorInvalidUtf8)
        std::fputs("Error: the text is not valid UTF-8; nothing was sent\n", m_pErr);
    else
        std::fprintf(m_pErr, "Error: the call failed (status %d)\n", status);
    m_bFailed = true;
}

bool CSession::Open(const std::string& strPath) {
    if (!m_conn.Open(std::string_view(strPath))) {
        if (m_conn.LastStatus() != STATUS_OK || m_conn.LastResult() < 0) {
            ReportNoResult();
        } else {
            const char* text = m_conn.LastErrorTextUtf8();
            std::fprintf(m_pErr, "Error: cannot open %s: %s (SQLite code %d)\n", strPath.c_str(),
                         text && *text ? text : sqlite3_errstr(m_conn.LastResult()), m_conn.LastResult());
            m_bFailed = true;
        }
        return false;
    }
    // So that a query with no rows still reports its columns, and prints its header: SQLite's
    // get-table then calls back once with the names alone. Only this connection's database is
    // affected; if the server refuses, tables with no rows simply print nothing.
    m_conn.Exec(std::string_view("PRAGMA empty_result_callbacks = ON"));
    return true;
}

// Splits at the first blank only, so a path with spaces needs no quotes: ".open my data.db" gives
// "my data.db". Commands without an argument ignore any text after them.
void CSession::RunDot(std::string_view line) {
    const auto sp = line.find_first_of(" \t");
    const std::string_view cmd = line.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp));
    if (cmd == ".quit" || cmd == ".exit") {
        m_bQuit = true;
    } else if (cmd == ".help") {
        const std::string help = HelpText();
        // The search is case-sensitive and passes over the "dot-commands" in the description of
        // -c. Printing runs from the heading to the end of the text, so the notes on errors and
        // exit status are included.
        std::fputs(help.substr(help.find("Dot-commands")).c_str(), m_pOut);
    } else if (cmd == ".open") {
        // Removes one matching pair of quotes. The length test matters for a single quote
        // character, which is both front and back: without it, size() - 2 would wrap around.
        if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') && arg.back() == arg.front())
            arg = arg.substr(1, arg.size() - 2);
        if (arg.empty()) {
            std::fputs("Error: .open needs a path\n", m_pErr);
            m_bFailed = true;
            return;
        }
        Open(std::string(arg));
    } else if (cmd == ".changes" || cmd == ".lastrowid") {
        const std::int32_t n = cmd == ".changes" ? m_conn.Changes() : m_conn.LastInsertRowid();
        // The number alone cannot show a failure, since 0 is a valid count, so the status is
        // checked before printing.
        if (m_conn.LastStatus() != STATUS_OK) return ReportNoResult();
        std::fprintf(m_pOut, "%d\n", n);
    } else if (cmd == ".version") {
        const auto v = m_conn.LibVersionUtf8();
        if (m_conn.LastStatus() != STATUS_OK) return ReportNoResult();
        std::fprintf(m_pOut, "server SQLite %s\n", v ? v->c_str() : "(unknown)");
    } else {
        // The view is not zero-terminated where the command ends, hence the explicit length.
        std::fprintf(m_pErr, "Error: unknown command %.*s (.help lists them)\n", static_cast<int>(cmd.size()), cmd.data());
        m_bFailed = true;
    }
    std::fflush(m_pOut);
}

int CSession::ExitStatus() const {
    if (m_bLost) return kExitConnection;
    if (m_bFailed) return kExitStatementFailed;
    return kExitOk;
}

}  // namespace tshell
