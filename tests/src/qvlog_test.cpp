/*
 * Checks the logger from the escaping of single values up to the finished line on stderr. Safe and
 * Quoted make foreign text fit for one log line, LineBuilder joins the pieces, and Write adds
 * either a journal priority or a time stamp. The format and the level are settings of the whole
 * process, so tests that depend on the format set it first, and the filter test puts the level
 * back. Output is captured by pointing stderr at a pipe for the length of one call.
 */
#include "qvlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

struct SafeRow {
    const char* name;
    std::string in;
    std::string out;
};

TEST(LogSafe, PeerTextCannotBreakOrColourALine) {
    const SafeRow rows[] = {
        {"plain text passes", "ann", "ann"},
        {"line break and carriage return", "a\nb\rc", "a\\nb\\rc"},
        {"tab", "a\tb", "a\\tb"},
        {"a quote needs no escape outside quotes", "a\"b", "a\"b"},
        {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"backslash is doubled so escapes stay unambiguous", "a\\nb", "a\\\\nb"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"valid UTF-8 kept", "Grüße 日本 😀", "Grüße 日本 😀"},
        {"invalid UTF-8 bytes escaped", "\xff\xc3", "\\xff\\xc3"},
        {"UTF-16 surrogate encoded in UTF-8 escaped", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"C1 control escaped",
         "\xc2\x9b"
         "2J",
         "\\u009b2J"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qvlog::Safe(r.in), r.out);
    }
}

TEST(LogSafe, QuotedValueCannotEndItsFieldEarly) {
    const SafeRow rows[] = {
        {"blanks stay inside the quotes", "my db.sqlite", "\"my db.sqlite\""},
        {"a quote is escaped", "a\" peer=1.2.3.4", "\"a\\\" peer=1.2.3.4\""},
        {"controls escaped as by Safe", "x\n<3>y", "\"x\\n<3>y\""},
        {"empty", "", "\"\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qvlog::Quoted(r.in), r.out);
    }
    // The limit counts the text alone: the two quotes and the dots come on top of the 10
    // characters.
    EXPECT_EQ(qvlog::Quoted(std::string(1000, 'q'), 10), "\"" + std::string(10, 'q') + "...\"");
}

TEST(LogSafe, ErrorTextIsTheSystemsWords) {
    EXPECT_EQ(qvlog::ErrorText(EADDRINUSE), "Address already in use");
    // A number the system does not know must still give some text.
    EXPECT_FALSE(qvlog::ErrorText(123456).empty());
}

TEST(LogSafe, LongTextIsCut) {
    const std::string s = qvlog::Safe(std::string(10000, 'x'), 50);
    EXPECT_EQ(s, std::string(50, 'x') + "...");
}

TEST(LogLevel, ParsesTheFourNamesAndRefusesOthers) {
    qvlog::Level l = qvlog::Level::Info;
    EXPECT_TRUE(qvlog::ParseLevel("DEBUG", l));
    EXPECT_EQ(l, qvlog::Level::Debug);
    EXPECT_TRUE(qvlog::ParseLevel("warning", l));
    EXPECT_EQ(l, qvlog::Level::Warning);
    EXPECT_FALSE(qvlog::ParseLevel("verbose", l));
    // A refused name leaves the level as the last accepted one set it.
    EXPECT_EQ(l, qvlog::Level::Warning);
}

// Captures what Write puts on stderr.
std::string CaptureLine(qvlog::Level level, const std::string& text) {
    // Anything still buffered for the real stderr must go out before the descriptor is switched.
    std::fflush(stderr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    qvlog::Write(level, text);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    // Both write ends are gone by now, the one on stderr through the second dup2. With one left
    // open, the read loop would wait for ever instead of seeing the end.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(LogWrite, JournalPrefixOrTimeStampAndOneLine) {
    qvlog::SetJournalFormat(true);
    // The number is the syslog priority: 4 for warnings, 3 for errors, 6 for information. The line
    // break inside the text is escaped, so the one at the end is the only one.
    EXPECT_EQ(CaptureLine(qvlog::Level::Warning, "busy\nport"), "<4>busy\\nport\n");
    EXPECT_EQ(CaptureLine(qvlog::Level::Error, "x"), "<3>x\n");
    qvlog::SetJournalFormat(false);
    const std::string line = CaptureLine(qvlog::Level::Info, "started");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d info: started\n)")))
        << line;
}

// The stamp is made without the C library's time formatting: it must agree with it, in a zone
// east and one west of UTC, with half-hour offsets too. Each zone in a child process of its own,
// since a process reads its zone once.
TEST(LogWrite, TimeStampIsTheLocalTimeWithItsOffset) {
    // In these POSIX zone texts the sign is the reverse of the one in the stamp: IST-5:30 lies
    // east and is logged as +05:30.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        SCOPED_TRACE(zone);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv("TZ", zone, 1);
            ::tzset();
            // The logger must take up the zone just set, not one it may have read before the fork.
            qvlog::ReloadZone();
            qvlog::SetJournalFormat(false);
            // A failed expectation in the child would not reach the parent's result, so the child
            // sends its verdict as text. This one remains if all five attempts cross a second.
            std::string report = "no quiet second";
            for (int attempt = 0; attempt < 5; ++attempt) {
                const std::time_t before = std::time(nullptr);
                const std::string line = CaptureLine(qvlog::Level::Info, "t");
                if (std::time(nullptr) != before) continue;  // a second passed meanwhile: again
                std::tm local{};
                ::localtime_r(&before, &local);
                char want[40];
                std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &local);
                char zoneText[8];
                std::strftime(zoneText, sizeof zoneText, "%z", &local);
                // strftime gives "+0530" and the log writes "+05:30", so the colon is put in after
                // the third character.
                const std::string wantZone = std::string(zoneText, 3) + ":" + std::string(zoneText + 3, 2);
                // The stamp takes 29 characters: 19 for date and time, 4 for the milliseconds, 6
                // for the offset. The size is tested first because substr throws when it starts
                // past the end.
                const bool bOk = line.size() >= 29 && line.substr(0, 19) == want && line.substr(23, 6) == wantZone;
                report = bOk ? "ok" : "got " + line + " want " + want + "..." + wantZone;
                break;
            }
            (void)!::write(fds[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string report;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        EXPECT_EQ(report, "ok");
    }
}

// What << takes: integers of every width as numbers, enums by value, other types as an ostream
// prints them, and lines far longer than the stack buffer whole.
TEST(LogWrite, LineBuilderTakesTextsNumbersAndLongLines) {
    enum class Kind : int { A = 7 };
    qvlog::detail::LineBuilder b;
    const std::string s = "str";
    // An ostream would print this type as a character; the builder must give the number 200.
    const std::uint8_t u8 = 200;
    b << "a" << ' ' << s << std::string_view("-sv") << ' ' << u8 << ' ' << -5 << ' ' << std::uint64_t{18446744073709551615u}
      << ' ' << Kind::A << ' ' << true << ' ' << 1.5 << ' ' << static_cast<const char*>(nullptr);
    // A true prints as 1, and a null text pointer as "(null)" instead of being read.
    EXPECT_EQ(b.m_text.View(), "a str-sv 200 -5 18446744073709551615 7 1 1.5 (null)");
    qvlog::detail::LineBuilder big;
    const std::string part(100, 'x');
    // The numbers 0 to 49 add 90 digits to 50 * 100 letters, 5090 characters in all.
    for (int i = 0; i < 50; ++i) big << part << i;
    std::string want;
    for (int i = 0; i < 50; ++i) want += part + std::to_string(i);
    EXPECT_EQ(big.m_text.View(), want);
    qvlog::SetJournalFormat(true);
    EXPECT_EQ(CaptureLine(qvlog::Level::Info, want), "<6>" + want + "\n");
}

TEST(LogWrite, LevelFiltersAndSkipsBuildingTheText) {
    qvlog::SetJournalFormat(true);
    qvlog::SetLevel(qvlog::Level::Warning);
    int built = 0;
    auto count = [&] {
        ++built;
        return "x";
    };
    // The call to count stands inside the macro's argument, so the counter shows whether the text
    // was built at all. Arguments with side effects are skipped along with the line.
    QV_LOG(qvlog::Level::Debug, count());
    QV_LOG(qvlog::Level::Info, count());
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(qvlog::Enabled(qvlog::Level::Error));
    // Left at Warning, the level would silence Info lines in any test that runs later in this
    // process.
    qvlog::SetLevel(qvlog::Level::Info);
}

}  // namespace
