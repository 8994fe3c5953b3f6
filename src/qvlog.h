// The server's event log: one line per event on standard error.
//
// Lines are written whole (one write call each), so lines from different threads never mix.
// Under systemd (the journal reads stderr) a line starts with its syslog priority as "<N>", the
// way sd-daemon(3) describes, and carries no time stamp, since the journal adds one; elsewhere it
// starts with an ISO-8601 local time.
//
// The level test is one relaxed atomic load, so an event below the level costs nothing more:
// build the text only inside QV_LOG, never before it.
#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>

namespace qvlog {

enum class Level : int { Error = 3, Warning = 4, Info = 6, Debug = 7 };

namespace detail {
inline std::atomic<int> g_iLevel{static_cast<int>(Level::Info)};
}

inline bool Enabled(Level level) {
    return static_cast<int>(level) <= detail::g_iLevel.load(std::memory_order_relaxed);
}
void SetLevel(Level level);
Level GetLevel();
// "error", "warning", "info", "debug" (ASCII case ignored); false for anything else.
bool ParseLevel(std::string_view strText, Level& level);

// Whether lines carry the journal's "<N>" prefix instead of a time stamp. Decided once from the
// environment (JOURNAL_STREAM or NOTIFY_SOCKET) unless set here.
void SetJournalFormat(bool bJournal);

// Writes one line (a trailing line break is added; line breaks inside are escaped).
void Write(Level level, std::string_view strLine);

// A text that came from outside (a peer, a file) made safe for one log line: control
// characters, backslashes and bytes that are not valid UTF-8 are escaped (\n, \x1b, ...),
// and the text is cut to about nCap bytes, ending in "..." when cut.
std::string Safe(std::string_view strText, std::size_t nCap = 200);

// Safe(strText) in double quotes, with a double quote inside escaped as \", for a field whose
// value may hold blanks: user="ann", path="/srv/my db.sqlite". A value never ends its field early.
std::string Quoted(std::string_view strText, std::size_t nCap = 200);

// The system's text for an error number (strerror), safe to call from any thread.
std::string ErrorText(int iErrno);

}  // namespace qvlog

// Every line is an event name, a colon, and its fields as key=value, separated by blanks, so
// that a reader (or a test) can pick fields without parsing prose:
//   QV_LOG(qvlog::Level::Info, "listening started: address=" << addr << " port=" << port);
#define QV_LOG(level, expr)                                   \
    do {                                                      \
        if (::qvlog::Enabled(level)) {                        \
            std::ostringstream qvLogStream_;                  \
            qvLogStream_ << expr;                             \
            ::qvlog::Write(level, qvLogStream_.str());        \
        }                                                     \
    } while (0)
