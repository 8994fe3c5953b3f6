#include "ini_auth.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include <utf8.h>

#include "digest.h"
#include "settings_file.h"

namespace {

constexpr std::string_view kMainSection = "Quorvel";
constexpr std::string_view kNumUsersKey = "NumUsers";
constexpr std::string_view kUserSectionPrefix = "Quorvel_User";
constexpr std::string_view kNameKey = "UserName";
constexpr std::string_view kDigestKey = "PassWord";
constexpr std::string_view kRightsKey = "Rights";

template <class Unit>
Unit FoldAscii(Unit c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<Unit>(c - 'A' + 'a') : c;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

// The stored digest is a password equivalent: how far a guess matches must not show in timing.
bool DigestsEqual(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool IsValidUtf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (IsHighSurrogate(s[i])) {
            if (i + 1 >= s.size() || !IsLowSurrogate(s[i + 1])) return false;
            ++i;
        } else if (IsLowSurrogate(s[i])) {
            return false;
        }
    }
    return true;
}

bool IsBlank(char16_t u) { return u == u' ' || u == u'\t'; }

// A text the file gives back exactly as it was written (values are trimmed and end at a line).
bool SurvivesFile(std::u16string_view s) {
    return IsValidUtf16(s) && s.find_first_of(u"\r\n") == std::u16string_view::npos &&
           !IsBlank(s.front()) && !IsBlank(s.back());
}

std::optional<std::u16string> FromUtf8(std::string_view s) {
    try {
        return utf8::utf8to16(s);
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
}

// At most uMax code units, never ending in half a surrogate pair.
void Truncate(std::u16string& s, std::size_t uMax) {
    if (s.size() <= uMax) return;
    s.resize(uMax);
    if (!s.empty() && IsHighSurrogate(s.back())) s.pop_back();
}

// The number of a "Quorvel_User<n>" section as its writer spells it (decimal, no leading zero,
// prefix in any letter case), or nullopt for any other section.
std::optional<std::uint64_t> UserSectionNumber(std::string_view section) {
    if (section.size() <= kUserSectionPrefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < kUserSectionPrefix.size(); ++i)
        if (FoldAscii(section[i]) != FoldAscii(kUserSectionPrefix[i])) return std::nullopt;
    const auto digits = section.substr(kUserSectionPrefix.size());
    if (digits.size() > 10 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::string UserSection(std::size_t k) { return std::string(kUserSectionPrefix) + std::to_string(k); }

}  // namespace

void CINIAuth::SetIniPath(const char16_t* strPath) {
    if (strPath)
        m_strIniPath.emplace(strPath);
    else
        m_strIniPath.reset();
}

void CINIAuth::LoadUsers() {
    if (!m_strIniPath) return;
    try {
        CSettingsFile file;
        if (!file.Load(SettingsPathFromWide(*m_strIniPath))) return;
        const auto count = file.GetValue(kMainSection, kNumUsersKey);
        const std::uint64_t n = count ? ParseSettingsUInt(*count) : 0;

        // Walking the sections that exist, not 0..n-1, gives the same users in the same order.
        std::vector<std::pair<std::uint64_t, std::string>> sections;
        for (auto& name : file.SectionNames()) {
            const auto k = UserSectionNumber(name);
            if (k && *k < n) sections.emplace_back(*k, std::move(name));
        }
        std::sort(sections.begin(), sections.end());

        for (const auto& [k, section] : sections) {
            const auto name8 = file.GetValue(section, kNameKey);
            const auto digest8 = file.GetValue(section, kDigestKey);
            if (!name8 || !digest8) continue;
            // Bytes that are not UTF-8 cannot be a name or digest a client could send; the
            // section is skipped (and stays in the file unless a later save reuses its number).
            auto name = FromUtf8(*name8);
            auto digest = FromUtf8(*digest8);
            if (!name || !digest) continue;
            Truncate(*name, kMaxNameUnits);
            Truncate(*digest, kMaxDigestUnits);
            const auto rights = file.GetValue(section, kRightsKey);
            AddUser(name->c_str(), digest->c_str(), rights ? ParseSettingsInt(*rights) : 0, false);
        }
    } catch (const std::exception&) {
        // Out of memory while loading: keep what was loaded; the server still runs.
    }
}

bool CINIAuth::SaveUsers() {
    if (!m_strIniPath) return false;
    try {
        const std::vector<UserRecord> users = Users();
        CSettingsFile file;
        if (!file.Load(SettingsPathFromWide(*m_strIniPath))) return false;
        bool ok = file.SetValue(kMainSection, kNumUsersKey, std::to_string(users.size()));
        for (std::size_t k = 0; ok && k < users.size(); ++k) {
            const std::string section = UserSection(k);
            ok = file.SetValue(section, kNameKey, utf8::utf16to8(users[k].m_strName)) &&
                 file.SetValue(section, kDigestKey, utf8::utf16to8(users[k].m_strDigest)) &&
                 file.SetValue(section, kRightsKey, std::to_string(users[k].m_iRights));
        }
        // All or nothing: a file with some users rewritten and others not would be worse.
        return ok && file.Save();
    } catch (const std::exception&) {
        return false;
    }
}

bool CINIAuth::ReloadUsers(std::string& strWhy) {
    if (!m_strIniPath) {
        strWhy = "there is no settings file";
        return false;
    }
    try {
        const std::string strPath = SettingsPathFromWide(*m_strIniPath);
        struct stat st {};
        if (strPath.empty() || ::stat(strPath.c_str(), &st) != 0) {
            strWhy = strPath + " does not exist";
            return false;
        }
        CSettingsFile probe;
        if (!probe.Load(strPath)) {
            strWhy = strPath + " cannot be read";
            return false;
        }
        CINIAuth fresh;
        fresh.m_strIniPath = m_strIniPath;
        fresh.LoadUsers();
        std::list<UserRecord> old;  // freed after the lock is released
        std::unique_lock lock(m_mxUsers);
        old.swap(m_lstUsers);
        m_lstUsers.swap(fresh.m_lstUsers);
        return true;
    } catch (const std::exception&) {
        strWhy = "out of memory";
        return false;
    }
}

void CINIAuth::AddUser(const char16_t* strName, const char16_t* strPassword, std::int32_t iRights,
                       bool bHash) {
    if (!strName || !*strName || !strPassword || !*strPassword) return;
    const std::u16string_view name(strName);
    if (name.size() > kMaxNameUnits || !SurvivesFile(name)) return;

    UserRecord record{std::u16string(name), {}, iRights};
    if (bHash) {
        record.m_strDigest.resize(kDigestChars + 1);
        MakePasswordDigest(strPassword, record.m_strDigest.data());
        record.m_strDigest.resize(kDigestChars);
    } else {
        record.m_strDigest = strPassword;
        if (record.m_strDigest.size() > kMaxDigestUnits || !SurvivesFile(record.m_strDigest)) return;
    }

    // Built before the lock, so the list is held only for the splice.
    std::list<UserRecord> node;
    node.push_back(std::move(record));
    std::list<UserRecord> removed;  // declared before the lock: freed after it is released
    std::unique_lock lock(m_mxUsers);
    DeleteLocked(name, removed);
    m_lstUsers.splice(m_lstUsers.end(), node);
}

void CINIAuth::DeleteUser(const char16_t* strName) {
    if (!strName) return;
    std::list<UserRecord> removed;
    std::unique_lock lock(m_mxUsers);
    DeleteLocked(strName, removed);
}

const UserRecord* CINIAuth::FindUser(const char16_t* strName) const {
    if (!strName) return nullptr;
    std::shared_lock lock(m_mxUsers);
    const auto it = FindLocked(strName);
    return it == m_lstUsers.end() ? nullptr : &*it;
}

std::vector<UserRecord> CINIAuth::Users() const {
    std::shared_lock lock(m_mxUsers);
    return {m_lstUsers.begin(), m_lstUsers.end()};
}

std::int32_t CINIAuth::Authenticate(const char* strUser, const char* strDigest) {
    if (!strUser || !strDigest) return 0;
    const std::u16string name = FromUtf8(strUser).value_or(std::u16string());
    const std::u16string digest = FromUtf8(strDigest).value_or(std::u16string());
    if (name.empty() || digest.empty()) return 0;  // no record has either empty
    std::shared_lock lock(m_mxUsers);
    const auto it = FindLocked(name);
    if (it == m_lstUsers.end() || !DigestsEqual(it->m_strDigest, digest)) return 0;
    return it->m_iRights;
}

std::list<UserRecord>::const_iterator CINIAuth::FindLocked(std::u16string_view strName) const {
    return std::find_if(m_lstUsers.begin(), m_lstUsers.end(),
                        [&](const UserRecord& r) { return NamesEqual(r.m_strName, strName); });
}

void CINIAuth::DeleteLocked(std::u16string_view strName, std::list<UserRecord>& lstRemoved) {
    const auto it = FindLocked(strName);
    if (it != m_lstUsers.end()) lstRemoved.splice(lstRemoved.end(), m_lstUsers, it);
}
