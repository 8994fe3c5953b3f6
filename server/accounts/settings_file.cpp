// The settings file as a list of lines, each kept with its own bytes and its own line end, so
// that a save writes back everything it did not set exactly as it was read. Lookups go through an
// index of the last occurrence of each key, so loading thousands of sections stays linear.
#include "settings_file.h"

#include "ascii_case.h"
#include "decimal.h"
#include "fd_io.h"
#include "utf16_units.h"
#include "utf8_sequence.h"
#include "qvlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <new>
#include <unordered_map>

#include <utf8.h>

namespace {

// Larger files are not settings files; refusing them keeps a stray path from eating memory.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

enum class Encoding { kPlain, kUtf8Bom, kUtf16LE, kUtf16BE };

enum class LineKind { kOther, kBlank, kComment, kSection, kKey };

struct Line {
    std::string strText;  // the line's bytes without its line end
    std::string strEol;   // "\n", "\r\n", "\r", or "" for a last line without one
    LineKind kind = LineKind::kOther;
    std::size_t iSection = 0;                    // the section the line is in (its own, for a header)
    std::size_t iValueBegin = 0, iValueEnd = 0;  // the value's bytes in strText (keys only)
};

using LineList = std::list<Line>;

struct Section {
    std::string strName;         // as first spelled
    std::size_t iFirstLine = 0;  // line number of the first header; 0 when none
    // Where a new key of this section goes: after this line (a key or header of its last block);
    // the end iterator for the section "" with no key yet (then at the start of the file).
    LineList::iterator itInsertAfter;
};

// Classifies one line as the platform's INI reader does; for a header or key, strName gets the
// trimmed name and the value's place is set.
LineKind Classify(Line& line, std::string& strName) {
    std::string_view t(line.strText);
    std::size_t lead = 0;
    while (lead < t.size() && IsBlank(t[lead])) ++lead;
    if (lead == t.size()) return LineKind::kBlank;
    const char first = t[lead];
    if (first == ';' || first == '#') return LineKind::kComment;
    if (first == '[') {
        const auto close = t.find(']', lead + 1);
        if (close == std::string_view::npos) return LineKind::kOther;
        strName = std::string(TrimBlanks(t.substr(lead + 1, close - lead - 1)));
        return LineKind::kSection;
    }
    const auto eq = t.find('=', lead);
    if (eq == std::string_view::npos || eq == lead) return LineKind::kOther;
    strName = std::string(TrimBlanks(t.substr(lead, eq - lead)));
    std::size_t b = eq + 1, e = t.size();
    while (b < e && IsBlank(t[b])) ++b;
    while (e > b && IsBlank(t[e - 1])) --e;
    line.iValueBegin = b;
    line.iValueEnd = e;
    return LineKind::kKey;
}

// --- UTF-16 held as UTF-8 ---------------------------------------------------------------------

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < utf16::kFirstSupplementary) {  // unpaired surrogates too: the generalised form keeps them
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::uint16_t UnitAt(std::string_view bytes, std::size_t i, bool bBigEndian) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint16_t>(bBigEndian ? (a << 8 | b) : (b << 8 | a));
}

// UTF-16 bytes (after the mark) to UTF-8; an odd last byte goes to strOdd.
std::string Utf16ToHeld(std::string_view bytes, bool bBigEndian, std::string& strOdd) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t u = UnitAt(bytes, 2 * i, bBigEndian);
        if (utf16::IsHighSurrogate(u) && i + 1 < n) {
            const std::uint16_t v = UnitAt(bytes, 2 * i + 2, bBigEndian);
            if (utf16::IsLowSurrogate(v)) {
                AppendUtf8(out, utf16::CombineSurrogates(u, v));
                ++i;
                continue;
            }
        }
        AppendUtf8(out, u);
    }
    strOdd = std::string(bytes.substr(n * 2));
    return out;
}

void AppendUnit(std::string& out, std::uint32_t u, bool bBigEndian) {
    const auto hi = static_cast<char>((u >> 8) & 0xFF), lo = static_cast<char>(u & 0xFF);
    out.push_back(bBigEndian ? hi : lo);
    out.push_back(bBigEndian ? lo : hi);
}

// The inverse of Utf16ToHeld; false for bytes it could not have made.
bool HeldToUtf16(std::string_view s, bool bBigEndian, std::string& out) {
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        // Encoded surrogates are taken: Utf16ToHeld writes unpaired ones so.
        const std::size_t len = utf8seq::DecodeAt(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp);
        if (len == 0) return false;
        if (cp >= utf16::kFirstSupplementary) {
            AppendUnit(out, utf16::HighSurrogateOf(cp), bBigEndian);
            AppendUnit(out, utf16::LowSurrogateOf(cp), bBigEndian);
        } else {
            AppendUnit(out, cp, bBigEndian);
        }
        i += len;
    }
    return true;
}

// True when the first units (up to four) look like UTF-16 text of a single byte each (ASCII),
// written without a byte-order mark: one byte of every pair zero, the other not. A save never
// changes those first bytes (and only adds behind them), so a file it wrote is never refused.
bool LooksLikeUtf16WithoutMark(std::string_view bytes, bool& bBigEndian) {
    const std::size_t units = std::min<std::size_t>(4, bytes.size() / 2);
    if (units == 0) return false;
    bool bLE = true, bBE = true;
    for (std::size_t i = 0; i < 2 * units; i += 2) {
        const bool z0 = bytes[i] == 0, z1 = bytes[i + 1] == 0;
        bLE = bLE && !z0 && z1;
        bBE = bBE && z0 && !z1;
    }
    bBigEndian = bBE;
    return bLE || bBE;
}

// --- files ------------------------------------------------------------------------------------

enum class ReadResult { kOk, kAbsent, kFailed };

ReadResult ReadWholeFile(const std::string& strPath, std::string& out, struct stat& st, std::string& strWhy) {
    out.clear();
    // O_NONBLOCK so that a FIFO put where the file should be cannot block the open.
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::kAbsent;
        strWhy = std::string("cannot be opened: ") + qvlog::ErrorText(errno);
        return ReadResult::kFailed;
    }
    ReadResult rc = ReadResult::kFailed;
    if (::fstat(fd, &st) != 0) {
        strWhy = std::string("cannot be examined: ") + qvlog::ErrorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        strWhy = "is not a regular file";
    } else if (st.st_size > kMaxFileBytes) {
        strWhy = "is larger than a settings file can be (64 MiB)";
    } else {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        rc = ReadResult::kOk;
        for (;;) {
            if (done == out.size()) out.resize(done + 4096);  // the file may have grown
            const ssize_t n = fdio::ReadSome(fd, out.data() + done, out.size() - done);
            if (n < 0) {
                strWhy = std::string("cannot be read: ") + qvlog::ErrorText(errno);
                rc = ReadResult::kFailed;
                break;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
            if (done > static_cast<std::size_t>(kMaxFileBytes)) {
                strWhy = "is larger than a settings file can be (64 MiB)";
                rc = ReadResult::kFailed;
                break;
            }
        }
        out.resize(done);
    }
    ::close(fd);
    if (rc != ReadResult::kOk) out.clear();
    return rc;
}

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTempSuffix(std::string_view s) {
    if (s.size() != 6) return false;
    bool bUpper = false;
    for (char c : s) {
        if (kAlnum.find(c) == std::string_view::npos) return false;
        bUpper = bUpper || (c >= 'A' && c <= 'Z');
    }
    return bUpper;
}

// A new file "<target>.XXXXXX" (mode 0600, opened for writing), its first letter upper case so
// that RemoveStaleSaveFiles knows it; -1 with errno set when none could be made.
int CreateTempBeside(const std::string& strTarget, std::string& strTemp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char rnd[6];
        if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
            for (auto& r : rnd) r = static_cast<unsigned char>(std::rand());
        }
        std::string suffix;
        suffix.push_back(kUpper[rnd[0] % kUpper.size()]);
        for (int i = 1; i < 6; ++i) suffix.push_back(kAlnum[rnd[i] % kAlnum.size()]);
        strTemp = strTarget + "." + suffix;
        const int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

std::string ResolvedPath(const std::string& strPath) {
    // A settings file that is a link to elsewhere stays a link: the new file replaces the target.
    if (char* real = ::realpath(strPath.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    return strPath;
}

}  // namespace

struct CSettingsFile::Impl {
    LineList lines;
    std::vector<Section> sections;
    std::unordered_map<std::string, std::size_t> sectionIndex;  // folded name -> sections
    // "<folded section>\n<folded key>" -> the line of its last occurrence
    std::unordered_map<std::string, LineList::iterator> keyIndex;
    Encoding encoding = Encoding::kPlain;
    std::string strOddTail;  // an odd last byte of a UTF-16 file
    std::string strEol = "\n";
    bool bLoaded = false;
    bool bExisted = false;
    std::string strProblem;
    std::size_t iProblemLine = 0;
    std::string strTarget;
    unsigned uMode = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    void Clear() {
        lines.clear();
        sections.clear();
        sectionIndex.clear();
        keyIndex.clear();
        encoding = Encoding::kPlain;
        strOddTail.clear();
        strEol = "\n";
        bLoaded = bExisted = false;
        strProblem.clear();
        iProblemLine = 0;
        uMode = 0;
    }

    static std::string KeyId(std::string_view section, std::string_view key) { return Folded(section) + '\n' + Folded(key); }

    std::size_t SectionFor(const std::string& strName) {
        const std::string folded = Folded(strName);
        const auto it = sectionIndex.find(folded);
        if (it != sectionIndex.end()) return it->second;
        sections.push_back(Section{strName, 0, lines.end()});
        sectionIndex.emplace(folded, sections.size() - 1);
        return sections.size() - 1;
    }

    void Parse(std::string_view text) {
        SectionFor("");
        std::size_t iCurrent = 0, iLineNo = 0;
        bool bEolSeen = false;
        while (!text.empty()) {
            Line line;
            const auto nl = text.find_first_of("\r\n");
            line.strText = std::string(text.substr(0, nl));
            if (nl == std::string_view::npos) {
                text = {};
            } else {
                const bool bCrLf = text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n';
                line.strEol = std::string(text.substr(nl, bCrLf ? 2 : 1));
                text.remove_prefix(nl + (bCrLf ? 2 : 1));
                // A lone CR is never used for new lines: one before a blank line would read as CR LF.
                if (!bEolSeen) strEol = line.strEol == "\r\n" ? "\r\n" : "\n", bEolSeen = true;
            }
            ++iLineNo;
            std::string strName;
            line.kind = Classify(line, strName);
            if (line.kind == LineKind::kSection) iCurrent = SectionFor(strName);
            line.iSection = iCurrent;
            const auto it = lines.insert(lines.end(), std::move(line));
            if (it->kind == LineKind::kSection) {
                if (sections[iCurrent].iFirstLine == 0) sections[iCurrent].iFirstLine = iLineNo;
                sections[iCurrent].itInsertAfter = it;
            } else if (it->kind == LineKind::kKey) {
                sections[iCurrent].itInsertAfter = it;
                keyIndex[KeyId(sections[iCurrent].strName, strName)] = it;
            }
        }
    }

    std::string Serialise() const {
        std::string text;
        for (const Line& l : lines) {
            text += l.strText;
            text += l.strEol;
        }
        return text;
    }
};

CSettingsFile::CSettingsFile() : m_pImpl(std::make_unique<Impl>()) {}

CSettingsFile::~CSettingsFile() = default;

bool CSettingsFile::Load(const std::string& strPath) {
    Impl& d = *m_pImpl;
    d.Clear();
    d.strTarget.clear();
    if (strPath.empty()) {
        d.strProblem = "no path";
        return false;
    }
    d.strTarget = ResolvedPath(strPath);
    struct stat st {};
    std::string raw;
    switch (ReadWholeFile(d.strTarget, raw, st, d.strProblem)) {
        case ReadResult::kAbsent:
            d.SectionFor("");
            d.bLoaded = true;
            return true;
        case ReadResult::kFailed: return false;
        case ReadResult::kOk: break;
    }
    std::string_view bytes(raw);
    std::string held;
    std::string_view text;
    const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts(std::string_view("\xFF\xFE\0\0", 4)) || starts(std::string_view("\0\0\xFE\xFF", 4))) {
        d.strProblem = "line 1: UTF-32 text, which is not read";
        d.iProblemLine = 1;
        return false;
    }
    if (starts("\xEF\xBB\xBF")) {
        d.encoding = Encoding::kUtf8Bom;
        text = bytes.substr(3);
    } else if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        const bool bBig = bytes[0] == '\xFE';
        d.encoding = bBig ? Encoding::kUtf16BE : Encoding::kUtf16LE;
        held = Utf16ToHeld(bytes.substr(2), bBig, d.strOddTail);
        text = held;
    } else {
        bool bBig = false;
        if (LooksLikeUtf16WithoutMark(bytes, bBig)) {
            d.strProblem = std::string("line 1: looks like UTF-16") + (bBig ? "BE" : "LE") +
                           " text without a byte-order mark, which is not read";
            d.iProblemLine = 1;
            return false;
        }
        text = bytes;
    }
    d.Parse(text);
    d.bLoaded = true;
    d.bExisted = true;
    d.uMode = st.st_mode & 07777;
    d.uid = st.st_uid;
    d.gid = st.st_gid;
    return true;
}

const std::string& CSettingsFile::Problem() const { return m_pImpl->strProblem; }
std::size_t CSettingsFile::ProblemLine() const { return m_pImpl->iProblemLine; }
bool CSettingsFile::Existed() const { return m_pImpl->bExisted; }
unsigned CSettingsFile::DiskMode() const { return m_pImpl->uMode; }
const std::string& CSettingsFile::TargetPath() const { return m_pImpl->strTarget; }

std::optional<std::string> CSettingsFile::GetValue(std::string_view strSection, std::string_view strKey) const {
    const auto it = m_pImpl->keyIndex.find(Impl::KeyId(strSection, strKey));
    if (it == m_pImpl->keyIndex.end()) return std::nullopt;
    const Line& line = *it->second;
    return line.strText.substr(line.iValueBegin, line.iValueEnd - line.iValueBegin);
}

bool CSettingsFile::SetValue(std::string_view strSection, std::string_view strKey, std::string_view strValue) {
    Impl& d = *m_pImpl;
    constexpr std::string_view kLineBreak("\r\n\0", 3);
    const auto bad = [&](std::string_view s) { return s.find_first_of(kLineBreak) != std::string_view::npos; };
    if (strSection.empty() || strKey.empty() || bad(strSection) || bad(strKey) || bad(strValue) ||
        strSection.find(']') != std::string_view::npos || strKey.find('=') != std::string_view::npos ||
        strKey.front() == ';' || strKey.front() == '#' || strKey.front() == '[' ||
        TrimBlanks(strSection).size() != strSection.size() || TrimBlanks(strKey).size() != strKey.size())
        return false;
    if ((d.encoding == Encoding::kUtf16LE || d.encoding == Encoding::kUtf16BE) &&
        !(utf8::is_valid(strSection.begin(), strSection.end()) && utf8::is_valid(strKey.begin(), strKey.end()) &&
          utf8::is_valid(strValue.begin(), strValue.end())))
        return false;

    const std::string id = Impl::KeyId(strSection, strKey);
    if (const auto it = d.keyIndex.find(id); it != d.keyIndex.end()) {
        Line& line = *it->second;
        line.strText.replace(line.iValueBegin, line.iValueEnd - line.iValueBegin, strValue);
        line.iValueEnd = line.iValueBegin + strValue.size();
        return true;
    }

    std::size_t iSection;
    const auto found = d.sectionIndex.find(Folded(strSection));
    if (found != d.sectionIndex.end()) {
        iSection = found->second;
    } else {
        // A new section at the end, after a blank line; the last line gets its line end first.
        if (!d.lines.empty()) {
            Line& last = d.lines.back();
            if (last.strEol.empty()) last.strEol = d.strEol;
            if (last.kind != LineKind::kBlank) d.lines.push_back(Line{"", d.strEol, LineKind::kBlank, last.iSection, 0, 0});
        }
        iSection = d.SectionFor(std::string(strSection));
        Line header{"[" + std::string(strSection) + "]", d.strEol, LineKind::kSection, iSection, 0, 0};
        d.sections[iSection].iFirstLine = 0;  // not in the file as read
        d.sections[iSection].itInsertAfter = d.lines.insert(d.lines.end(), std::move(header));
    }
    Section& section = d.sections[iSection];
    Line key{std::string(strKey) + "=" + std::string(strValue), d.strEol, LineKind::kKey, iSection, 0, 0};
    key.iValueBegin = strKey.size() + 1;
    key.iValueEnd = key.strText.size();
    LineList::iterator at;
    if (section.itInsertAfter == d.lines.end()) {  // the section "" with nothing in it yet
        at = d.lines.begin();
    } else {
        if (section.itInsertAfter->strEol.empty()) section.itInsertAfter->strEol = d.strEol;
        at = std::next(section.itInsertAfter);
    }
    section.itInsertAfter = d.lines.insert(at, std::move(key));
    d.keyIndex[id] = section.itInsertAfter;
    return true;
}

std::vector<std::string> CSettingsFile::SectionNames() const {
    const Impl& d = *m_pImpl;
    std::vector<bool> used(d.sections.size(), false);
    for (const Line& l : d.lines)
        if (l.kind == LineKind::kSection || l.kind == LineKind::kKey) used[l.iSection] = true;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < d.sections.size(); ++i)
        if (used[i]) names.push_back(d.sections[i].strName);
    return names;
}

std::size_t CSettingsFile::SectionLine(std::string_view strSection) const {
    const auto it = m_pImpl->sectionIndex.find(Folded(strSection));
    return it == m_pImpl->sectionIndex.end() ? 0 : m_pImpl->sections[it->second].iFirstLine;
}

bool CSettingsFile::Save(std::string* pError) {
    Impl& d = *m_pImpl;
    const auto fail = [&](std::string why) {
        if (pError) *pError = std::move(why);
        return false;
    };
    if (!d.bLoaded) return fail("the file was not read" + (d.strProblem.empty() ? "" : ": " + d.strProblem));

    std::string text;
    switch (d.encoding) {
        case Encoding::kPlain: text = d.Serialise(); break;
        case Encoding::kUtf8Bom: text = "\xEF\xBB\xBF" + d.Serialise(); break;
        case Encoding::kUtf16LE:
        case Encoding::kUtf16BE: {
            const bool bBig = d.encoding == Encoding::kUtf16BE;
            text = bBig ? "\xFE\xFF" : "\xFF\xFE";
            if (!HeldToUtf16(d.Serialise(), bBig, text)) return fail("the text cannot be written as UTF-16");
            text += d.strOddTail;
            break;
        }
    }

    std::string tmp;
    const int fd = CreateTempBeside(d.strTarget, tmp);
    if (fd < 0) return fail("cannot create a temporary file beside it: " + qvlog::ErrorText(errno));
    std::string why;
    bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask or the old file's mode
    if (!ok) why = std::string("cannot set its mode: ") + qvlog::ErrorText(errno);
    // Keeps the owner when run with the right to; a failure here is not worth losing a save.
    if (ok && d.bExisted && (d.uid != ::geteuid() || d.gid != ::getegid())) (void)!::fchown(fd, d.uid, d.gid);
    if (ok && !fdio::WriteAll(fd, text)) ok = false, why = std::string("cannot write: ") + qvlog::ErrorText(errno);
    // The data must be on disk before the name points at it.
    if (ok && ::fsync(fd) != 0) ok = false, why = std::string("cannot flush: ") + qvlog::ErrorText(errno);
    if (::close(fd) != 0 && ok) ok = false, why = std::string("cannot write: ") + qvlog::ErrorText(errno);
    if (ok && ::rename(tmp.c_str(), d.strTarget.c_str()) != 0)
        ok = false, why = std::string("cannot replace the old file: ") + qvlog::ErrorText(errno);
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(why);
    }
    // Makes the rename itself durable; the file is already whole either way.
    const int dfd = ::open(DirectoryOf(d.strTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    if (!d.bExisted) {
        d.bExisted = true;
        d.uid = ::geteuid();
        d.gid = ::getegid();
    }
    d.uMode = 0600;
    return true;
}

std::vector<std::string> RemoveStaleSaveFiles(const std::string& strSettingsPath) {
    std::vector<std::string> removed;
    if (strSettingsPath.empty()) return removed;
    const std::string target = ResolvedPath(strSettingsPath);
    const std::string dir = DirectoryOf(target), base = BaseNameOf(target) + ".";
    DIR* pDir = ::opendir(dir.c_str());
    if (!pDir) return removed;
    const int dfd = ::dirfd(pDir);
    while (const dirent* e = ::readdir(pDir)) {
        const std::string_view name(e->d_name);
        if (name.size() != base.size() + 6 || name.substr(0, base.size()) != base || !IsTempSuffix(name.substr(base.size())))
            continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0) continue;
        if (::unlinkat(dfd, e->d_name, 0) == 0) removed.push_back(dir + "/" + std::string(name));
    }
    ::closedir(pDir);
    return removed;
}

std::string DirectoryOf(std::string_view strPath) {
    const auto slash = strPath.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(strPath.substr(0, slash));
}

std::string BaseNameOf(std::string_view strPath) {
    const auto slash = strPath.rfind('/');
    return std::string(slash == std::string_view::npos ? strPath : strPath.substr(slash + 1));
}

std::uint32_t ParseSettingsUInt(std::string_view strText) { return decimal::ProfileUInt(strText); }

std::int32_t ParseSettingsInt(std::string_view strText) { return decimal::ProfileInt(strText); }

std::uint32_t SettingsUInt(const CSettingsFile& file, std::string_view strSection, std::string_view strKey,
                           std::uint32_t uDefault) {
    const auto value = file.GetValue(strSection, strKey);
    if (!value || value->empty()) return uDefault;
    return ParseSettingsUInt(*value);
}

std::uint32_t ReadSettingsUInt(const std::string& strPath, std::string_view strSection, std::string_view strKey,
                               std::uint32_t uDefault) {
    CSettingsFile file;
    if (!file.Load(strPath)) return uDefault;
    return SettingsUInt(file, strSection, strKey, uDefault);
}

bool WriteSettingsValue(const std::string& strPath, std::string_view strSection, std::string_view strKey,
                        std::string_view strValue) {
    CSettingsFile file;
    if (!file.Load(strPath)) return false;
    return file.SetValue(strSection, strKey, strValue) && file.Save();
}

std::string SettingsPathFromWide(std::u16string_view strPath) {
    try {
        return utf8::utf16to8(strPath);
    } catch (const utf8::exception&) {
        return {};
    }
}
