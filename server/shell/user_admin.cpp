/*
 * Carries out the user commands on a user store and turns each outcome into a control reply.
 * RunUserCommand checks the field count, the name and the values before it changes anything, then
 * changes the list in memory, and Saved writes it out and words the reply. Adding a user, changing
 * a password and setting rights share one path: each builds a complete record and hands it to
 * AddUser.
 */
#include "user_admin.h"

#include <utf8.h>

#include "ini_auth.h"

namespace {

// utf8to16 throws on malformed UTF-8; command fields get here only after CheckUserName or
// CheckDigest has accepted them.
std::u16string Wide(const std::string& s) { return utf8::utf8to16(s); }
std::string Narrow(const std::u16string& s) { return utf8::utf16to8(s); }

// The list in memory has already changed when this runs, whether the save works or not; bLive only
// selects what a failed save means to the operator.
control::Reply Saved(CINIAuth& auth, bool bLive, std::string strDone) {
    std::string strWhy;
    if (auth.SaveUsers(&strWhy)) {
        control::Reply r;
        r.m_rows.push_back({std::move(strDone)});
        return r;
    }
    if (!strWhy.empty()) strWhy = ": " + strWhy;
    return control::Reply::Error(bLive ? "the change is in effect, but Settings.ini could not be saved" + strWhy +
                                             " (it is saved at the next change or at shutdown)"
                                       : "Settings.ini could not be written" + strWhy + "; nothing was changed");
}

}  // namespace

const char* RightsLabelText(std::int32_t iRights) {
    // Bit 1 is read, 2 write, 4 create. The order of the tests decides: 6 and 7 are both "Full
    // Permissions", 5 is "Create DB / Read", and 2 and 3 are both "Read/Write Permissions".
    const bool bRead = iRights & 1, bWrite = iRights & 2, bCreate = iRights & 4;
    if (bWrite && bCreate) return "Full Permissions";
    if (bRead && bCreate) return "Create DB / Read";
    if (bCreate) return "Create DB";
    if (bWrite) return "Read/Write Permissions";
    if (bRead) return "Read Permissions";
    return "No Permissions!";
}

bool IsUserCommand(const std::string& s) {
    return s == "users" || s == "adduser" || s == "passwd" || s == "rights" || s == "deluser";
}

control::Reply RunUserCommand(CINIAuth& auth, const std::vector<std::string>& f, bool bLive, bool& bChanged) {
    bChanged = false;
    // The list must hold at least the command, as at(0) throws on an empty one.
    const std::string& cmd = f.at(0);
    if (cmd == "users") {
        if (f.size() != 1) return control::Reply::Error("users takes no arguments");
        control::Reply r;
        for (const UserRecord& u : auth.Users()) r.m_rows.push_back({Narrow(u.m_strName), std::to_string(u.m_iRights)});
        return r;
    }
    // Counts include the command itself: adduser takes name, digest and rights (4), deluser a name
    // (2), passwd and rights a name and one value (3).
    const std::size_t iWant = cmd == "adduser" ? 4 : (cmd == "deluser" ? 2 : 3);
    if (f.size() != iWant) return control::Reply::Error(cmd + ": wrong number of arguments");
    if (auto why = control::CheckUserName(f[1])) return control::Reply::Error(*why);
    const std::u16string name = Wide(f[1]);
    const UserRecord* pFound = auth.FindUser(name.c_str());
    // adduser accepts a name that exists and then updates that user; the other commands need one.
    if (cmd != "adduser" && !pFound) return control::Reply::Error("there is no user named " + f[1]);

    if (cmd == "deluser") {
        // Copied before the deletion, since pFound refers to the record about to go. The reply
        // shows the stored spelling, which may differ in letter case from the one typed.
        const std::string strStored = Narrow(pFound->m_strName);
        auth.DeleteUser(name.c_str());
        bChanged = true;
        return Saved(auth, bLive, "deleted user " + strStored);
    }

    std::u16string digest;
    std::int32_t iRights = 0;
    std::u16string storedName = name;
    if (cmd == "adduser" || cmd == "passwd") {
        if (auto why = control::CheckDigest(f[2])) return control::Reply::Error(*why);
        digest = Wide(f[2]);
    }
    if (cmd == "adduser" || cmd == "rights") {
        auto r = control::RightsNumber(f[cmd == "adduser" ? 3 : 2]);
        if (!r) return control::Reply::Error("rights are a number from 0 to 7");
        iRights = *r;
    }
    std::string strDone;
    // AddUser takes a whole record, so the part the command does not mention is copied from the
    // existing one: passwd keeps the rights, rights keeps the digest. Both also keep the stored
    // spelling of the name.
    if (cmd == "passwd") {
        iRights = pFound->m_iRights;
        storedName = pFound->m_strName;
        strDone = "changed the password of " + Narrow(storedName);
    } else if (cmd == "rights") {
        digest = pFound->m_strDigest;
        storedName = pFound->m_strName;
        strDone = "set the rights of " + Narrow(storedName) + " to " + RightsLabelText(iRights);
    } else {
        strDone = std::string(pFound ? "updated user " : "added user ") + f[1] + " with " + RightsLabelText(iRights);
    }
    auth.AddUser(storedName.c_str(), digest.c_str(), iRights, false);
    // The record is looked up again and compared, so a change the store did not take is reported
    // as an error, with bChanged still false and nothing saved.
    const UserRecord* pNow = auth.FindUser(storedName.c_str());
    if (!pNow || pNow->m_strDigest != digest || pNow->m_iRights != iRights)
        return control::Reply::Error("the user store refused " + f[1]);
    // Set before saving, so the caller learns of the changed list even when the save fails.
    bChanged = true;
    return Saved(auth, bLive, std::move(strDone));
}
