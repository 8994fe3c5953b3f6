// The server's user store: names, password digests and rights, kept in Settings.ini.
//
// File layout (section and key names match with ASCII letters folded; numbers are decimal):
//   [Quorvel]          NumUsers=<count of user sections to read>   (ServerPort also lives here)
//   [Quorvel_User<k>]  UserName=<name>  PassWord=<digest text>  Rights=<signed decimal bits>
// with k = 0, 1, ... in list order, written without leading zeros.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server_context.h"

struct UserRecord {
    std::u16string m_strName;    // case preserved; never empty
    std::u16string m_strDigest;  // normally 128 lowercase hex digits; never empty
    std::int32_t m_iRights = 0;  // RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE; other bits kept, grant nothing
};

// The one authenticator of the server. Authenticate runs on handler threads, several at once;
// every other operation runs on the window thread, the only one that changes the list.
//
// Names are compared code unit for code unit after folding A-Z to a-z (no other letter is
// folded); the list never holds two equal names, an empty name or an empty digest.
//
// Name length: a name is read back from the file as at most kMaxNameUnits UTF-16 code units, so
// AddUser refuses a longer one rather than let it come back shortened after a restart (the
// operator's user edit stops at that length too). For the same reason it refuses any text it would store that the
// file cannot give back as it is: a name or stored digest that is not valid UTF-16 (an unpaired
// surrogate), holds a line break, or begins or ends with a blank (space or tab), and a stored
// digest longer than kMaxDigestUnits.
class CINIAuth : public CAuthInterface {
public:
    static constexpr std::size_t kMaxNameUnits = 31;
    static constexpr std::size_t kMaxDigestUnits = 128;

    CINIAuth() = default;
    ~CINIAuth() override = default;
    CINIAuth(const CINIAuth&) = delete;
    CINIAuth& operator=(const CINIAuth&) = delete;

    // Takes a copy of the settings file's path (none for null). Converted to UTF-8 for the file
    // system when used; a path that is not valid UTF-16 reads as no users and cannot be saved.
    void SetIniPath(const char16_t* strPath);

    // Reads the users from the file; called once, on the empty list. Reads the sections
    // Quorvel_User0 .. Quorvel_User<NumUsers-1> that exist, in increasing number order, each
    // through AddUser (digest stored as it is), so a later section of an equal name replaces the
    // earlier one and takes its place. Only sections present in the file are visited, so a huge
    // NumUsers costs nothing. A NumUsers that is absent or not a number reads as 0. Per section:
    // UserName is cut to its first 31 code units (one less when that would split a surrogate
    // pair), PassWord to 128; Rights absent gives 0. A section whose name or digest is missing,
    // empty or not valid UTF-8 adds nothing. A file that is absent or unreadable gives no users.
    void LoadUsers();

    // Writes the whole list in one atomic save of the file: NumUsers, then one section per user
    // in list order. Everything else in the file stays, including user sections numbered
    // NumUsers or above (no longer read). True when the file was written; false (the old file
    // whole) when there is no path or the write failed.
    bool SaveUsers();

    // Reads the users from the file again and puts them in place of the whole list in one step,
    // so Authenticate sees either the old list or the new one. When the file is missing or
    // cannot be read (or there is no path), the list stays as it was, false is returned and
    // strWhy says why: a file that went away is no reason to lock every user out.
    bool ReloadUsers(std::string& strWhy);

    // Adds or replaces (moving it to the end) the user of that name, as one change that
    // Authenticate never sees half done. bHash: strPassword is a clear password and its digest
    // is stored; otherwise it is the digest text, stored as it is. Does nothing for a null or
    // empty name or password, and for the texts refused above.
    void AddUser(const char16_t* strName, const char16_t* strPassword, std::int32_t iRights, bool bHash);
    // Removes the user of that name, if any (null: nothing).
    void DeleteUser(const char16_t* strName);
    // The record of that name, or null. Valid until the list next changes (window thread only).
    const UserRecord* FindUser(const char16_t* strName) const;
    // A copy of the list in its order.
    std::vector<UserRecord> Users() const;

    // Both texts UTF-8 as they arrived; null gives 0, and a text that is not valid UTF-8 is taken
    // as empty and matches nothing. The user's rights when the name matches and the digest is
    // equal exactly (letter case significant, compared in constant time); otherwise 0.
    std::int32_t Authenticate(const char* strUser, const char* strDigest) override;

private:
    // Need m_mxUsers held: shared for Find, exclusive for Delete. Delete moves the record into
    // lstRemoved, so the caller can free it after releasing the lock.
    std::list<UserRecord>::const_iterator FindLocked(std::u16string_view strName) const;
    void DeleteLocked(std::u16string_view strName, std::list<UserRecord>& lstRemoved);

    mutable std::shared_mutex m_mxUsers;  // held shared by Authenticate's walk, exclusive by changes
    std::list<UserRecord> m_lstUsers;     // guarded by m_mxUsers
    std::optional<std::u16string> m_strIniPath;  // set before any handler thread exists
};
