// Fuzzes the loading of users from Settings.ini: the input is the whole file. Every user that
// loads must authenticate with its own name and digest, and a save followed by a new load (into a
// fresh file, and over the input file with all its other lines) must give back the same users in
// the same order.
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

#include "ini_auth.h"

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
        if (a[i].m_strName != b[i].m_strName || a[i].m_strDigest != b[i].m_strDigest ||
            a[i].m_iRights != b[i].m_iRights)
            return false;
    return true;
}

std::vector<UserRecord> LoadFrom(const std::u16string& path) {
    CINIAuth auth;
    auth.SetIniPath(path.c_str());
    auth.LoadUsers();
    return auth.Users();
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
    auth.LoadUsers();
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
    if (auth.SaveUsers() && !SameUsers(users, LoadFrom(in16))) Fail("users changed through a save over the input");
    return 0;
}
