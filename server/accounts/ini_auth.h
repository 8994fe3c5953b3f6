// The server's user store: names, password digests and rights, kept in Settings.ini.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server_context.h"

struct UserRecord {
    std::u16string m_strName;    // case preserved; never empty
    std::u16string m_strDigest;  // normally 128 lowercase hex digits; never empty
    std::int32_t m_iRights = 0;  // RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE; other bits kept, grant nothing
};

// The one authenticator of the server. Authenticate runs on handler threads, several at once;
// every other operation runs on the window thread, the only one that changes the list.
class CINIAuth : public CAuthInterface {
public:
    CINIAuth() = default;
    ~CINIAuth() override = default;

    // Takes a copy of the settings file's path (none for null).
    void SetIniPath(const char16_t* strPath);
    // Reads the users from the file; called once, on the empty list.
    void LoadUsers();
    // Writes the whole list; true when the file was written.
    bool SaveUsers();
    // Adds or replaces (moving it to the end) the user of that name. bHash: strPassword is a clear
    // password and its digest is stored; otherwise it is the digest text, stored as it is.
    // Does nothing for a null or empty name or password.
    void AddUser(const char16_t* strName, const char16_t* strPassword, std::int32_t iRights, bool bHash);
    void DeleteUser(const char16_t* strName);
    // The record of that name, or null. Valid until the list next changes (window thread only).
    const UserRecord* FindUser(const char16_t* strName) const;
    // A copy of the list in its order.
    std::vector<UserRecord> Users() const;

    std::int32_t Authenticate(const char* strUser, const char* strDigest) override;

private:
    mutable std::shared_mutex m_mxUsers;  // held shared by Authenticate's walk, exclusive by changes
    std::list<UserRecord> m_lstUsers;     // guarded by m_mxUsers
    std::optional<std::u16string> m_strIniPath;
};
