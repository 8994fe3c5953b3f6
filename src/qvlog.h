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
#include <charconv>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace qvlog {

enum class Level : int { Error = 3, Warning = 4, Info = 6, Debug = 7 };

namespace detail {
inline std::atomic<int> g_iLevel{static_cast<int>(Level::Info)};

// A line of text in a buffer on the stack, spilling to the heap only when long: a freed heap
// block stays in the freeing thread's cache, and every connection's thread would keep some.
class LineBuffer {
public:
    void Append(const char* p, std::size_t n) {
        if (!m_bSpilled && m_n + n <= sizeof m_aBuf) {
            for (std::size_t i = 0; i < n; ++i) m_aBuf[m_n + i] = p[i];
            m_n += n;
            return;
        }
        if (!m_bSpilled) {
            m_strSpill.assign(m_aBuf, m_n);
            m_bSpilled = true;
        }
        m_strSpill.append(p, n);
    }
    void Append(std::string_view s) { Append(s.data(), s.size()); }
    void Append(char c) { Append(&c, 1); }
    std::string_view View() const { return m_bSpilled ? std::string_view(m_strSpill) : std::string_view(m_aBuf, m_n); }

private:
    char m_aBuf[384];
    std::size_t m_n = 0;
    bool m_bSpilled = false;
    std::string m_strSpill;
};

// What QV_LOG's << builds a line with: texts and numbers appended straight to the buffer. An
// ostringstream would do, but it takes a locale and a kilobyte more of stack on every thread that
// logs, and each connection's thread keeps what it once touched. Integers of every width
// (std::uint8_t too) print as numbers; any other type goes through an ostringstream.
struct LineBuilder {
    LineBuffer m_text;

    LineBuilder& operator<<(std::string_view s) {
        m_text.Append(s);
        return *this;
    }
    LineBuilder& operator<<(const std::string& s) {
        m_text.Append(s);
        return *this;
    }
    LineBuilder& operator<<(const char* s) {
        m_text.Append(std::string_view(s ? s : "(null)"));
        return *this;
    }
    LineBuilder& operator<<(char* s) { return *this << static_cast<const char*>(s); }
    LineBuilder& operator<<(char c) {
        m_text.Append(c);
        return *this;
    }
    LineBuilder& operator<<(bool b) {
        m_text.Append(b ? '1' : '0');  // as an ostream prints it
        return *this;
    }
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>) LineBuilder& operator<<(T v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        m_text.Append(buf, static_cast<std::size_t>(r.ptr - buf));
        return *this;
    }
    template <class T>
    requires std::is_enum_v<T> LineBuilder& operator<<(T v) { return *this << static_cast<std::underlying_type_t<T>>(v); }
    template <class T>
    requires(!std::is_integral_v<T> && !std::is_enum_v<T> && !std::is_convertible_v<const T&, std::string_view>) LineBuilder&
    operator<<(const T& v) {
        std::ostringstream s;
        s << v;
        m_text.Append(s.str());
        return *this;
    }
};
}  // namespace detail

inline bool Enabled(Level level) { return static_cast<int>(level) <= detail::g_iLevel.load(std::memory_order_relaxed); }
void SetLevel(Level level);
// "error", "warning", "info", "debug" (ASCII case ignored); false for anything else.
bool ParseLevel(std::string_view strText, Level& level);

// Whether lines carry the journal's "<N>" prefix instead of a time stamp. Decided once from the
// environment (JOURNAL_STREAM or NOTIFY_SOCKET) unless set here.
void SetJournalFormat(bool bJournal);

// The local zone's offset is looked up once per quarter hour; this makes the next line look it
// up again (after the process's zone changed, say with TZ and tzset).
void ReloadZone();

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
#define QV_LOG(level, expr)                                  \
    do {                                                     \
        if (::qvlog::Enabled(level)) {                       \
            ::qvlog::detail::LineBuilder qvLogLine_;         \
            qvLogLine_ << expr;                              \
            ::qvlog::Write(level, qvLogLine_.m_text.View()); \
        }                                                    \
    } while (0)
