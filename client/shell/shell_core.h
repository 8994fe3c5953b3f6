// The terminal shell's parts that need no terminal: the command line, the cutting of input into
// statements, the printing of result tables, and the running of statements and dot-commands on
// one connection. main.cpp adds the terminal (password prompt, line editing).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite_connection.h"

namespace tshell {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStatementFailed = 1;
inline constexpr int kExitConnection = 2;  // no connection, login refused, or connection lost
inline constexpr int kExitUsage = 64;      // a command line that cannot be used (EX_USAGE)

enum class Format { kAligned, kCsv, kTsv };

struct Options {
    std::string strHost = "127.0.0.1";
    std::uint16_t wPort = 1278;
    std::string strUser;
    std::string strDb;                   // opened after login when not empty
    std::vector<std::string> aCommands;  // -c texts, in order; none: standard input
    std::string strPasswordFile;         // empty: TAMBREL_PASSWORD, else the prompt
    Format format = Format::kAligned;
    std::string strNull;  // how NULL shows in the aligned table
    bool bHeader = true;
    bool bBail = false;
    std::int32_t iConnectTimeoutMs = 0;
    std::int32_t iIoTimeoutMs = 0;
    bool bTls = false;     // a TLS connection (the server's TlsPort)
    std::string strTlsCa;  // CA file or folder; empty: TAMBREL_TLS_CA, else the system's store
    bool bTlsVerify = true;
    bool bHelp = false;
    bool bVersion = false;
};

// Fills opts from the arguments (argv[0] excluded). Returns the error text for a command line
// that cannot be used, or nullopt.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args, Options& opts);
std::string HelpText();

// Gathers input text and hands out each complete SQL statement (by SQLite's own rule of what is
// complete: a semicolon outside quotes, comments and CREATE TRIGGER bodies).
class CStatementBuffer {
public:
    void Add(std::string_view text) { m_strText.append(text); }
    // The next complete statement (with its semicolon), removed from the buffer; nullopt when none.
    std::optional<std::string> Next();
    // True when nothing but white space is waiting.
    bool Empty() const;
    // Whatever is left (an unfinished statement at the end of input), and the buffer emptied.
    std::string TakeRest();

private:
    std::string m_strText;
    std::size_t m_iScanned = 0;  // where the search for the next semicolon goes on
};

// The aligned, CSV and TSV forms of a result table.
//  aligned: a header, a rule, and the rows, each column as wide as its widest cell (counted in
//           terminal columns); control characters are shown escaped (\n, \t, \x1b), NULL as
//           opts.strNull.
//  csv:     RFC 4180: a field with a comma, a quote or a line break is quoted; an empty text is
//           "" and NULL an empty field, so the two stay apart.
//  tsv:     tab, newline, carriage return and backslash escaped (\t \n \r \\); NULL is \N.
// Walks the table with its cursor and leaves it on the first row.
void PrintTable(CSQLiteTable& table, const Options& opts, std::FILE* out);

// What one connection runs: statements and dot-commands, with the errors on stderr.
class CSession {
public:
    CSession(CSQLiteConnection& conn, const Options& opts, std::FILE* out, std::FILE* err)
        : m_conn(conn), m_opts(opts), m_pOut(out), m_pErr(err) {}

    // Feeds input text (one or more lines) and runs what became complete; a line that starts with
    // '.' while no statement is pending is a dot-command. Returns false once the session is over
    // (.quit, or the connection was lost, or --bail after a failure).
    bool Feed(std::string_view text);
    // Runs an unfinished statement left at the end of input.
    void Finish();
    // True when a statement is waiting for more lines (for the continuation prompt).
    bool Pending() const { return !m_buffer.Empty(); }

    bool Open(const std::string& strPath);
    // The exit status so far.
    int ExitStatus() const;
    bool Over() const { return m_bQuit || m_bLost || (m_opts.bBail && m_bFailed); }

private:
    void RunStatement(const std::string& strSql);
    void RunDot(std::string_view line);
    // Reports a call that got no SQLite result, marking the session lost when the connection is
    // gone and failed otherwise.
    void ReportNoResult();

    CSQLiteConnection& m_conn;
    const Options& m_opts;
    std::FILE* m_pOut;
    std::FILE* m_pErr;
    CStatementBuffer m_buffer;
    std::string m_strLine;  // an incomplete line carried over between Feed calls
    bool m_bFailed = false;
    bool m_bLost = false;
    bool m_bQuit = false;
};

}  // namespace tshell
