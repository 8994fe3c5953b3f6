// Fuzzes the loading of users from Settings.ini: the input is the whole file. Every user that
// loads must authenticate with its own name and digest, and a save followed by a new load (into a
// fresh file, and over the input file with all its other lines) must give back the same users in
// the same order. A save over the input must succeed whenever the load found the file keepable,
// must keep every line that holds none of the store's own keys byte for byte and in order, and a
// second save must change nothing at all.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <utf8.h>

#include "ascii_case.h"
#include "ini_auth.h"
#include "qvlog.h"

namespace {

std::string g_strDir;

void WriteFile(const std::string& path, const std::uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

bool SameUsers(const std::vector<UserRecord>& a, const std::vector<UserRecord>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].m_strName != b[i].m_strName || a[i].m_strDigest != b[i].m_strDigest || a[i].m_iRights != b[i].m_iRights)
            return false;
    return true;
}

std::vector<UserRecord> LoadFrom(const std::u16string& path) {
    CINIAuth auth;
    auth.SetIniPath(path.c_str());
    auth.LoadUsers();
    return auth.Users();
}

std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Lines as the settings file splits them (LF, CR LF or a lone CR), each with its line end.
std::vector<std::string> LinesOf(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find_first_of("\r\n");
        if (nl == std::string_view::npos) {
            out.emplace_back(text);
            break;
        }
        const size_t len = nl + ((text[nl] == '\r' && nl + 1 < text.size() && text[nl + 1] == '\n') ? 2 : 1);
        out.emplace_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

// True for a line that may hold one of the keys a save sets (whatever section it is in).
bool MayBeSetBySave(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[') return false;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    for (std::string_view own : {"NumUsers", "UserName", "PassWord", "Rights"})
        if (EqualsAsciiNoCase(key, own)) return true;
    return false;
}

void Fail(const char* what) {
    std::fprintf(stderr, "ini_users_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed when it can be: every save syncs the file and its folder.
    char tmpl[] = "/dev/shm/qvfuzz-ini-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0) std::memcpy(tmpl, "/tmp/qvfuzz-ini-XXXXXX", sizeof "/tmp/qvfuzz-ini-XXXXXX");
    if (!::mkdtemp(tmpl)) std::abort();
    g_strDir = tmpl;
    qvlog::SetLevel(static_cast<qvlog::Level>(0));  // quieter than errors: every load and save logs
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_strDir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string strIn = g_strDir + "/Settings.ini";
    const std::string strOut = g_strDir + "/Saved.ini";
    WriteFile(strIn, data, size);
    std::remove(strOut.c_str());
    const std::u16string in16 = utf8::utf8to16(strIn), out16 = utf8::utf8to16(strOut);

    CINIAuth auth;
    auth.SetIniPath(in16.c_str());
    const UsersLoadReport report = auth.LoadUsers();
    const std::vector<UserRecord> users = auth.Users();
    for (const UserRecord& u : users) {
        if (u.m_strName.empty() || u.m_strDigest.empty()) Fail("an empty name or digest was loaded");
        const std::string name8 = utf8::utf16to8(u.m_strName), digest8 = utf8::utf16to8(u.m_strDigest);
        if (auth.Authenticate(name8.c_str(), digest8.c_str()) != u.m_iRights)
            Fail("a loaded user does not authenticate with its own name and digest");
        if (auth.Authenticate(name8.c_str(), nullptr) != 0 || auth.Authenticate(nullptr, digest8.c_str()) != 0)
            Fail("a null text matched");
    }

    auth.SetIniPath(out16.c_str());
    if (!auth.SaveUsers()) Fail("saving to a fresh file failed");
    if (!SameUsers(users, LoadFrom(out16))) Fail("users changed through a save to a fresh file");

    auth.SetIniPath(in16.c_str());
    auth.LoadUsers();  // the same users again, so that the save below sees no change by hand
    const bool bSaved = auth.SaveUsers();
    if (report.m_bKeepable != bSaved) Fail("a save over the input failed although the load kept it (or the reverse)");
    if (!bSaved) {
        if (ReadFile(strIn) != std::string(reinterpret_cast<const char*>(data), size))
            Fail("a file that cannot be kept was changed");
        return 0;
    }
    if (!SameUsers(users, LoadFrom(in16))) Fail("users changed through a save over the input");
    const std::string saved = ReadFile(strIn);
    if (!auth.SaveUsers() || ReadFile(strIn) != saved) Fail("a second save changed the file");

    // Plain text (with or without a UTF-8 mark): every line a save does not set is still there,
    // in its order. (A UTF-16 file is held as UTF-8; its units are checked by the unit tests.)
    std::string_view in(reinterpret_cast<const char*>(data), size), out(saved);
    if (in.substr(0, 2) != "\xFF\xFE" && in.substr(0, 2) != "\xFE\xFF") {
        constexpr std::string_view kMark = "\xEF\xBB\xBF";
        if ((in.substr(0, 3) == kMark) != (out.substr(0, 3) == kMark)) Fail("the byte-order mark changed");
        if (in.substr(0, 3) == kMark) in.remove_prefix(3), out.remove_prefix(3);
        const auto before = LinesOf(in), after = LinesOf(out);
        size_t j = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            std::string line = before[i];
            if (MayBeSetBySave(line)) continue;
            // The last line may have gained a line end when something was added after it.
            const bool bLast = i + 1 == before.size();
            while (j < after.size() &&
                   !(after[j] == line || (bLast && after[j].rfind(line, 0) == 0 &&
                                          after[j].find_first_not_of("\r\n", line.size()) == std::string::npos)))
                ++j;
            if (j == after.size()) {
                std::fprintf(stderr, "lost line %zu of the input\n", i);
                Fail("a line that no save sets was lost or moved");
            }
            ++j;
        }
    }
    return 0;
}
