#include "ini_auth.h"

#include "ascii_case.h"
#include "decimal.h"
#include "utf16_units.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include <utf8.h>

#include "digest.h"
#include "qvlog.h"
#include "settings_file.h"

namespace {

constexpr std::string_view kNumUsersKey = "NumUsers";
constexpr std::string_view kUserSectionPrefix = "Quorvel_User";
constexpr std::string_view kNameKey = "UserName";
constexpr std::string_view kDigestKey = "PassWord";
constexpr std::string_view kRightsKey = "Rights";

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

// The stored digest is a password equivalent: how far a guess matches must not show in timing.
bool DigestsEqual(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

bool IsValidUtf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (utf16::IsHighSurrogate(s[i])) {
            if (i + 1 >= s.size() || !utf16::IsLowSurrogate(s[i + 1])) return false;
            ++i;
        } else if (utf16::IsLowSurrogate(s[i])) {
            return false;
        }
    }
    return true;
}

bool IsBlank(char16_t u) { return u == u' ' || u == u'\t'; }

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
    if (!s.empty() && utf16::IsHighSurrogate(s.back())) s.pop_back();
}

// A text the file can hold that loads as cut, the first units of stored ending in a blank: stored
// itself without the NULs the file cannot be given (they lie past the cut), or, when nothing but
// blanks follows the cut, the cut closed by a "." that the next load cuts off again.
std::u16string TextLoadingAs(const std::u16string& cut, std::u16string stored) {
    std::erase(stored, u'\0');
    while (!stored.empty() && IsBlank(stored.back())) stored.pop_back();
    if (stored.size() > cut.size()) return stored;
    return cut + u'.';
}

// Why AddUser would refuse a name and a password (a digest when !bHash), or nullopt.
// bStoredName: the name as the file gave it (cut to its first 31 units). The file gives no
// value that begins or ends in a blank, so only that cut can end one in a blank; such a name
// loads as those units. The blank rule is for new names, which must come back from the file as
// they were given.
std::optional<std::string> WhyRefused(std::u16string_view name, std::u16string_view password, bool bHash,
                                      bool bStoredName = false) {
    if (name.empty()) return "the name is empty";
    if (password.empty()) return bHash ? "the password is empty" : "the digest is empty";
    const auto why = [](std::u16string_view s, const char* what, bool bBlankRule) -> std::optional<std::string> {
        if (!IsValidUtf16(s)) return std::string(what) + " is not valid UTF-16";
        if (s.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos)
            return std::string(what) + " holds a line break or a NUL";
        if (bBlankRule && (IsBlank(s.front()) || IsBlank(s.back())))
            return std::string(what) + " begins or ends with a blank";
        return std::nullopt;
    };
    if (name.size() > CINIAuth::kMaxNameUnits)
        return "the name is longer than " + std::to_string(CINIAuth::kMaxNameUnits) + " characters";
    if (auto w = why(name, "the name", !bStoredName)) return w;
    if (bHash) return std::nullopt;  // a clear password is only hashed
    if (password.size() > CINIAuth::kMaxDigestUnits)
        return "the digest is longer than " + std::to_string(CINIAuth::kMaxDigestUnits) + " characters";
    return why(password, "the digest", true);
}

// The number of a "Quorvel_User<n>" section as its writer spells it (decimal, no leading zero,
// prefix in any letter case), or nullopt for any other section.
std::optional<std::uint64_t> UserSectionNumber(std::string_view section) {
    if (section.size() <= kUserSectionPrefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < kUserSectionPrefix.size(); ++i)
        if (AsciiLower(section[i]) != AsciiLower(kUserSectionPrefix[i])) return std::nullopt;
    const auto digits = section.substr(kUserSectionPrefix.size());
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    return decimal::Digits(digits, 10);
}

std::string UserSection(std::uint64_t k) { return std::string(kUserSectionPrefix) + std::to_string(k); }

bool SameRecord(const UserRecord& a, const UserRecord& b) {
    return a.m_strName == b.m_strName && a.m_strDigest == b.m_strDigest && a.m_iRights == b.m_iRights;
}

// The users of a file as LoadUsers takes them, in list order, with the sections that must keep
// their number: below NumUsers, giving no user, but holding a name or digest (what a save
// must not write over). The other sections that give no user hold nothing to lose.
struct FileUsers {
    std::list<UserRecord> users;
    std::set<std::uint64_t> reserved;
    std::vector<std::uint64_t> present;  // numbers of all user sections below NumUsers
    std::vector<std::string> skipped;
};

FileUsers ReadFileUsers(const CSettingsFile& file) {
    FileUsers out;
    const auto count = file.GetValue(kQuorvelSection, kNumUsersKey);
    const std::uint64_t n = count ? ParseSettingsUInt(*count) : 0;

    // Walking the sections that exist, not 0..n-1, gives the same users in the same order.
    std::vector<std::pair<std::uint64_t, std::string>> sections;
    for (auto& name : file.SectionNames()) {
        const auto k = UserSectionNumber(name);
        if (k && *k < n) sections.emplace_back(*k, std::move(name));
    }
    std::sort(sections.begin(), sections.end());

    for (const auto& [k, section] : sections) {
        out.present.push_back(k);
        const auto name8 = file.GetValue(section, kNameKey);
        const auto digest8 = file.GetValue(section, kDigestKey);
        const auto skip = [&, k = k, &section = section](const std::string& why) {
            if ((name8 && !name8->empty()) || (digest8 && !digest8->empty())) out.reserved.insert(k);
            out.skipped.push_back("line " + std::to_string(file.SectionLine(section)) + ": [" + qvlog::Safe(section) +
                                  "] skipped: " + why);
        };
        if (!name8 || name8->empty()) {
            skip("no UserName");
            continue;
        }
        if (!digest8 || digest8->empty()) {
            skip("no PassWord");
            continue;
        }
        // Bytes that are not UTF-8 cannot be a name or digest a client could send.
        auto name = FromUtf8(*name8);
        auto digest = FromUtf8(*digest8);
        if (!name || !digest) {
            skip(!name ? "UserName is not UTF-8" : "PassWord is not UTF-8");
            continue;
        }
        std::u16string whole;
        if (name->size() > CINIAuth::kMaxNameUnits) whole = *name;
        Truncate(*name, CINIAuth::kMaxNameUnits);
        if (name->empty() || !IsBlank(name->back()))
            whole.clear();
        else
            whole = TextLoadingAs(*name, whole);
        Truncate(*digest, CINIAuth::kMaxDigestUnits);
        if (auto why = WhyRefused(*name, *digest, false, true)) {
            skip(*why);
            continue;
        }
        const auto rights = file.GetValue(section, kRightsKey);
        const std::u16string_view key(*name);
        out.users.remove_if([&](const UserRecord& r) { return NamesEqual(r.m_strName, key); });
        out.users.push_back(
            UserRecord{std::move(*name), std::move(*digest), rights ? ParseSettingsInt(*rights) : 0, std::move(whole)});
    }
    return out;
}

// The user name a section's stored text loads as (what ReadFileUsers makes of it), or nullopt.
std::optional<std::u16string> StoredName(const CSettingsFile& file, std::string_view section) {
    const auto name8 = file.GetValue(section, kNameKey);
    if (!name8) return std::nullopt;
    auto name = FromUtf8(*name8);
    if (name) Truncate(*name, CINIAuth::kMaxNameUnits);
    return name;
}

// One warning per user section that gave no user (it is kept, and keeps its number).
void LogSkipped(const std::string& strPath, const std::vector<std::string>& skipped) {
    for (const std::string& s : skipped)
        QV_LOG(qvlog::Level::Warning, "settings: user section skipped: path=" << qvlog::Quoted(strPath, 1000)
                                                                              << " at=" << qvlog::Quoted(s)
                                                                              << " (kept in the file as it is)");
}

}  // namespace

void CINIAuth::SetIniPath(const char16_t* strPath) {
    std::lock_guard save(m_mxSave);
    if (strPath)
        m_strIniPath.emplace(strPath);
    else
        m_strIniPath.reset();
    m_aOnDisk.clear();
}

std::optional<std::u16string> CINIAuth::IniPath() const {
    std::lock_guard save(m_mxSave);
    return m_strIniPath;
}

std::string CINIAuth::PathForLog() const {
    return qvlog::Quoted(m_strIniPath ? SettingsPathFromWide(*m_strIniPath) : std::string(), 1000);
}

UsersLoadReport CINIAuth::LoadUsers() {
    UsersLoadReport report;
    std::lock_guard save(m_mxSave);
    if (!m_strIniPath) return report;
    try {
        CSettingsFile file;
        if (!file.Load(SettingsPathFromWide(*m_strIniPath))) {
            report.m_bKeepable = false;
            report.m_strProblem = SettingsPathFromWide(*m_strIniPath) + ": " + file.Problem();
            return report;
        }
        FileUsers found = ReadFileUsers(file);
        for (const UserRecord& r : found.users) AddRecord(r);
        report.m_nUsers = found.users.size();
        LogSkipped(SettingsPathFromWide(*m_strIniPath), found.skipped);
        report.m_aSkipped = std::move(found.skipped);
        m_aOnDisk.assign(found.users.begin(), found.users.end());
    } catch (const std::exception&) {
        // Out of memory while loading: keep what was loaded; the server still runs.
    }
    return report;
}

bool CINIAuth::SaveUsers(std::string* pError) {
    std::lock_guard save(m_mxSave);
    return SaveLocked(pError);
}

bool CINIAuth::SaveLocked(std::string* pError) {
    std::string why;
    bool ok = false;
    try {
        if (!m_strIniPath) {
            why = "no settings file";
        } else {
            CSettingsFile file;
            if (!file.Load(SettingsPathFromWide(*m_strIniPath))) {
                why = file.Problem();
            } else {
                FileUsers found = ReadFileUsers(file);
                // Changes made in the file since it was last read or written here.
                for (const UserRecord& t : found.users) {
                    const auto b = std::find_if(m_aOnDisk.begin(), m_aOnDisk.end(),
                                                [&](const UserRecord& r) { return NamesEqual(r.m_strName, t.m_strName); });
                    if (b != m_aOnDisk.end() && SameRecord(*b, t)) continue;
                    std::unique_lock lock(m_mxUsers);
                    auto o = std::find_if(m_lstUsers.begin(), m_lstUsers.end(),
                                          [&](const UserRecord& r) { return NamesEqual(r.m_strName, t.m_strName); });
                    if (b == m_aOnDisk.end() ? o == m_lstUsers.end() : (o != m_lstUsers.end() && SameRecord(*o, *b))) {
                        if (o == m_lstUsers.end())
                            m_lstUsers.push_back(t);
                        else
                            *o = t;  // changed by hand, not here: the file's version, in its place
                        lock.unlock();
                        QV_LOG(qvlog::Level::Info, "user taken from the file: path="
                                                       << PathForLog()
                                                       << " user=" << qvlog::Quoted(utf8::utf16to8(t.m_strName))
                                                       << " change=" << (b == m_aOnDisk.end() ? "added" : "changed")
                                                       << " (edited by hand while the server ran)");
                    }
                }

                const std::vector<UserRecord> users = Users();
                // Numbers from 0 in list order, around the sections that keep theirs.
                std::vector<std::uint64_t> numbers;
                std::set<std::uint64_t> used;
                std::uint64_t next = 0;
                for (std::size_t i = 0; i < users.size(); ++i, ++next) {
                    while (found.reserved.count(next)) ++next;
                    numbers.push_back(next);
                    used.insert(next);
                }
                const std::uint64_t count = std::max(next, found.reserved.empty() ? 0 : *found.reserved.rbegin() + 1);
                ok = file.SetValue(kQuorvelSection, kNumUsersKey, std::to_string(count));
                for (std::size_t i = 0; ok && i < users.size(); ++i) {
                    const std::string section = UserSection(numbers[i]);
                    // A name the section already gives back keeps its text: a long name that was
                    // loaded cut to 31 units, with a blank as the last of them, would not come back
                    // whole if written as those units (the file's values lose their end blanks).
                    // Elsewhere (another section number, a new file) it is written as the whole
                    // text it was loaded from, which loads as the same name.
                    const UserRecord& u = users[i];
                    const bool bNameKept = StoredName(file, section) == u.m_strName;
                    const std::u16string& text = u.m_strStoredName.empty() ? u.m_strName : u.m_strStoredName;
                    ok = (bNameKept || file.SetValue(section, kNameKey, utf8::utf16to8(text))) &&
                         file.SetValue(section, kDigestKey, utf8::utf16to8(u.m_strDigest)) &&
                         file.SetValue(section, kRightsKey, std::to_string(u.m_iRights));
                }
                // A section left below the count that is neither a user's nor kept must not
                // give a user at the next load: what it held is a user of the list or one
                // deleted from it, so its name and digest are emptied (its other lines stay).
                for (const std::uint64_t k : found.present) {
                    if (!ok || k >= count || used.count(k) || found.reserved.count(k)) continue;
                    const std::string section = UserSection(k);
                    for (const std::string_view key : {kNameKey, kDigestKey}) {
                        const auto v = file.GetValue(section, key);
                        if (v && !v->empty()) ok = ok && file.SetValue(section, key, "");
                    }
                }
                // All or nothing: a file with some users rewritten and others not would be worse.
                if (!ok) why = "a user's text cannot be written to the file";
                ok = ok && file.Save(&why);
                if (ok) m_aOnDisk = users;
            }
        }
    } catch (const std::exception&) {
        ok = false;
        why = "out of memory";
    }
    if (!ok && pError) *pError = why;
    return ok;
}

void CINIAuth::LogChange(const UserChangeResult& result) const {
    if (result.Saved())
        QV_LOG(qvlog::Level::Info, "settings saved: path=" << PathForLog() << " users=" << Users().size());
    else
        QV_LOG(qvlog::Level::Error, "settings not saved: path=" << PathForLog()
                                                                << " what=users reason=" << qvlog::Quoted(result.m_strError)
                                                                << " (the change is kept and saved with the next one)");
}

UserChangeResult CINIAuth::AddUserAndSave(const char16_t* strName, const char16_t* strPassword, std::int32_t iRights,
                                          bool bHash) {
    UserChangeResult result;
    std::lock_guard save(m_mxSave);
    if (auto why = WhyRefused(strName ? strName : u"", strPassword ? strPassword : u"", bHash)) {
        result.m_strError = *why;
        return result;
    }
    AddUser(strName, strPassword, iRights, bHash);
    result.m_outcome =
        SaveLocked(&result.m_strError) ? UserChangeResult::Outcome::kSaved : UserChangeResult::Outcome::kNotSaved;
    LogChange(result);
    return result;
}

UserChangeResult CINIAuth::DeleteUserAndSave(const char16_t* strName) {
    UserChangeResult result;
    std::lock_guard save(m_mxSave);
    if (!strName || !FindUserCopy(strName)) {
        result.m_strError = "there is no such user";
        return result;
    }
    DeleteUser(strName);
    result.m_outcome =
        SaveLocked(&result.m_strError) ? UserChangeResult::Outcome::kSaved : UserChangeResult::Outcome::kNotSaved;
    LogChange(result);
    return result;
}

bool CINIAuth::ReloadUsers(std::string& strWhy) {
    std::lock_guard save(m_mxSave);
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
        CSettingsFile file;
        if (!file.Load(strPath)) {
            strWhy = strPath + " cannot be read: " + file.Problem();
            return false;
        }
        FileUsers found = ReadFileUsers(file);
        LogSkipped(strPath, found.skipped);
        std::vector<UserRecord> onDisk(found.users.begin(), found.users.end());
        std::list<UserRecord> old;  // freed after the lock is released
        {
            std::unique_lock lock(m_mxUsers);
            old.swap(m_lstUsers);
            m_lstUsers.swap(found.users);
        }
        m_aOnDisk = std::move(onDisk);
        return true;
    } catch (const std::exception&) {
        strWhy = "out of memory";
        return false;
    }
}

void CINIAuth::AddUser(const char16_t* strName, const char16_t* strPassword, std::int32_t iRights, bool bHash) {
    if (!strName || !strPassword) return;
    const std::u16string_view name(strName);
    if (WhyRefused(name, strPassword, bHash)) return;

    UserRecord record{std::u16string(name), {}, iRights, {}};
    if (bHash) {
        record.m_strDigest.resize(kDigestChars + 1);
        MakePasswordDigest(strPassword, record.m_strDigest.data());
        record.m_strDigest.resize(kDigestChars);
    } else {
        record.m_strDigest = strPassword;
    }
    AddRecord(std::move(record));
}

void CINIAuth::AddRecord(UserRecord record) {
    // Built before the lock, so the list is held only for the splice.
    std::list<UserRecord> node;
    node.push_back(std::move(record));
    const std::u16string_view name = node.front().m_strName;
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

std::optional<UserRecord> CINIAuth::FindUserCopy(const char16_t* strName) const {
    if (!strName) return std::nullopt;
    std::shared_lock lock(m_mxUsers);
    const auto it = FindLocked(strName);
    if (it == m_lstUsers.end()) return std::nullopt;
    return *it;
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
