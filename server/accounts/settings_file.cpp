// The one place in the project that includes SimpleIni. Set-up used: header only, with no
// character conversion (SI_NO_CONVERSION) and the template bodies compiled here
// (SI_IMPLEMENTATION), using CSimpleIniA: names fold ASCII letters only, values are bytes, and
// the file is UTF-8. Nothing else may include SimpleIni.h, or its templates would be compiled
// twice with possibly different settings.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>

#include <utf8.h>

namespace {

// Larger files are not settings files; refusing them keeps a stray path from eating memory.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    return line;
}

bool IsCommentLine(std::string_view trimmed) {
    return !trimmed.empty() && (trimmed.front() == ';' || trimmed.front() == '#');
}

// Lines as SimpleIni reads them: ended by LF, CR LF or a lone CR. A lone CR must end a line
// here too, or a comment put back on save would carry it, and the next load would read what
// follows it as keys of the last section written.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        const bool bCrLf = text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n';
        text.remove_prefix(nl + (bCrLf ? 2 : 1));
    }
    return lines;
}

// SimpleIni attaches a comment to the entry that follows it, so comment lines after the last
// entry are dropped on save. This finds them, so that a save can put them back. When the file
// has no entry at all, SimpleIni keeps its first comment block as the file's own comment; only
// what follows that block is returned then.
std::string LostTrailingComment(std::string_view text) {
    const auto lines = SplitLines(text);
    std::size_t first = 0;  // first line of the trailing run of comments and blanks
    bool bEntry = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto t = TrimLine(lines[i]);
        if (!t.empty() && !IsCommentLine(t)) {
            first = i + 1;
            bEntry = true;
        }
    }
    if (!bEntry) {
        while (first < lines.size() && TrimLine(lines[first]).empty()) ++first;
        while (first < lines.size() && IsCommentLine(TrimLine(lines[first]))) ++first;
    }
    while (first < lines.size() && TrimLine(lines[first]).empty()) ++first;
    std::size_t last = lines.size();
    while (last > first && TrimLine(lines[last - 1]).empty()) --last;
    std::string block;
    for (std::size_t i = first; i < last; ++i) {
        auto line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        block.append(line);
        block.push_back('\n');
    }
    return block;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Result of reading a file whole.
enum class ReadResult { kOk, kAbsent, kFailed };

ReadResult ReadWholeFile(const std::string& strPath, std::string& out, struct stat& st) {
    out.clear();
    // O_NONBLOCK so that a FIFO put where the file should be cannot block the open.
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? ReadResult::kAbsent : ReadResult::kFailed;
    ReadResult rc = ReadResult::kFailed;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        rc = ReadResult::kOk;
        for (;;) {
            if (done == out.size()) out.resize(done + 4096);  // the file may have grown
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rc = ReadResult::kFailed;
                break;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
            if (done > static_cast<std::size_t>(kMaxFileBytes)) {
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

std::string DirectoryOf(const std::string& strPath) {
    const auto slash = strPath.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return strPath.substr(0, slash);
}

}  // namespace

struct CSettingsFile::Impl {
    CSimpleIniA ini{false, false, false};
    bool bLoaded = false;
    std::string strTarget;    // where Save renames to: the loaded path, symbolic links resolved
    std::string strOriginal;  // the file as read, for the comment SimpleIni would drop
    bool bExisted = false;
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

CSettingsFile::CSettingsFile() : m_pImpl(std::make_unique<Impl>()) { m_pImpl->ini.SetSpaces(false); }

CSettingsFile::~CSettingsFile() = default;

bool CSettingsFile::Load(const std::string& strPath) {
    Impl& d = *m_pImpl;
    d.ini.Reset();
    d.bLoaded = false;
    d.bExisted = false;
    d.strOriginal.clear();
    if (strPath.empty()) return false;
    d.strTarget = strPath;
    // A settings file that is a link to elsewhere stays a link: the new file replaces the target.
    if (char* real = ::realpath(strPath.c_str(), nullptr)) {
        d.strTarget = real;
        std::free(real);
    }
    struct stat st {};
    switch (ReadWholeFile(d.strTarget, d.strOriginal, st)) {
        case ReadResult::kAbsent:
            d.bLoaded = true;
            return true;
        case ReadResult::kFailed:
            return false;
        case ReadResult::kOk:
            break;
    }
    const SI_Error rc = d.ini.LoadData(d.strOriginal);
    if (rc == SI_NOMEM) throw std::bad_alloc();
    if (rc < 0) {
        d.ini.Reset();
        return false;
    }
    d.bLoaded = true;
    d.bExisted = true;
    d.mode = st.st_mode & 07777;
    d.uid = st.st_uid;
    d.gid = st.st_gid;
    return true;
}

std::optional<std::string> CSettingsFile::GetValue(std::string_view strSection,
                                                   std::string_view strKey) const {
    const std::string section(strSection), key(strKey);
    const char* value = m_pImpl->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool CSettingsFile::SetValue(std::string_view strSection, std::string_view strKey,
                             std::string_view strValue) {
    constexpr std::string_view kLineBreak("\r\n\0", 3);
    if (strSection.find_first_of(kLineBreak) != std::string_view::npos ||
        strSection.find(']') != std::string_view::npos || strKey.empty() ||
        strKey.find_first_of(kLineBreak) != std::string_view::npos ||
        strKey.find('=') != std::string_view::npos ||
        strValue.find_first_of(kLineBreak) != std::string_view::npos)
        return false;
    const std::string section(strSection), key(strKey), value(strValue);
    const SI_Error rc = m_pImpl->ini.SetValue(section.c_str(), key.c_str(), value.c_str());
    if (rc == SI_NOMEM) throw std::bad_alloc();
    return rc >= 0;
}

std::vector<std::string> CSettingsFile::SectionNames() const {
    CSimpleIniA::TNamesDepend sections;
    m_pImpl->ini.GetAllSections(sections);
    sections.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<std::string> names;
    names.reserve(sections.size());
    for (const auto& e : sections) names.emplace_back(e.pItem);
    return names;
}

bool CSettingsFile::Save() {
    Impl& d = *m_pImpl;
    if (!d.bLoaded) return false;

    std::string text;
    // A BOM is written back only when the file had one (SimpleIni then reports it as Unicode).
    const SI_Error rc = d.ini.Save(text, d.ini.IsUnicode());
    if (rc == SI_NOMEM) throw std::bad_alloc();
    if (rc < 0) return false;
    const std::string tail = LostTrailingComment(d.strOriginal);
    if (!tail.empty()) {
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        text.push_back('\n');
        text.append(tail);
    }

    std::string tmp = d.strTarget + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return false;
    bool ok = true;
    if (d.bExisted) {
        ok = ::fchmod(fd, d.mode) == 0;
        // Keeps the owner when run with the right to; a failure here is not worth losing a save.
        if (ok && (d.uid != ::geteuid() || d.gid != ::getegid())) (void)!::fchown(fd, d.uid, d.gid);
    }
    ok = ok && WriteAll(fd, text);
    ok = ok && ::fsync(fd) == 0;  // the data must be on disk before the name points at it
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), d.strTarget.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Makes the rename itself durable; the file is already whole either way.
    const int dfd = ::open(DirectoryOf(d.strTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    if (!d.bExisted) {
        d.bExisted = true;
        d.mode = 0600;
        d.uid = ::geteuid();
        d.gid = ::getegid();
    }
    d.strOriginal = std::move(text);
    return true;
}

namespace {

// Leading blanks, a sign, digits; the magnitude saturates. False when there are no digits.
bool ParseDecimal(std::string_view text, bool& bNegative, std::uint64_t& uMagnitude) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) bNegative = text[i++] == '-';
    uMagnitude = 0;
    bool bDigits = false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        bDigits = true;
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        uMagnitude = uMagnitude > (kMax - digit) / 10 ? kMax : uMagnitude * 10 + digit;
    }
    return bDigits;
}

}  // namespace

std::uint32_t ParseSettingsUInt(std::string_view strText) {
    bool bNegative = false;
    std::uint64_t u = 0;
    if (!ParseDecimal(strText, bNegative, u) || bNegative) return 0;
    return u > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(u);
}

std::int32_t ParseSettingsInt(std::string_view strText) {
    bool bNegative = false;
    std::uint64_t u = 0;
    if (!ParseDecimal(strText, bNegative, u)) return 0;
    std::uint32_t low = static_cast<std::uint32_t>(u & 0xFFFFFFFFu);
    if (bNegative) low = 0u - low;
    return static_cast<std::int32_t>(low);  // two's complement wrap, as the file's writer meant
}

std::uint32_t ReadSettingsUInt(const std::string& strPath, std::string_view strSection,
                               std::string_view strKey, std::uint32_t uDefault) {
    CSettingsFile file;
    if (!file.Load(strPath)) return uDefault;
    const auto value = file.GetValue(strSection, strKey);
    if (!value || value->empty()) return uDefault;
    return ParseSettingsUInt(*value);
}

bool WriteSettingsValue(const std::string& strPath, std::string_view strSection,
                        std::string_view strKey, std::string_view strValue) {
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
