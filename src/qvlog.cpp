#include "qvlog.h"

#include "ascii_case.h"
#include "fd_io.h"
#include "utf16_units.h"
#include "utf8_sequence.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <climits>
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
    std::uint32_t cp = 0;
    const std::size_t n = utf8seq::DecodeAt(p, nLeft, cp);
    return utf16::IsSurrogate(cp) ? 0 : n;  // an encoded surrogate is no valid UTF-8
}

void AppendEscaped(std::string& out, std::string_view s, std::size_t nCap, bool bEscapeQuote = false) {
    static const char kHex[] = "0123456789abcdef";
    auto appendHex = [&out](const char* strPrefix, unsigned char b) {
        out += strPrefix;
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    const std::size_t nStart = out.size();
    while (i < s.size()) {
        if (out.size() - nStart >= nCap) {
            out += "...";
            return;
        }
        const unsigned char c = p[i];
        const char* strShort = c == '\\'                    ? "\\\\"
                               : (bEscapeQuote && c == '"') ? "\\\""
                               : c == '\n'                  ? "\\n"
                               : c == '\r'                  ? "\\r"
                               : c == '\t'                  ? "\\t"
                                                            : nullptr;
        if (strShort) {
            out += strShort;
            ++i;
            continue;
        }
        const std::size_t n = c < 0x20 || c == 0x7F ? 0 : Utf8Length(p + i, s.size() - i);
        if (n == 0) {
            appendHex("\\x", c);
            ++i;
        } else if (n == 2 && c == 0xC2 && p[i + 1] < 0xA0) {
            // C1 controls (U+0080..U+009F) can act as terminal escapes too.
            appendHex("\\u00", p[i + 1]);
            i += 2;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
}

// The time stamp "2026-01-02T03:04:05.678+01:00" in local time. The zone's offset is asked of the
// C library only once per quarter hour (every zone's changes fall on one): localtime_r takes a
// process-wide lock and several kilobytes of stack, which every connection's thread would keep.
std::atomic<long long> g_iZoneValidUntil{LLONG_MIN};
std::atomic<long> g_iZoneOffset{0};

long ZoneOffset(time_t now) {
    constexpr long long kQuarter = 900;
    if (static_cast<long long>(now) >= g_iZoneValidUntil.load(std::memory_order_acquire)) {
        tm local{};
        const long iOffset = ::localtime_r(&now, &local) ? local.tm_gmtoff : 0;
        g_iZoneOffset.store(iOffset, std::memory_order_relaxed);
        const long long iStart =
            static_cast<long long>(now) - ((static_cast<long long>(now) % kQuarter) + kQuarter) % kQuarter;
        g_iZoneValidUntil.store(iStart + kQuarter, std::memory_order_release);
    }
    return g_iZoneOffset.load(std::memory_order_relaxed);
}

void AppendDigits(detail::LineBuffer& out, long long v, int nDigits) {
    char buf[24];
    int n = 0;
    if (v < 0) v = -v;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 20);
    while (n < nDigits) buf[n++] = '0';
    while (n > 0) out.Append(buf[--n]);
}

void AppendLocalTime(detail::LineBuffer& out) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const long iOffset = ZoneOffset(ts.tv_sec);
    const long long t = static_cast<long long>(ts.tv_sec) + iOffset;
    long long days = t / 86400, secs = t % 86400;
    if (secs < 0) secs += 86400, --days;
    // The civil date of a day count (days since 1970-01-01), for the proleptic Gregorian calendar.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    AppendDigits(out, y, 4);
    out.Append('-');
    AppendDigits(out, m, 2);
    out.Append('-');
    AppendDigits(out, d, 2);
    out.Append('T');
    AppendDigits(out, secs / 3600, 2);
    out.Append(':');
    AppendDigits(out, secs / 60 % 60, 2);
    out.Append(':');
    AppendDigits(out, secs % 60, 2);
    out.Append('.');
    AppendDigits(out, ts.tv_nsec / 1000000, 3);
    out.Append(iOffset < 0 ? '-' : '+');
    const long iAbs = iOffset < 0 ? -iOffset : iOffset;
    AppendDigits(out, iAbs / 3600, 2);
    out.Append(':');
    AppendDigits(out, iAbs / 60 % 60, 2);
}

}  // namespace

void SetLevel(Level level) { detail::g_iLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

bool ParseLevel(std::string_view strText, Level& level) {
    for (Level l : {Level::Error, Level::Warning, Level::Info, Level::Debug}) {
        if (EqualsAsciiNoCase(strText, LevelName(l))) {
            level = l;
            return true;
        }
    }
    return false;
}

void ReloadZone() { g_iZoneValidUntil.store(LLONG_MIN, std::memory_order_release); }

void SetJournalFormat(bool bJournal) { g_iJournal.store(bJournal ? 1 : 0, std::memory_order_relaxed); }

void Write(Level level, std::string_view strLine) {
    detail::LineBuffer out;
    if (JournalFormat()) {
        out.Append('<');
        out.Append(static_cast<char>('0' + static_cast<int>(level)));
        out.Append('>');
    } else {
        AppendLocalTime(out);
        out.Append(' ');
        out.Append(std::string_view(LevelName(level)));
        out.Append(std::string_view(": "));
    }
    // The message itself is ours, but it may embed already-escaped peer text; a stray line break
    // would still split the event, so keep it on one line.
    std::size_t iRun = 0;
    for (std::size_t i = 0; i < strLine.size(); ++i) {
        const char c = strLine[i];
        if (c != '\n' && c != '\r') continue;
        out.Append(strLine.data() + iRun, i - iRun);
        out.Append(std::string_view(c == '\n' ? "\\n" : "\\r"));
        iRun = i + 1;
    }
    out.Append(strLine.data() + iRun, strLine.size() - iRun);
    out.Append('\n');
    // A failing write is not reported: there is nowhere to report a failing log.
    (void)fdio::WriteAll(STDERR_FILENO, out.View());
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
