/*
 * Checks a user store held in memory and kept in an INI settings file: signing in by hex digest,
 * adding, replacing and deleting users, and loading and saving them. The fixture gives each test
 * its own temporary folder, settings path and store. A test fills the store by calls or writes the
 * file's text itself, then compares the list of users, single values or the whole file. LoadFrom
 * reads through a second store, so its result can come only from the file and not from the
 * fixture's memory. The tests towards the end make a save fail and check that what was on disk is
 * still there.
 */
#include "ini_auth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "accounts_test_util.h"
#include "settings_file.h"
#include "testutil.h"

using namespace accounts_test;

namespace {

// Rows are written as brace lists, so the order of the fields matters to the tables below.
struct Expected {
    std::u16string name;
    std::string digest;  // UTF-8
    std::int32_t rights;
};

// Copies the users in the order the store lists them, so comparing two results checks position as
// well as content, and a result stays valid when the store changes later.
std::vector<Expected> ListOf(const CINIAuth& auth) {
    std::vector<Expected> out;
    for (const auto& r : auth.Users()) out.push_back({r.m_strName, U8(r.m_strDigest), r.m_iRights});
    return out;
}

// Compares names exactly, case included, although the store looks them up without regard to ASCII
// case. That is how a test can tell that "BOB" replaced "Bob".
bool operator==(const Expected& a, const Expected& b) {
    return a.name == b.name && a.digest == b.digest && a.rights == b.rights;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Expected; without it a failed comparison would print raw bytes. The name is turned into UTF-8
// because a narrow stream cannot print UTF-16 text.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{" << U8(e.name) << ", " << e.digest << ", " << e.rights << "}";
}

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF. In a hex digest only the letters a to f change.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A store whose settings file lives in a fresh temporary folder.
class UserStore : public ::testing::Test {
protected:
    // Must stay above path: members are initialised in the order of declaration, and path is built
    // from dir.
    testutil::TempDir dir;
    std::string path = dir / "Settings.ini";
    CINIAuth auth;

    // Runs before each test body, on a new fixture. A test that wants users from the file calls
    // LoadUsers itself.
    void SetUp() override { auth.SetIniPath(U16(path).c_str()); }

    // Passes false for the hash flag, so the digest is stored as given. It need not be a real one,
    // and many tests use just "p".
    void Add(const std::u16string& name, const std::string& digest, std::int32_t rights) {
        auth.AddUser(name.c_str(), U16(digest).c_str(), rights, false);
    }
    // Overwrites the fixture's settings file but leaves auth alone. Passing ReadFile(path) as the
    // text reloads what a save has just written.
    std::vector<Expected> LoadFrom(const std::string& text) {
        WriteFile(path, text);
        CINIAuth fresh;
        fresh.SetIniPath(U16(path).c_str());
        fresh.LoadUsers();
        return ListOf(fresh);
    }
    // Reads the file from disk again on each call. EXPECT_TRUE is used because the ASSERT macros
    // return without a value and do not compile here. An empty optional equals no string, so a
    // missing value fails the comparison.
    std::optional<std::string> Value(const std::string& section, const std::string& key) {
        CSettingsFile file;
        EXPECT_TRUE(file.Load(path));
        return file.GetValue(section, key);
    }
};

// Authenticate answers with the user's rights, and 0 means refused, so a user whose stored rights
// are 0 cannot sign in at all. The near misses each change one thing: the "last digit" row keeps
// the length of 128 but ends in e where the stored digest ends in f.
TEST_F(UserStore, AuthenticateTable) {
    Add(u"ADMIN", kDigestAbc, 7);
    Add(u"zero", kDigestAbc, 0);
    Add(u"J\u00f6rg", kDigestAbc, 1);
    // INT32_MIN | 2 has the bits 0x80000002 and is negative. It shows that only 0 means refusal,
    // so callers must not test for rights greater than 0.
    Add(u"high", kDigestSecret, INT32_MIN | 2);
    const std::string invalid = "\xC3";  // truncated sequence
    struct Row {
        const char* name;
        const char* user;
        std::string digest;
        // A std::string cannot hold null, so this flag selects a null digest; the user column is a
        // plain pointer and can be null itself.
        bool bNullDigest;
        std::int32_t expected;
    } rows[] = {
        {"exact", "ADMIN", kDigestAbc, false, 7},
        {"capital name given in small letters", "admin", kDigestAbc, false, 7},
        {"mixed case name", "aDmIn", kDigestAbc, false, 7},
        {"upper-case hex digest refused", "admin", Upper(kDigestAbc), false, 0},
        {"other password's digest", "admin", kDigestEmpty, false, 0},
        {"digest one short", "admin", kDigestAbc.substr(0, 127), false, 0},
        {"digest one too long", "admin", kDigestAbc + "0", false, 0},
        {"digest differs in last digit", "admin", kDigestAbc.substr(0, 127) + "e", false, 0},
        {"rights 0 refused", "zero", kDigestAbc, false, 0},
        {"unknown user", "nobody", kDigestAbc, false, 0},
        {"null user", nullptr, kDigestAbc, false, 0},
        {"null digest", "admin", "", true, 0},
        {"empty user", "", kDigestAbc, false, 0},
        {"empty digest", "admin", "", false, 0},
        {"non-ASCII letters are not folded", "J\xC3\x96RG", kDigestAbc, false, 0},
        {"ASCII letters around them are", "j\xC3\xB6RG", kDigestAbc, false, 1},
        {"invalid UTF-8 user", "\xFF", kDigestAbc, false, 0},
        {"invalid UTF-8 digest", "admin", kDigestAbc + invalid, false, 0},
        {"high bits returned unchanged", "HIGH", kDigestSecret, false, INT32_MIN | 2},
    };
    for (const auto& r : rows) {
        // Adds the row's name to a failure message, since all rows share the same source line.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(auth.Authenticate(r.user, r.bNullDigest ? nullptr : r.digest.c_str()), r.expected);
    }
}

TEST_F(UserStore, AddUserHashesTheClearPassword) {
    auth.AddUser(u"bob", u"abc", 3, true);
    auth.AddUser(u"eve", u"secret", 1, true);
    // Stops the test here if the user is missing, before the next line dereferences the pointer.
    ASSERT_NE(auth.FindUser(u"BOB"), nullptr);
    EXPECT_EQ(U8(auth.FindUser(u"BOB")->m_strDigest), kDigestAbc);
    EXPECT_EQ(auth.Authenticate("bob", kDigestAbc.c_str()), 3);
    EXPECT_EQ(auth.Authenticate("eve", kDigestSecret.c_str()), 1);
    EXPECT_EQ(auth.Authenticate("eve", "secret"), 0);  // the clear password is not a digest
}

// Each row tries to add a user with rights 5 to a store that holds only bob with rights 3. The
// list must come out unchanged, which also proves that a refused replacement does not drop the
// existing entry first.
TEST_F(UserStore, AddUserRefusals) {
    // These lie on either side of the name limit: 31 UTF-16 units are accepted, 32 are refused.
    const std::u16string name31(31, u'n'), name32(32, u'n');
    const std::u16string digest129 = U16(kDigestAbc) + u"0";
    const char16_t loneHigh[] = {u'a', 0xD83D, 0};
    const char16_t loneLow[] = {0xDE00, u'a', 0};
    struct Row {
        const char* name;
        const char16_t* user;
        const char16_t* password;
        bool bHash;
    } rows[] = {
        {"null name", nullptr, u"pw", true},
        {"empty name", u"", u"pw", true},
        {"null password", u"bob", nullptr, true},
        {"empty password, existing name", u"BOB", u"", true},
        {"empty digest, existing name", u"bob", u"", false},
        {"name of 32 code units", name32.c_str(), u"pw", true},
        {"line feed in name", u"a\nb", u"pw", true},
        {"carriage return in name", u"a\rb", u"pw", true},
        {"leading blank in name", u" bob", u"pw", true},
        {"trailing tab in name", u"bob\t", u"pw", true},
        {"unpaired high surrogate in name", loneHigh, u"pw", true},
        {"unpaired low surrogate in name", loneLow, u"pw", true},
        {"stored digest of 129 units", u"bob", digest129.c_str(), false},
        {"stored digest with line break", u"bob", u"ab\ncd", false},
        {"stored digest with unpaired surrogate", u"bob", loneHigh, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new store for each row keeps one row's outcome from affecting the next. It has no
        // settings path, as adding works in memory alone.
        CINIAuth store;
        store.AddUser(u"bob", u"abc", 3, true);
        store.AddUser(r.user, r.password, 5, r.bHash);
        EXPECT_EQ(ListOf(store), (std::vector<Expected>{{u"bob", kDigestAbc, 3}}));
    }
    // The limits themselves are accepted; a clear password is hashed whatever it holds.
    CINIAuth store;
    store.AddUser(name31.c_str(), u"abc", 1, true);
    // The same text is refused above as a stored digest. As a clear password it passes, because
    // only its hash is kept.
    store.AddUser(u"x", loneHigh, 1, true);
    // Exactly 128 units, the longest stored digest accepted; the table refuses 129.
    store.AddUser(u"y", U16(kDigestAbc).c_str(), 1, false);
    EXPECT_EQ(store.Users().size(), 3u);
    // A name the store refuses can never come back shortened after a restart.
    EXPECT_EQ(store.FindUser(name32.c_str()), nullptr);
}

// "A" matches "a", so the old entry leaves the first place and the new one goes to the end. The
// saved section numbers follow the list: b gets 0, c gets 1 and A gets 2, so a user's number is
// not a lasting identity.
TEST_F(UserStore, ReplacementMovesToTheEndAndKeepsTheNewSpelling) {
    Add(u"a", kDigestAbc, 1);
    Add(u"b", kDigestAbc, 2);
    Add(u"c", kDigestAbc, 3);
    Add(u"A", kDigestSecret, 6);
    EXPECT_EQ(ListOf(auth), (std::vector<Expected>{{u"b", kDigestAbc, 2}, {u"c", kDigestAbc, 3}, {u"A", kDigestSecret, 6}}));
    ASSERT_TRUE(auth.SaveUsers());
    EXPECT_EQ(Value("Quorvel_User2", "UserName"), "A");
    EXPECT_EQ(Value("Quorvel_User2", "Rights"), "6");
    EXPECT_EQ(Value("Quorvel_User0", "UserName"), "b");
}

// Deleting ignores ASCII case, and an unknown or null name changes nothing. A lookup in another
// case returns the spelling that was stored.
TEST_F(UserStore, DeleteAndFind) {
    Add(u"Alpha", kDigestAbc, 1);
    Add(u"beta", kDigestAbc, 2);
    auth.DeleteUser(u"ALPHA");
    auth.DeleteUser(u"missing");
    auth.DeleteUser(nullptr);
    EXPECT_EQ(auth.FindUser(u"alpha"), nullptr);
    EXPECT_EQ(auth.FindUser(nullptr), nullptr);
    ASSERT_NE(auth.FindUser(u"BETA"), nullptr);
    EXPECT_EQ(auth.FindUser(u"BETA")->m_strName, u"beta");
    EXPECT_EQ(auth.Authenticate("alpha", kDigestAbc.c_str()), 0);
    EXPECT_EQ(ListOf(auth), (std::vector<Expected>{{u"beta", kDigestAbc, 2}}));
}

// Sections count from 0 up to NumUsers - 1 and load in number order, with gaps skipped. With
// NumUsers=11, users 9 and 10 load while 11 is left out. Over-long names and digests are cut on
// loading, whereas AddUser refuses them. Rights wrap to signed 32 bits, so 4294967295 loads as -1.
TEST_F(UserStore, LoadTable) {
    const std::string name40(40, 'L');
    // The last character takes two UTF-16 units, making 32 in all. A cut at 31 would keep half of
    // the pair, so the loader must stop at 30.
    const std::string name30 = std::string(30, 'e') + "\xF0\x9F\x98\x80";  // 30 units + a pair
    const std::string long200(200, 'd');
    struct Row {
        const char* name;
        std::string file;
        std::vector<Expected> expected;
    } rows[] = {
        {"NumUsers 3, sections 0 and 2 only",
         "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=a\nPassWord=" + kDigestAbc +
             "\nRights=1\n[Quorvel_User2]\nUserName=c\nPassWord=" + kDigestSecret + "\nRights=3\n",
         {{u"a", kDigestAbc, 1}, {u"c", kDigestSecret, 3}}},
        {"same user twice in different case: one, the second",
         "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\nUserName=Bob\nPassWord=" + kDigestAbc +
             "\nRights=1\n[Quorvel_User1]\nUserName=BOB\nPassWord=" + kDigestSecret + "\nRights=6\n",
         {{u"BOB", kDigestSecret, 6}}},
        {"a later duplicate takes the later place",
         "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=x\nPassWord=p\nRights=1\n"
         "[Quorvel_User1]\nUserName=y\nPassWord=p\nRights=2\n"
         "[Quorvel_User2]\nUserName=X\nPassWord=q\nRights=3\n",
         {{u"y", "p", 2}, {u"X", "q", 3}}},
        {"40-character name loads as 31",
         "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=" + name40 + "\nPassWord=p\nRights=1\n",
         {{std::u16string(31, u'L'), "p", 1}}},
        {"a cut that ends in a space loads as those 31 units",
         "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=" + std::string(30, 's') + " tail\nPassWord=p\nRights=1\n",
         {{std::u16string(30, u's') + u" ", "p", 1}}},
        {"a cut that ends in a tab loads as those 31 units",
         "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=" + std::string(30, 't') + "\tx\nPassWord=p\nRights=2\n",
         {{std::u16string(30, u't') + u"\t", "p", 2}}},
        {"cut never splits a surrogate pair",
         "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=" + name30 + "\nPassWord=p\nRights=1\n",
         {{std::u16string(30, u'e'), "p", 1}}},
        {"digest loads as its first 128",
         "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=a\nPassWord=" + long200 + "\nRights=1\n",
         {{u"a", std::string(128, 'd'), 1}}},
        {"number order, not file order; leftovers above NumUsers ignored",
         "[Quorvel_User10]\nUserName=ten\nPassWord=p\n[Quorvel_User9]\nUserName=nine\nPassWord=p\n"
         "[Quorvel_User11]\nUserName=eleven\nPassWord=p\n[Quorvel]\nNumUsers=11\n",
         {{u"nine", "p", 0}, {u"ten", "p", 0}}},
        {"section names in any case; leading zeros and other suffixes are other sections",
         "[Quorvel]\nNumUsers=5\n[quorvel_user1]\nUserName=one\nPassWord=p\n"
         "[Quorvel_User02]\nUserName=two\nPassWord=p\n[Quorvel_User]\nUserName=none\nPassWord=p\n"
         "[Quorvel_User-3]\nUserName=neg\nPassWord=p\n[Quorvel_User 4]\nUserName=sp\nPassWord=p\n"
         "[Quorvel_User3x]\nUserName=x\nPassWord=p\n[XQuorvel_User3]\nUserName=y\nPassWord=p\n",
         {{u"one", "p", 0}}},
        {"key names in any case",
         "[QUORVEL]\nnumusers=1\n[Quorvel_User0]\nusername=a\nPASSWORD=p\nrights=2\n",
         {{u"a", "p", 2}}},
        {"missing keys and empty values skip the section",
         "[Quorvel]\nNumUsers=4\n[Quorvel_User0]\nPassWord=p\n[Quorvel_User1]\nUserName=b\n"
         "[Quorvel_User2]\nUserName=\nPassWord=p\n[Quorvel_User3]\nUserName=d\nPassWord=\n",
         {}},
        {"rights: absent 0, garbage 0, leading digits, signed, wrapped",
         "[Quorvel]\nNumUsers=5\n[Quorvel_User0]\nUserName=a\nPassWord=p\n"
         "[Quorvel_User1]\nUserName=b\nPassWord=p\nRights=all\n"
         "[Quorvel_User2]\nUserName=c\nPassWord=p\nRights=12abc\n"
         "[Quorvel_User3]\nUserName=d\nPassWord=p\nRights=-8\n"
         "[Quorvel_User4]\nUserName=e\nPassWord=p\nRights=4294967295\n",
         {{u"a", "p", 0}, {u"b", "p", 0}, {u"c", "p", 12}, {u"d", "p", -8}, {u"e", "p", -1}}},
        {"NumUsers absent", "[Quorvel_User0]\nUserName=a\nPassWord=p\n", {}},
        {"NumUsers not a number", "[Quorvel]\nNumUsers=many\n[Quorvel_User0]\nUserName=a\nPassWord=p\n", {}},
        {"NumUsers negative", "[Quorvel]\nNumUsers=-1\n[Quorvel_User0]\nUserName=a\nPassWord=p\n", {}},
        {"NumUsers 4294967295",
         "[Quorvel]\nNumUsers=4294967295\n[Quorvel_User0]\nUserName=a\nPassWord=p\n"
         "[Quorvel_User4294967294]\nUserName=last\nPassWord=p\n"
         "[Quorvel_User4294967295]\nUserName=beyond\nPassWord=p\n",
         {{u"a", "p", 0}, {u"last", "p", 0}}},
        {"NumUsers 99999999999",
         "[Quorvel]\nNumUsers=99999999999\n[Quorvel_User7]\nUserName=a\nPassWord=p\n"
         "[Quorvel_User99999999998]\nUserName=b\nPassWord=p\n",
         {{u"a", "p", 0}}},
        {"UTF-8 names; invalid UTF-8 name or digest skips the section",
         "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=J\xC3\xB6rg\nPassWord=p\n"
         "[Quorvel_User1]\nUserName=bad\xFF\nPassWord=p\n"
         "[Quorvel_User2]\nUserName=c\nPassWord=p\xC0\x80\n",
         {{u"J\u00f6rg", "p", 0}}},
        {"CRLF and a byte-order mark",
         "\xEF\xBB\xBF[Quorvel]\r\nNumUsers=1\r\n[Quorvel_User0]\r\nUserName=a\r\nPassWord=p\r\n",
         {{u"a", "p", 0}}},
        {"empty file", "", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row replaces the whole file, so nothing is left over from the row before.
        EXPECT_EQ(LoadFrom(r.file), r.expected);
    }
}

TEST_F(UserStore, CutNameEndingInABlankLivesOnAcrossSaves) {
    // Loaded as its first 31 units, it signs in under those; a save (of another change) leaves the
    // section's whole text, so every later load gives the same user again.
    const std::string stored = "Long name of an old user, with more after the cut";
    // The 31st character is the space after "with", so the cut name ends in a blank, which AddUser
    // would refuse.
    const std::u16string cut = U16(stored.substr(0, 31));
    // Guards the test's own premise: if the sample text were edited so that the cut fell
    // elsewhere, the checks below would prove nothing.
    ASSERT_EQ(cut.back(), u' ');
    WriteFile(path,
              "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=" + stored + "\nPassWord=" + kDigestAbc + "\nRights=3\n");
    // Loads into auth rather than through LoadFrom, because the save below must come from the
    // store that read the long name.
    auth.LoadUsers();
    EXPECT_EQ(ListOf(auth), (std::vector<Expected>{{cut, kDigestAbc, 3}}));
    EXPECT_EQ(auth.Authenticate(U8(cut).c_str(), kDigestAbc.c_str()), 3);

    ASSERT_TRUE(auth.AddUserAndSave(u"second", u"abc", 1, true).Saved());
    // The store lists only 31 units, yet the section still holds the full text, so saving an
    // unchanged user must not write the cut name over it.
    EXPECT_EQ(Value("Quorvel_User0", "UserName"), stored);
    EXPECT_EQ(LoadFrom(ReadFile(path)), (std::vector<Expected>{{cut, kDigestAbc, 3}, {u"second", kDigestAbc, 1}}));

    // The rule against blanks at either end still holds for a name given anew.
    EXPECT_EQ(auth.AddUserAndSave(cut.c_str(), u"abc", 7, true).m_strError, "the name begins or ends with a blank");
    // The refused call asked for rights 7; the user still has 3.
    EXPECT_EQ(auth.FindUserCopy(cut.c_str())->m_iRights, 3);
}

TEST_F(UserStore, CutNameEndingInABlankKeepsItsNameInAnotherSectionAndANewFile) {
    // A save that moves the user to another section number, or writes a new file, has no section
    // that gives the name back; the cut alone would load there without its end blanks.
    const std::string head = "Long name of an old user,\t\t\t\t\t\t";  // 31 units
    // The explicit lengths 5 and 3 are needed because a std::string built from a bare literal
    // would end at the first NUL.
    const std::string rows[] = {
        head + "with more after the cut", head + std::string("\t\0 \0x", 5),  // a NUL the file cannot be given, then text
        head + std::string(" \0\t", 3),                                       // nothing but blanks and a NUL past the cut
    };
    for (const std::string& stored : rows) {
        // Traces the size instead of the text, which may contain NUL bytes. The sizes 54, 36 and
        // 34 tell the rows apart.
        SCOPED_TRACE(stored.size());
        const std::u16string cut = U16(head);
        // The long name sits in section 1 behind another user, so deleting that user moves it to
        // section 0, whose old text is "first" and cannot give the name back.
        WriteFile(path, "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\nUserName=first\nPassWord=" + kDigestAbc +
                            "\nRights=1\n[Quorvel_User1]\nUserName=" + stored + "\nPassWord=" + kDigestAbc + "\nRights=3\n");
        auth.LoadUsers();
        ASSERT_EQ(ListOf(auth), (std::vector<Expected>{{u"first", kDigestAbc, 1}, {cut, kDigestAbc, 3}}));

        ASSERT_TRUE(auth.DeleteUserAndSave(u"first").Saved());
        EXPECT_EQ(LoadFrom(ReadFile(path)), (std::vector<Expected>{{cut, kDigestAbc, 3}}));

        const std::string fresh = dir / "Fresh.ini";
        // The row before left this file behind, and its section would already hold the name.
        // Removing it makes the save start from nothing.
        std::filesystem::remove(fresh);
        // Changing the path keeps the users in memory, so the next save writes the same list to
        // the new file.
        auth.SetIniPath(U16(fresh).c_str());
        ASSERT_TRUE(auth.SaveUsers());
        EXPECT_EQ(LoadFrom(ReadFile(fresh)), (std::vector<Expected>{{cut, kDigestAbc, 3}}));
        EXPECT_EQ(auth.Authenticate(U8(cut).c_str(), kDigestAbc.c_str()), 3);
        // Goes back to the fixture's file, which the next row writes and loads.
        auth.SetIniPath(U16(path).c_str());
    }
    // Where the file could take the text, it is the stored one.
    WriteFile(path, "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\nUserName=first\nPassWord=" + kDigestAbc +
                        "\nRights=1\n[Quorvel_User1]\nUserName=" + rows[0] + "\nPassWord=" + kDigestAbc + "\nRights=3\n");
    auth.LoadUsers();
    ASSERT_TRUE(auth.DeleteUserAndSave(u"first").Saved());
    // This row holds no NUL, so all 54 characters move to section 0, not just the 31 that the
    // store lists.
    EXPECT_EQ(Value("Quorvel_User0", "UserName"), rows[0]);
}

// A missing file, a path never set and a path taken back all give an empty list.
TEST_F(UserStore, LoadWithoutFileOrPathGivesNoUsers) {
    auth.LoadUsers();  // no file yet
    EXPECT_TRUE(auth.Users().empty());
    CINIAuth noPath;
    noPath.LoadUsers();
    EXPECT_TRUE(noPath.Users().empty());
    EXPECT_FALSE(noPath.SaveUsers());
    // The file now holds a user that would load. The empty list below therefore shows that the
    // null path cleared the earlier one, not that there was nothing to read.
    WriteFile(path, "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=a\nPassWord=p\n");
    noPath.SetIniPath(U16(path).c_str());
    noPath.SetIniPath(nullptr);
    noPath.LoadUsers();
    EXPECT_TRUE(noPath.Users().empty());
}

TEST_F(UserStore, GarbageFileGivesADefinedOutcome) {
    // Mixes unclosed and empty section heads, lines without a key, a line of 100000 characters and
    // a key without an equals sign. User 0 must still load, while user 1 is skipped because its
    // name is not valid UTF-8.
    std::string garbage = "\x01\x02\xFF\xFE junk\n[\n=\n==x\n[]]\n[Quorvel\nNumUsers=2\n";
    garbage += std::string(100000, 'z') + "\n;\n#\n[Quorvel]\nNumUsers=2\nNumUsers\n";
    garbage += "[Quorvel_User0]\nUserName=ok\nPassWord=p\nRights=1\n[Quorvel_User1]\n=\n[[[\n";
    garbage += "UserName=\xC3\nPassWord=p\n";
    EXPECT_EQ(LoadFrom(garbage), (std::vector<Expected>{{u"ok", "p", 1}}));
    // Binary noise with NUL bytes: nothing loads, nothing breaks, and a save still works.
    std::string noise;
    // 7919 is odd, so the sequence passes through all 256 byte values before it repeats, and the
    // noise is the same on every run.
    for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 256));
    EXPECT_EQ(LoadFrom(noise), std::vector<Expected>{});
    Add(u"a", "p", 1);
    // Saves over the noise that LoadFrom left in the file, not into a new one.
    ASSERT_TRUE(auth.SaveUsers());
    EXPECT_EQ(LoadFrom(ReadFile(path)), (std::vector<Expected>{{u"a", "p", 1}}));
}

// A loader that tried every number up to NumUsers would take over four billion steps. It has to go
// by the sections present.
TEST_F(UserStore, HugeNumUsersLoadsOnlyTheSectionsPresent) {
    std::string text = "[Quorvel]\nNumUsers=4294967295\n";
    std::vector<Expected> expected;
    for (std::int32_t i = 0; i < 50; ++i) {
        // The numbers run from 0 to 49 * 80000000 = 3920000000, which is below NumUsers but beyond
        // the signed 32-bit range.
        const std::string n = std::to_string(static_cast<std::uint64_t>(i) * 80000000u);
        text += "[Quorvel_User" + n + "]\nUserName=u" + n + "\nPassWord=p\nRights=" + std::to_string(i) + "\n";
        expected.push_back({U16("u" + n), "p", i});
    }
    EXPECT_EQ(LoadFrom(text), expected);
}

// Fixes the exact bytes of a new file: the count first, the keys of each user in a set order, and
// a blank line between sections but none at the end. Any change of layout has to be made here too.
TEST_F(UserStore, SaveWritesTheExpectedText) {
    auth.AddUser(u"bob", u"abc", 3, true);
    auth.AddUser(u"J\u00f6rg", U16(kDigestSecret).c_str(), -8, false);
    ASSERT_TRUE(auth.SaveUsers());
    EXPECT_EQ(ReadFile(path),
              "[Quorvel]\nNumUsers=2\n\n"
              "[Quorvel_User0]\nUserName=bob\nPassWord=" +
                  kDigestAbc +
                  "\nRights=3\n\n"
                  "[Quorvel_User1]\nUserName=J\xC3\xB6rg\nPassWord=" +
                  kDigestSecret + "\nRights=-8\n");
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(UserStore, SaveAndLoadRoundTrip) {
    auth.AddUser(u"bob", u"abc", 3, true);
    auth.AddUser(u"J\u00f6rg \U0001F600", u"secret", 7, true);
    Add(u"rights", "p", INT32_MIN);
    // Six characters and 25 dots make 31 units, the longest name that can be added.
    Add(u"name31" + std::u16string(25, u'.'), "p", 0x7FFFFFF8 | RIGHT_READ);
    ASSERT_TRUE(auth.SaveUsers());
    CINIAuth again;
    again.SetIniPath(U16(path).c_str());
    again.LoadUsers();
    EXPECT_EQ(ListOf(again), ListOf(auth));
    // The letters J, r and g differ in case from the stored name; the other characters must match
    // exactly.
    EXPECT_EQ(again.Authenticate("j\xC3\xB6RG \xF0\x9F\x98\x80", kDigestSecret.c_str()), 7);
}

// Saving the shorter list rewrites sections 0 to 2 and leaves 3 and 4 as the first save wrote
// them. The file then reads a, c, e, d, e, and only NumUsers=3 keeps the deleted d and the second
// e from loading.
TEST_F(UserStore, FiveSavedTwoDeletedSavedAgain) {
    // Gives a to e the rights 1 to 5, so that each section's Rights value shows which user it came
    // from.
    for (char c : std::string("abcde")) Add(std::u16string(1, static_cast<char16_t>(c)), "p", c - 'a' + 1);
    ASSERT_TRUE(auth.SaveUsers());
    auth.DeleteUser(u"b");
    auth.DeleteUser(u"d");
    ASSERT_TRUE(auth.SaveUsers());
    EXPECT_EQ(Value("Quorvel", "NumUsers"), "3");
    const char* names[] = {"a", "c", "e", "d", "e"};
    const char* rights[] = {"1", "3", "5", "4", "5"};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const std::string section = "Quorvel_User" + std::to_string(k);
        EXPECT_EQ(Value(section, "UserName"), names[k]);
        EXPECT_EQ(Value(section, "PassWord"), "p");
        EXPECT_EQ(Value(section, "Rights"), rights[k]);
    }
    CINIAuth again;
    again.SetIniPath(U16(path).c_str());
    again.LoadUsers();
    EXPECT_EQ(ListOf(again), ListOf(auth));
}

// Existing sections and keys keep their spelling and place, here "numusers" and "[quorvel_user0]".
// The old user has no Rights key, so it loads as 0 and the save adds the key after the section's
// last one, before the closing comment. The new user's section goes to the end.
TEST_F(UserStore, SaveKeepsOtherKeysSectionsAndComments) {
    WriteFile(path,
              "; written by hand\n"
              "\n"
              "[quorvel]\n"
              "; port first\n"
              "ServerPort=1279\n"
              "numusers=1\n"
              "[Backup]\n"
              "Where=/var/backups\n"
              "[quorvel_user0]\n"
              "; the first user\n"
              "username=old\n"
              "PassWord=p\n"
              "Comment=keep\n"
              "# end of file\n");
    auth.LoadUsers();
    Add(u"new", "q", 2);
    ASSERT_TRUE(auth.SaveUsers());
    // Byte for byte as it was, but for the values set and the keys and section added.
    EXPECT_EQ(ReadFile(path),
              "; written by hand\n"
              "\n"
              "[quorvel]\n"
              "; port first\n"
              "ServerPort=1279\n"
              "numusers=2\n"
              "[Backup]\n"
              "Where=/var/backups\n"
              "[quorvel_user0]\n"
              "; the first user\n"
              "username=old\n"
              "PassWord=p\n"
              "Comment=keep\n"
              "Rights=0\n"
              "# end of file\n"
              "\n"
              "[Quorvel_User1]\n"
              "UserName=new\n"
              "PassWord=q\n"
              "Rights=2\n");
    EXPECT_EQ(ReadSettingsUInt(path, "Quorvel", "ServerPort", 0), 1279u);
}

// The digests are password equivalents: a save leaves the file to its owner alone.
TEST_F(UserStore, EverySaveMakesTheFileOwnerOnly) {
    WriteFile(path, "[Quorvel]\nServerPort=1\n");
    // Opens the file to other readers first, so the 0600 found below must come from the save and
    // not from how the file was created.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Add(u"a", "p", 1);
    ASSERT_TRUE(auth.SaveUsers());
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(Value("Quorvel", "ServerPort"), "1");
}

// Runs fn in a child process without the right to write into dir (as root, by becoming
// "nobody"; otherwise by taking the write bit off the folder). The child's exit code is fn's.
int RunWithoutWriteAccess(const std::filesystem::path& dir, const std::function<bool()>& fn) {
    ::chmod(dir.c_str(), 0555);
    // The child works on a copy of memory, so what fn does to the store is lost; the parent learns
    // only the exit code and sees changes on disk. Giving up root for good in a child also leaves
    // the parent able to restore the folder.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group must go first, since a process that has given up root may no longer change it.
        // Code 99 marks a failed setup. Otherwise the code is 1 when fn returned true and 0 when
        // it returned false, the reverse of the shell's habit.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
        ::_exit(fn() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(dir.c_str(), 0700);
    // A child ended by a signal gives -1, which matches none of the codes above. By now the folder
    // has mode 0700, whatever it had before.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UserStore, UnwritableFolderLeavesTheOldFileWhole) {
    Add(u"a", "p", 1);
    ASSERT_TRUE(auth.SaveUsers());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // readable by the child
    const std::string before = ReadFile(path);
    // Makes the list differ from the file, so a save that did get through would show in the
    // comparison.
    Add(u"b", "q", 2);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const int rc = RunWithoutWriteAccess(dir.path, [&] { return auth.SaveUsers(); });
    ASSERT_NE(rc, 99) << "could not drop privileges";
    // 0 means that SaveUsers returned false in the child.
    EXPECT_EQ(rc, 0) << "SaveUsers reported success";
    EXPECT_EQ(ReadFile(path), before);
    // Counts the entries in the folder: only the settings file may be there, with no partly
    // written file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

TEST_F(UserStore, FullDiskMidWriteLeavesTheOldFileWhole) {
    Add(u"a", "p", 1);
    ASSERT_TRUE(auth.SaveUsers());
    const std::string before = ReadFile(path);
    // The digests alone come to 40 * 128 = 5120 bytes, well over the 1024 allowed below, so the
    // write cannot finish.
    for (int i = 0; i < 40; ++i) Add(U16("user" + std::to_string(i)), kDigestAbc, 1);
    // A file size limit makes the write stop part way, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that SaveUsers can report.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers only the soft limit. A lowered hard limit could not be raised again without
    // privileges, and the test must restore it.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is held until the limit and the signal handler are back, so that no failure
    // message is written while the limit is in force.
    const bool saved = auth.SaveUsers();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
    // With room again the same list saves.
    ASSERT_TRUE(auth.SaveUsers());
    // One user from the start plus the 40 added.
    EXPECT_EQ(Value("Quorvel", "NumUsers"), "41");
}

// A path that exists but cannot be read must not be treated like a missing file, which a save
// would simply create.
TEST_F(UserStore, UnreadableSettingsAreNotReplaced) {
    std::filesystem::create_directory(path);  // something that cannot be read as the file
    Add(u"a", "p", 1);
    EXPECT_FALSE(auth.SaveUsers());
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
