// The server's user store: names, password digests and rights, kept in Settings.ini.
//
// File layout (section and key names match with ASCII letters folded; numbers are decimal):
//   [Quorvel]          NumUsers=<count of user sections to read>   (ServerPort also lives here)
//   [Quorvel_User<k>]  UserName=<name>  PassWord=<digest text>  Rights=<signed decimal bits>
// with k = 0, 1, ... in list order, written without leading zeros.
//
// Nothing in the file is lost by a save (CSettingsFile keeps every byte it does not set):
// - A user section below NumUsers that gives no user (its name or digest missing, empty, not
//   UTF-8, holding a NUL, or refused by AddUser's rules) is skipped at load, but keeps its number
//   and its content: a save numbers the users around it and never writes into it, and NumUsers
//   stays above it, so the next load sees it (and skips it) again.
// - A save first reads the file again and takes into the list every user that was added or
//   changed in the file since this store last read or wrote it (by hand, while the server ran),
//   unless the list itself has since changed that user; such a user is then written with the
//   rest. A user taken out of the file by hand is not taken out of the list: deleting goes
//   through the store (the window, the command-line administration), so a damaged or
//   half-written file can never cost a user.
// With no skipped section and no change by hand, a save is the plain one: NumUsers = the number
// of users, sections 0 .. NumUsers-1 in list order, other sections and keys as they were.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine_contract.h"

struct UserRecord {
    std::u16string m_strName;    // case preserved; never empty
    std::u16string m_strDigest;  // normally 128 lowercase hex digits; never empty
    std::int32_t m_iRights = 0;  // RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE; other bits kept, grant nothing
    // A long stored name whose cut to m_strName ends in a blank: the file's whole text (as far as
    // a file can be given it), which is what a save writes for it where no section gives the name
    // back already (m_strName alone would load without its end blanks). Empty for every other
    // user. Not part of what makes two records the same user.
    std::u16string m_strStoredName;
};

// What LoadUsers found.
struct UsersLoadReport {
    // False when the file exists but cannot be read or kept as it is (see settings_file.h): the
    // list is then unchanged, and every save refuses as long as that lasts.
    bool m_bKeepable = true;
    std::string m_strProblem;             // when !m_bKeepable: "<path>: line N: why" or "<path>: why"
    std::size_t m_nUsers = 0;             // users taken from the file
    std::vector<std::string> m_aSkipped;  // one "line N: [Quorvel_User<k>] skipped: why" per skipped section
};

// What a change-and-save call did.
struct UserChangeResult {
    enum class Outcome {
        kSaved,     // the list changed and the file holds it
        kRefused,   // nothing changed: the input was refused, or there is no such user
        kNotSaved,  // the list changed, but the file could not be written; it is tried again at
                    // the next save (the next change, or the shutdown)
    };
    Outcome m_outcome = Outcome::kRefused;
    std::string m_strError;  // for the operator when not kSaved; empty when saved
    bool Saved() const { return m_outcome == Outcome::kSaved; }
};

// The one authenticator of the server. Authenticate runs on handler threads, several at once.
// The list changes on the window thread (the dialog) and, through the change-and-save calls, on
// whichever thread the command-line administration uses: every change is one step under the
// list's lock, and every save (with the change it belongs to) runs under one save lock, so two
// change-and-save calls from different threads never interleave. FindUser's pointer, though, is
// only safe where no other thread changes the list; elsewhere use FindUserCopy.
//
// Names are compared code unit for code unit after folding A-Z to a-z (no other letter is
// folded); the list never holds two equal names, an empty name or an empty digest.
//
// Name length: a name is read back from the file as at most kMaxNameUnits UTF-16 code units, so
// AddUser refuses a longer one rather than let it come back shortened after a restart (the
// operator's user edit stops at that length too). For the same reason it refuses any text it
// would store that the file cannot give back as it is: a name or stored digest that is not valid
// UTF-16 (an unpaired surrogate), holds a line break or a NUL, or begins or ends with a blank
// (space or tab), and a stored digest longer than kMaxDigestUnits.
//
// The store does not lock the file against other processes: the server holds the file's
// CSettingsLock (settings_lock.h) for as long as it runs, and a tool that edits the file while no
// server runs takes it for its edit.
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
    // Forgets what the store knew of the old file's users (a new file has no changes by hand).
    void SetIniPath(const char16_t* strPath);
    // The path SetIniPath gave.
    std::optional<std::u16string> IniPath() const;

    // Reads the users from the file; called once, on the empty list. Reads the sections
    // Quorvel_User0 .. Quorvel_User<NumUsers-1> that exist, in increasing number order, each
    // through AddUser (digest stored as it is), so a later section of an equal name replaces the
    // earlier one and takes its place. Only sections present in the file are visited, so a huge
    // NumUsers costs nothing. A NumUsers that is absent or not a number reads as 0. Per section:
    // UserName is cut to its first 31 code units (one less when that would split a surrogate
    // pair), PassWord to 128; Rights absent gives 0. A cut name that ends in a blank loads as it
    // is (the blank rule above is for new names), and a save leaves its section's longer text. A section that gives no user
    // is skipped and reported (see the head of this file), with a warning in the log. An absent file gives no users.
    UsersLoadReport LoadUsers();

    // Writes the whole list in one atomic save of the file, after taking in the changes made in
    // the file by hand (see the head of this file). True when the file was written; false (the
    // old file whole, *pError saying why when given) when there is no path or the write failed.
    // The caller logs the outcome.
    bool SaveUsers(std::string* pError = nullptr);

    // AddUser, then SaveUsers, as one step (see UserChangeResult); the save's outcome is logged
    // ("settings saved" or "settings not saved"). The error of a refusal names the rule the
    // input broke.
    UserChangeResult AddUserAndSave(const char16_t* strName, const char16_t* strPassword, std::int32_t iRights, bool bHash);
    // DeleteUser, then SaveUsers, as one step. Refused when there is no user of that name.
    UserChangeResult DeleteUserAndSave(const char16_t* strName);

    // Reads the users from the file again and puts them in place of the whole list in one step,
    // so Authenticate sees either the old list or the new one (skipped sections as LoadUsers). When the file is missing or
    // cannot be read (or there is no path), the list stays as it was, false is returned and
    // strWhy says why: a file that went away is no reason to lock every user out.
    bool ReloadUsers(std::string& strWhy);

    // Adds or replaces (moving it to the end) the user of that name, as one change that
    // Authenticate never sees half done. bHash: strPassword is a clear password and its digest
    // is stored; otherwise it is the digest text, stored as it is. Does nothing for a null or
    // empty name or password, and for the texts refused above. Changes memory only.
    void AddUser(const char16_t* strName, const char16_t* strPassword, std::int32_t iRights, bool bHash);
    // Removes the user of that name, if any (null: nothing). Changes memory only.
    void DeleteUser(const char16_t* strName);
    // The record of that name, or null. Valid until the list next changes (window thread only).
    const UserRecord* FindUser(const char16_t* strName) const;
    // A copy of the record of that name; safe on any thread.
    std::optional<UserRecord> FindUserCopy(const char16_t* strName) const;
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
    // AddUser's change, for a record already checked (or read from the file, see LoadUsers).
    void AddRecord(UserRecord record);
    // Needs m_mxSave held.
    bool SaveLocked(std::string* pError);
    void LogChange(const UserChangeResult& result) const;
    std::string PathForLog() const;

    mutable std::shared_mutex m_mxUsers;         // held shared by Authenticate's walk, exclusive by changes
    std::list<UserRecord> m_lstUsers;            // guarded by m_mxUsers
    std::optional<std::u16string> m_strIniPath;  // set before any handler thread exists

    mutable std::mutex m_mxSave;  // held by LoadUsers, the saves and the change-and-save calls
    // The users as this store last read them from the file or wrote them to it, to tell changes
    // made in the file by hand from its own. Guarded by m_mxSave.
    std::vector<UserRecord> m_aOnDisk;
};
