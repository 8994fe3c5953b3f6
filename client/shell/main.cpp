// tambrel-shell: SQL on a Quorvel server from a terminal or a script. See HelpText for its use.
#include <editline/readline.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fd_io.h"
#include "shell_core.h"
#include "sqlite_connection.h"

#ifndef TAMBREL_VERSION
// A build may define its own value, but it has to be a string literal: main joins it to the
// program name by literal concatenation.
#define TAMBREL_VERSION "1.0"
#endif

namespace {

using tshell::Options;

// The terminal's settings while echo is off, so that a signal does not leave it silent.
int g_ttyFd = -1;
termios g_ttySaved{};

// Handler that is installed only while the password is being typed. It puts the saved settings
// back first, then restores the signal's default action and raises it again, so the parent process
// sees the real signal and not an ordinary exit.
void RestoreTerminalAndDie(int sig) {
    if (g_ttyFd >= 0) ::tcsetattr(g_ttyFd, TCSAFLUSH, &g_ttySaved);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Asks on the controlling terminal, not on standard input or output, so that a script can still
// be piped in and the result piped on while a person types the password.
std::optional<std::string> PromptPassword(const std::string& strUser, std::string& strErr) {
    // O_NOCTTY keeps the open from changing which terminal controls the process, and O_CLOEXEC
    // keeps the descriptor out of any program started later.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        strErr = "no terminal to ask for the password on: use --password-file or set TAMBREL_PASSWORD";
        return std::nullopt;
    }
    termios saved{};
    const bool bTerm = ::tcgetattr(fd, &saved) == 0;
    if (bTerm) {
        // The settings are stored before g_ttyFd, because the handler takes a descriptor of 0 or
        // more as the sign that g_ttySaved can be used. Both are in place before the handlers are
        // installed, and the handlers before echo goes off.
        g_ttySaved = saved;
        g_ttyFd = fd;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, RestoreTerminalAndDie);
        termios quiet = saved;
        // Only the echo flags are cleared. Line editing and signal keys stay as the terminal had
        // them, so backspace is still handled before the bytes arrive here.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)fdio::WriteAll(fd, "Password for " + strUser + ": ");  // the answer is read all the same
    std::string strPassword;
    bool bEnded = false;
    for (;;) {
        char c = 0;
        // Zero or less, meaning end of input or an error, ends the loop with bEnded still false,
        // which the test after the loop relies on.
        if (fdio::ReadSome(fd, &c, 1) <= 0) break;
        if (c == '\n' || c == '\r') {
            bEnded = true;
            break;
        }
        strPassword += c;
    }
    if (bTerm) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        // The handlers are removed only after echo is back, so a signal arriving between the two
        // steps still restores the terminal. g_ttyFd is cleared before the descriptor is closed.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::signal(sig, SIG_DFL);
        g_ttyFd = -1;
    }
    (void)fdio::WriteAll(fd, "\n");
    ::close(fd);
    // Enter alone is a valid, empty password. Only input that ends with nothing typed is refused;
    // "abc" followed by end of input gives "abc".
    if (!bEnded && strPassword.empty()) {
        strErr = "no password was typed";
        return std::nullopt;
    }
    return strPassword;
}

// Takes the first source present: the password file, then TAMBREL_PASSWORD, then the prompt. A
// file that cannot be opened is an error and does not fall through to the next source. Null means
// strErr holds the reason.
std::optional<std::string> Password(const Options& opts, std::string& strErr) {
    if (!opts.strPasswordFile.empty()) {
        std::ifstream f(opts.strPasswordFile, std::ios::binary);
        if (!f) {
            strErr = "cannot read the password file " + opts.strPasswordFile + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // Only the first line counts, without its line end, whether "\n" or "\r\n". An empty file
        // gives an empty password.
        std::string line;
        std::getline(f, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (const char* env = std::getenv("TAMBREL_PASSWORD")) return std::string(env);
    return PromptPassword(opts.strUser, strErr);
}

// An empty result turns history off, as RunInteractive then neither reads nor writes it. Setting
// TAMBREL_HISTORY to the empty string does this, and so does a missing or empty HOME when that
// variable is unset.
std::string HistoryPath() {
    if (const char* p = std::getenv("TAMBREL_HISTORY")) return p;
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.tambrel_history" : std::string();
}

void RunInteractive(tshell::CSession& session) {
    const std::string strHistory = HistoryPath();
    using_history();
    if (!strHistory.empty()) read_history(strHistory.c_str());
    std::puts("Connected. Statements end with ';'. .help lists the dot-commands, .quit ends.");
    while (!session.Over()) {
        char* raw = readline(session.Pending() ? "   ...> " : "tambrel> ");
        // Null is end of input, such as Ctrl-D on an empty line. The newline keeps whatever prints
        // next off the prompt's line.
        if (!raw) {
            std::putchar('\n');
            break;
        }
        const std::string line(raw);
        std::free(raw);
        // Blank lines stay out of the history but are still fed to the session.
        if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
        session.Feed(line);
    }
    session.Finish();
    if (!strHistory.empty()) {
        // The history may hold SQL with secrets in it: the owner's eyes only.
        const mode_t old = ::umask(077);
        write_history(strHistory.c_str());
        ::umask(old);
    }
}

void RunScript(tshell::CSession& session, std::FILE* in) {
    char* buf = nullptr;
    std::size_t cap = 0;
    ssize_t n = 0;
    // Over is tested before the read, so no further line is taken once the session has ended.
    // getline reuses and grows the one buffer, which is freed once after the loop. The length is
    // passed on, so a zero byte does not cut a line short, and the newline stays in it.
    while (!session.Over() && (n = ::getline(&buf, &cap, in)) > 0)
        session.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    std::free(buf);
    session.Finish();
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    Options opts;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const auto err = tshell::ParseArgs(args, opts)) {
        std::fprintf(stderr, "tambrel-shell: %s\n", err->c_str());
        return tshell::kExitUsage;
    }
    if (opts.bHelp) {
        std::fputs(tshell::HelpText().c_str(), stdout);
        return tshell::kExitOk;
    }
    if (opts.bVersion) {
        std::puts("tambrel-shell " TAMBREL_VERSION);
        return tshell::kExitOk;
    }

    sockio::Startup();
    int status = tshell::kExitOk;
    {
        // The inner scope makes the session and then the connection go away before sockio::Cleanup
        // runs.
        CSQLiteConnection conn;
        conn.SetHost(std::string_view(opts.strHost));
        conn.m_wPort = opts.wPort;
        conn.SetTimeouts(opts.iConnectTimeoutMs, opts.iIoTimeoutMs);
        conn.SetTls(opts.bTls);
        if (opts.bTls) {
            std::string strCa = opts.strTlsCa;
            // The option wins over TAMBREL_TLS_CA; with neither, the path stays empty.
            if (const char* env = std::getenv("TAMBREL_TLS_CA"); strCa.empty() && env) strCa = env;
            conn.SetTlsCaPath(strCa);
            conn.SetTlsVerify(opts.bTlsVerify);
        }
        // Connecting comes before the password, so nobody is asked to type one for a server that
        // cannot be reached.
        if (!conn.Connect()) {
            const char* why =
                conn.LastError() == CSQLiteConnection::kErrorTimedOut || conn.LastError() == CSQLiteConnection::kErrorTls
                    ? conn.LastErrorTextUtf8()
                    : nullptr;
            std::fprintf(stderr, "tambrel-shell: cannot connect to %s port %u%s%s\n", opts.strHost.c_str(),
                         static_cast<unsigned>(opts.wPort), why ? ": " : "", why ? why : "");
            return tshell::kExitConnection;
        }
        std::string strErr;
        const std::optional<std::string> password = Password(opts, strErr);
        if (!password) {
            std::fprintf(stderr, "tambrel-shell: %s\n", strErr.c_str());
            return tshell::kExitConnection;
        }
        const std::optional<std::string> digest = PasswordDigestUtf8(*password);
        if (!digest) {
            std::fputs("tambrel-shell: the password is not valid UTF-8\n", stderr);
            return tshell::kExitConnection;
        }
        // The connection state after a failure tells the two causes apart: still connected means
        // the server refused the login.
        if (!conn.Authenticate(std::string_view(opts.strUser), *digest)) {
            if (conn.IsConnected())
                std::fprintf(stderr, "tambrel-shell: login refused for user %s\n", opts.strUser.c_str());
            else
                std::fputs("tambrel-shell: the connection was lost during the login\n", stderr);
            return tshell::kExitConnection;
        }

        tshell::CSession session(conn, opts, stdout, stderr);
        // When the database cannot be opened, no input is run and the session's status becomes the
        // exit status. Otherwise commands from the arguments come first and leave standard input
        // unread; without them, a terminal gets the interactive loop and anything else is read as
        // a script.
        if (!opts.strDb.empty() && !session.Open(opts.strDb)) {
            status = session.ExitStatus();
        } else if (!opts.aCommands.empty()) {
            for (const auto& cmd : opts.aCommands) {
                session.Feed(cmd);
                // Finish follows each command, not just the last, so every argument is closed off
                // as an input of its own.
                session.Finish();
                if (session.Over()) break;
            }
            status = session.ExitStatus();
        } else if (::isatty(STDIN_FILENO)) {
            RunInteractive(session);
            status = session.ExitStatus();
        } else {
            RunScript(session, stdin);
            status = session.ExitStatus();
        }
        std::fflush(stdout);
    }
    sockio::Cleanup();
    return status;
}
