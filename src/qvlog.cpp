#include "qvlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace qvlog {
namespace {

std::once_flag g_formatOnce;
std::atomic<int> g_iJournal{-1};  // -1: not decided yet

bool JournalFormat() {
    int v = g_iJournal.load(std::memory_order_relaxed);
    if (v >= 0) return v != 0;
    std::call_once(g_formatOnce, [] {
        const char* a = std::getenv("JOURNAL_STREAM");
        const char* b = std::getenv("NOTIFY_SOCKET");
        int expected = -1;
        g_iJournal.compare_exchange_strong(expected, ((a && *a) || (b && *b)) ? 1 : 0);
    });
    return g_iJournal.load(std::memory_order_relaxed) != 0;
}

const char* LevelName(Level level) {
    switch (level) {
        case Level::Error: return "error";
        case Level::Warning: return "warning";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
    }
    return "info";
}

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the bytes there are not one.
std::size_t Utf8Length(const unsigned char* p, std::size_t nLeft) {
    const unsigned char c = p[0];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1Fu; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0Fu; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07u; }
    else return 0;
    if (nLeft < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

void AppendEscaped(std::string& out, std::string_view s, std::size_t nCap, bool bEscapeQuote = false) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    const std::size_t nStart = out.size();
    while (i < s.size()) {
        if (out.size() - nStart >= nCap) {
            out += "...";
            return;
        }
        const unsigned char c = p[i];
        if (c == '\\') { out += "\\\\"; ++i; continue; }
        if (bEscapeQuote && c == '"') { out += "\\\""; ++i; continue; }
        if (c == '\n') { out += "\\n"; ++i; continue; }
        if (c == '\r') { out += "\\r"; ++i; continue; }
        if (c == '\t') { out += "\\t"; ++i; continue; }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x"; out += kHex[c >> 4]; out += kHex[c & 15]; ++i; continue;
        }
        const std::size_t n = Utf8Length(p + i, s.size() - i);
        if (n == 0) {
            out += "\\x"; out += kHex[c >> 4]; out += kHex[c & 15]; ++i; continue;
        }
        // C1 controls (U+0080..U+009F) can act as terminal escapes too.
        if (n == 2 && c == 0xC2 && p[i + 1] < 0xA0) {
            out += "\\u00"; out += kHex[p[i + 1] >> 4]; out += kHex[p[i + 1] & 15]; i += 2; continue;
        }
        out.append(s.data() + i, n);
        i += n;
    }
}

}  // namespace

void SetLevel(Level level) { detail::g_iLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(detail::g_iLevel.load(std::memory_order_relaxed)); }

bool ParseLevel(std::string_view strText, Level& level) {
    auto eq = [&](std::string_view name) {
        if (strText.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = strText[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != name[i]) return false;
        }
        return true;
    };
    for (Level l : {Level::Error, Level::Warning, Level::Info, Level::Debug}) {
        if (eq(LevelName(l))) {
            level = l;
            return true;
        }
    }
    return false;
}

void SetJournalFormat(bool bJournal) { g_iJournal.store(bJournal ? 1 : 0, std::memory_order_relaxed); }

void Write(Level level, std::string_view strLine) {
    std::string out;
    out.reserve(strLine.size() + 48);
    if (JournalFormat()) {
        out += '<';
        out += static_cast<char>('0' + static_cast<int>(level));
        out += '>';
    } else {
        char stamp[40];
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        tm local{};
        ::localtime_r(&ts.tv_sec, &local);
        std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", ts.tv_nsec / 1000000);
        n = std::strlen(stamp);
        // strftime's %z gives +0000; ISO-8601 wants +00:00.
        char zone[8];
        if (std::strftime(zone, sizeof zone, "%z", &local) == 5) {
            std::snprintf(stamp + n, sizeof stamp - n, "%.3s:%.2s", zone, zone + 3);
        }
        out += stamp;
        out += ' ';
        out += LevelName(level);
        out += ": ";
    }
    // The message itself is ours, but it may embed already-escaped peer text; a stray line break
    // would still split the event, so keep it on one line.
    for (char c : strLine) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    out += '\n';
    const char* p = out.data();
    std::size_t nLeft = out.size();
    while (nLeft > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, nLeft);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing log
        }
        p += w;
        nLeft -= static_cast<std::size_t>(w);
    }
}

std::string Safe(std::string_view strText, std::size_t nCap) {
    std::string out;
    out.reserve(strText.size() < nCap ? strText.size() + 8 : nCap + 8);
    AppendEscaped(out, strText, nCap);
    return out;
}

std::string Quoted(std::string_view strText, std::size_t nCap) {
    std::string out;
    out.reserve((strText.size() < nCap ? strText.size() : nCap) + 10);
    out += '"';
    AppendEscaped(out, strText, nCap, true);
    out += '"';
    return out;
}

std::string ErrorText(int iErrno) {
    char buf[128];
    // The GNU strerror_r may return a static text instead of filling buf.
    const char* p = ::strerror_r(iErrno, buf, sizeof buf);
    return p ? std::string(p) : std::string("error ") + std::to_string(iErrno);
}

}  // namespace qvlog
