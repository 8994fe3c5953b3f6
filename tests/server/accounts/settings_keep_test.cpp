// Nothing in Settings.ini is lost: files written by hand or by other tools, loaded into the user
// store, changed and saved, hold afterwards exactly what they held before but for the values the
// store set. Also the lock of the file and the clearing of an interrupted save's temporary files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "accounts_test_util.h"
#include "ini_auth.h"
#include "settings_file.h"
#include "settings_lock.h"
#include "testutil.h"

using namespace accounts_test;

namespace {

// The text in UTF-16 with a byte-order mark (every unit of an ASCII or BMP text).
using testutil::Utf16WithMark;

std::vector<std::string> NamesOf(const CINIAuth& auth) {
    std::vector<std::string> out;
    for (const auto& r : auth.Users()) out.push_back(U8(r.m_strName));
    return out;
}

std::size_t EntriesIn(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

const std::string kUserA = "UserName=a\nPassWord=p\nRights=1\n";
const std::string kUserB = "UserName=b\nPassWord=p\nRights=2\n";

std::string NewSection(int k, const std::string& eol = "\n") {
    std::string s =
        "[Quorvel_User" + std::to_string(k) + "]" + eol + "UserName=new" + eol + "PassWord=p" + eol + "Rights=1" + eol;
    return s;
}

// Start, one user added, orderly stop: what the file then holds, byte for byte.
TEST(SettingsKept, AddingAUserChangesOnlyWhatItMust) {
    const std::string bomCrLf =
        "[Quorvel]\r\nNumUsers=1\r\n[Quorvel_User0]\r\nUserName=J\xC3\xB6rg\r\nPassWord=p\r\n"
        "Rights=7\r\n";
    const std::string bomCrLfAfter =
        "[Quorvel]\r\nNumUsers=2\r\n[Quorvel_User0]\r\nUserName=J\xC3\xB6rg\r\n"
        "PassWord=p\r\nRights=7\r\n\r\n" +
        NewSection(1, "\r\n");
    struct Row {
        const char* name;
        std::string before;
        std::vector<std::string> users;  // as loaded
        std::string after;
    } rows[] = {
        {"a NUL byte in a comment after the first user",
         "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kUserA + std::string("; note \0 here\n", 14) + "[Quorvel_User1]\n" +
             kUserB,
         {"a", "b"},
         "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\n" + kUserA + std::string("; note \0 here\n", 14) + "[Quorvel_User1]\n" +
             kUserB + "\n" + NewSection(2)},
        {"UTF-8 with a byte-order mark and CR LF", "\xEF\xBB\xBF" + bomCrLf, {"J\xC3\xB6rg"}, "\xEF\xBB\xBF" + bomCrLfAfter},
        {"UTF-16LE with a byte-order mark",
         Utf16WithMark(U16(bomCrLf), false),
         {"J\xC3\xB6rg"},
         Utf16WithMark(U16(bomCrLfAfter), false)},
        {"UTF-16BE with a byte-order mark",
         Utf16WithMark(U16(bomCrLf), true),
         {"J\xC3\xB6rg"},
         Utf16WithMark(U16(bomCrLfAfter), true)},
        // The Latin-1 section is skipped but keeps its number 0 and its bytes; b stays at 1.
        {"a Latin-1 name",
         "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\nUserName=J\xF6rg\nPassWord=p\nRights=7\n"
         "[Quorvel_User1]\n" +
             kUserB,
         {"b"},
         "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=J\xF6rg\nPassWord=p\nRights=7\n[Quorvel_User1]\n" + kUserB +
             "\n" + NewSection(2)},
        {"garbage lines",
         "junk line\n[Quorvel]\nNumUsers=1\nno equals here\n==\n[broken\n[Quorvel_User0]\n"
         "UserName=a\n  indented garbage\nPassWord=p\nRights=1\n\x01\x02\n",
         {"a"},
         "junk line\n[Quorvel]\nNumUsers=2\nno equals here\n==\n[broken\n[Quorvel_User0]\n"
         "UserName=a\n  indented garbage\nPassWord=p\nRights=1\n\x01\x02\n\n" +
             NewSection(1)},
        {"keys before any section",
         "Owner = ops team\nNumUsers=9\n\n[Quorvel]\nNumUsers=1\n[Quorvel_User0]\n" + kUserA,
         {"a"},
         "Owner = ops team\nNumUsers=9\n\n[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kUserA + "\n" + NewSection(1)},
        // Of duplicates the last counts and is the one set; the others stay as they were.
        {"duplicate keys",
         "[Quorvel]\nNumUsers=5\nNumUsers = 1 \n[Quorvel_User0]\nUserName=x\n" + kUserA,
         {"a"},
         "[Quorvel]\nNumUsers=5\nNumUsers = 2 \n[Quorvel_User0]\nUserName=x\n" + kUserA + "\n" + NewSection(1)},
        {"no line end at the end",
         "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=a\nPassWord=p\nRights=1",
         {"a"},
         "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kUserA + "\n" + NewSection(1)},
        {"no file at all", "", {}, "[Quorvel]\nNumUsers=1\n\n" + NewSection(0)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testutil::TempDir dir;
        const std::string path = dir / "Settings.ini";
        if (!r.before.empty()) WriteFile(path, r.before);
        CINIAuth auth;
        auth.SetIniPath(U16(path).c_str());
        const UsersLoadReport report = auth.LoadUsers();
        EXPECT_TRUE(report.m_bKeepable) << report.m_strProblem;
        EXPECT_EQ(NamesOf(auth), r.users);
        // Saved as it came: nothing changes when nothing was changed.
        ASSERT_TRUE(auth.SaveUsers());
        if (!r.before.empty()) {
            EXPECT_EQ(ReadFile(path), r.before);
        }
        const UserChangeResult added = auth.AddUserAndSave(u"new", u"p", 1, false);
        ASSERT_TRUE(added.Saved()) << added.m_strError;
        EXPECT_EQ(ReadFile(path), r.after);
        EXPECT_EQ(ModeOf(path), 0600u);
        // The next start reads the same users, the new one last.
        CINIAuth again;
        again.SetIniPath(U16(path).c_str());
        again.LoadUsers();
        auto expected = r.users;
        expected.push_back("new");
        EXPECT_EQ(NamesOf(again), expected);
    }
}

TEST(SettingsKept, SkippedSectionsKeepTheirNumberAndContent) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    const std::string latin1 = "[Quorvel_User1]\nUserName=Ren\xE9\nPassWord=p\nRights=7\n";
    const std::string nul = "[Quorvel_User3]\nUserName=nu" + std::string(1, '\0') + "l\nPassWord=p\nRights=7\n";
    WriteFile(path, "[Quorvel]\nNumUsers=4\n[Quorvel_User0]\n" + kUserA + latin1 +
                        "[Quorvel_User2]\nUserName=c\nPassWord=p\n" + nul);
    CINIAuth auth;
    auth.SetIniPath(U16(path).c_str());
    const UsersLoadReport report = auth.LoadUsers();
    EXPECT_EQ(report.m_nUsers, 2u);
    ASSERT_EQ(report.m_aSkipped.size(), 2u);
    EXPECT_EQ(report.m_aSkipped[0], "line 7: [Quorvel_User1] skipped: UserName is not UTF-8");
    EXPECT_EQ(report.m_aSkipped[1], "line 14: [Quorvel_User3] skipped: the name holds a line break or a NUL");

    // a and c deleted, x and y added: they take 0 and 2, never 1 or 3.
    ASSERT_TRUE(auth.DeleteUserAndSave(u"a").Saved());
    ASSERT_TRUE(auth.DeleteUserAndSave(u"C").Saved());
    ASSERT_TRUE(auth.AddUserAndSave(u"x", u"p", 1, false).Saved());
    ASSERT_TRUE(auth.AddUserAndSave(u"y", u"p", 2, false).Saved());
    EXPECT_EQ(ReadFile(path), "[Quorvel]\nNumUsers=4\n[Quorvel_User0]\nUserName=x\nPassWord=p\nRights=1\n" + latin1 +
                                  "[Quorvel_User2]\nUserName=y\nPassWord=p\nRights=2\n" + nul);
    // Deleting them all leaves the skipped sections read (and skipped) again, and nothing that
    // could come back as a user: sections 0 and 2 lose their name and digest (y, the last one
    // left, had moved to 0).
    ASSERT_TRUE(auth.DeleteUserAndSave(u"x").Saved());
    ASSERT_TRUE(auth.DeleteUserAndSave(u"y").Saved());
    EXPECT_EQ(ReadFile(path), "[Quorvel]\nNumUsers=4\n[Quorvel_User0]\nUserName=\nPassWord=\nRights=2\n" + latin1 +
                                  "[Quorvel_User2]\nUserName=\nPassWord=\nRights=2\n" + nul);
    CINIAuth again;
    again.SetIniPath(U16(path).c_str());
    const UsersLoadReport second = again.LoadUsers();
    EXPECT_EQ(second.m_nUsers, 0u);
    EXPECT_EQ(second.m_aSkipped.size(), 4u);
    ASSERT_TRUE(again.AddUserAndSave(u"z", u"p", 4, false).Saved());
    EXPECT_EQ(ReadFile(path), "[Quorvel]\nNumUsers=4\n[Quorvel_User0]\nUserName=z\nPassWord=p\nRights=4\n" + latin1 +
                                  "[Quorvel_User2]\nUserName=\nPassWord=\nRights=2\n" + nul);
}

// A normal save, with nothing skipped and nothing changed by hand, numbers as it always did.
TEST(SettingsKept, NormalSaveNumbersFromZeroInListOrder) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    WriteFile(path, "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\n" + kUserA + "[Quorvel_User2]\n" + kUserB);
    CINIAuth auth;
    auth.SetIniPath(U16(path).c_str());
    auth.LoadUsers();
    ASSERT_TRUE(auth.SaveUsers());
    EXPECT_EQ(ReadFile(path), "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kUserA + "[Quorvel_User2]\n" + kUserB +
                                  "\n[Quorvel_User1]\n" + kUserB);
}

TEST(SettingsKept, UsersAddedOrChangedByHandWhileRunningAreTakenIn) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    WriteFile(path, "[Quorvel]\nNumUsers=2\n[Quorvel_User0]\n" + kUserA + "[Quorvel_User1]\n" + kUserB);
    CINIAuth auth;
    auth.SetIniPath(U16(path).c_str());
    auth.LoadUsers();

    // By hand: a new user c, b's rights changed, a's digest changed (a also changes here), and
    // a deletion of nobody. Here: a gets new rights.
    WriteFile(path,
              "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=a\nPassWord=hand\nRights=1\n"
              "[Quorvel_User1]\nUserName=b\nPassWord=p\nRights=6\n"
              "[Quorvel_User2]\nUserName=c\nPassWord=q\nRights=3\n");
    auth.AddUser(u"a", u"p", 7, false);
    ASSERT_TRUE(auth.SaveUsers());
    struct U {
        std::string name, digest;
        std::int32_t rights;
    };
    const std::vector<U> expected = {{"b", "p", 6}, {"a", "p", 7}, {"c", "q", 3}};
    const auto users = auth.Users();
    ASSERT_EQ(users.size(), expected.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
        EXPECT_EQ(U8(users[i].m_strName), expected[i].name);
        EXPECT_EQ(U8(users[i].m_strDigest), expected[i].digest);
        EXPECT_EQ(users[i].m_iRights, expected[i].rights);
    }
    EXPECT_EQ(auth.Authenticate("c", "q"), 3);  // usable at once
    EXPECT_EQ(ReadFile(path),
              "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=b\nPassWord=p\nRights=6\n"
              "[Quorvel_User1]\nUserName=a\nPassWord=p\nRights=7\n"
              "[Quorvel_User2]\nUserName=c\nPassWord=q\nRights=3\n");

    // A user taken out by hand is not taken out of the list: deleting goes through the store.
    WriteFile(path, "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=b\nPassWord=p\nRights=6\n");
    ASSERT_TRUE(auth.SaveUsers());
    EXPECT_EQ(auth.Users().size(), 3u);
    EXPECT_EQ(ReadFile(path),
              "[Quorvel]\nNumUsers=3\n[Quorvel_User0]\nUserName=b\nPassWord=p\nRights=6\n\n"
              "[Quorvel_User1]\nUserName=a\nPassWord=p\nRights=7\n\n"
              "[Quorvel_User2]\nUserName=c\nPassWord=q\nRights=3\n");
}

TEST(SettingsKept, FilesThatCannotBeKeptAreRefusedAndLeftAlone) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string problem;
    } rows[] = {
        {"UTF-16LE without a mark", Utf16WithMark(u"[Quorvel]\nNumUsers=0\n", false).substr(2),
         "line 1: looks like UTF-16LE text without a byte-order mark, which is not read"},
        {"UTF-16BE without a mark", Utf16WithMark(u"[Quorvel]\nNumUsers=0\n", true).substr(2),
         "line 1: looks like UTF-16BE text without a byte-order mark, which is not read"},
        {"UTF-32LE", std::string("\xFF\xFE\0\0[\0\0\0", 8), "line 1: UTF-32 text, which is not read"},
        {"UTF-32BE", std::string("\0\0\xFE\xFF\0\0\0[", 8), "line 1: UTF-32 text, which is not read"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testutil::TempDir dir;
        const std::string path = dir / "Settings.ini";
        WriteFile(path, r.bytes);
        CINIAuth auth;
        auth.SetIniPath(U16(path).c_str());
        const UsersLoadReport report = auth.LoadUsers();
        EXPECT_FALSE(report.m_bKeepable);
        EXPECT_EQ(report.m_strProblem, path + ": " + r.problem);
        const UserChangeResult added = auth.AddUserAndSave(u"a", u"p", 1, false);
        EXPECT_EQ(added.m_outcome, UserChangeResult::Outcome::kNotSaved);
        EXPECT_EQ(added.m_strError, r.problem);
        EXPECT_EQ(ReadFile(path), r.bytes);
        EXPECT_EQ(EntriesIn(dir.path), 1u);
    }
}

// UTF-16 that is not well formed still comes back unit for unit: an unpaired surrogate, a NUL
// unit, an odd last byte.
TEST(SettingsKept, MalformedUtf16ComesBackUnitForUnit) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    std::u16string text = u"[Quorvel]\r\nServerPort=1\r\n; lone ";
    text.push_back(static_cast<char16_t>(0xD800));
    text += u" and ";
    text.push_back(static_cast<char16_t>(0xDC00));
    text.push_back(u'\0');
    text += u" pair \U0001F600\r\n";
    const std::string bytes = Utf16WithMark(text, false) + "\x41";
    WriteFile(path, bytes);
    CSettingsFile file;
    ASSERT_TRUE(file.Load(path));
    EXPECT_EQ(file.GetValue("Quorvel", "ServerPort"), "1");
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(ReadFile(path), bytes);
    ASSERT_TRUE(file.SetValue("Quorvel", "ServerPort", "1278"));
    ASSERT_TRUE(file.Save());
    std::u16string changed = text;
    changed.replace(changed.find(u"=1"), 2, u"=1278");
    EXPECT_EQ(ReadFile(path), Utf16WithMark(changed, false) + "\x41");
    EXPECT_FALSE(file.SetValue("Quorvel", "Bad", "\xFF"));  // cannot be UTF-16
}

TEST(SettingsKept, ChangeAndSaveOutcomes) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    CINIAuth auth;
    auth.SetIniPath(U16(path).c_str());
    auth.LoadUsers();
    const UserChangeResult longName = auth.AddUserAndSave(std::u16string(32, u'n').c_str(), u"pw", 7, true);
    EXPECT_EQ(longName.m_outcome, UserChangeResult::Outcome::kRefused);
    EXPECT_EQ(longName.m_strError, "the name is longer than 31 characters");
    EXPECT_EQ(auth.AddUserAndSave(u" x", u"pw", 7, true).m_strError, "the name begins or ends with a blank");
    EXPECT_EQ(auth.AddUserAndSave(u"x", u"", 7, true).m_strError, "the password is empty");
    EXPECT_EQ(auth.DeleteUserAndSave(u"nobody").m_outcome, UserChangeResult::Outcome::kRefused);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing refused reached the disk

    const UserChangeResult ok = auth.AddUserAndSave(u"ann", u"abc", 7, true);
    EXPECT_TRUE(ok.Saved());
    EXPECT_EQ(ok.m_strError, "");
    EXPECT_NE(ReadFile(path).find("PassWord=" + kDigestAbc), std::string::npos);

    // A save that fails keeps the change in memory; the next save writes it.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    const UserChangeResult failed = auth.AddUserAndSave(u"bob", u"abc", 1, true);
    EXPECT_EQ(failed.m_outcome, UserChangeResult::Outcome::kNotSaved);
    EXPECT_EQ(failed.m_strError, "is not a regular file");
    EXPECT_EQ(NamesOf(auth), (std::vector<std::string>{"ann", "bob"}));
    std::filesystem::remove(path);
    ASSERT_TRUE(auth.SaveUsers());
    CINIAuth again;
    again.SetIniPath(U16(path).c_str());
    again.LoadUsers();
    EXPECT_EQ(NamesOf(again), (std::vector<std::string>{"ann", "bob"}));
}

TEST(SettingsLock, OneHolderPerFileAndItGoesWithTheProcess) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    EXPECT_EQ(CSettingsLock::LockPathFor(path), path + ".lock");
    std::string err;
    CSettingsLock first, second;
    ASSERT_EQ(first.TryLock(path, err), CSettingsLock::Result::kLocked) << err;
    EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
    EXPECT_EQ(second.TryLock(path, err), CSettingsLock::Result::kHeldElsewhere);
    EXPECT_EQ(err, "another process holds the lock file " + path + ".lock");
    // Another file in the same folder has a lock of its own.
    CSettingsLock other;
    EXPECT_EQ(other.TryLock(dir / "Other.ini", err), CSettingsLock::Result::kLocked);
    first.Unlock();
    EXPECT_EQ(second.TryLock(path, err), CSettingsLock::Result::kLocked);
    second.Unlock();

    // A process that holds it and is killed leaves it free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CSettingsLock held;
        std::string e;
        const char c = held.TryLock(path, e) == CSettingsLock::Result::kLocked ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(first.TryLock(path, err), CSettingsLock::Result::kHeldElsewhere);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(first.TryLock(path, err), CSettingsLock::Result::kLocked) << err;
    ::close(ready[0]);
    ::close(ready[1]);
    // A folder that does not exist: no lock file can be made.
    EXPECT_EQ(other.TryLock(dir / "no/such/Settings.ini", err), CSettingsLock::Result::kFailed);
}

// Made by root in a service user's folder, the lock file is that user's, who can then take it.
TEST(SettingsLock, MadeByRootForAnotherUsersFolderBelongsToThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    testutil::TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // the other user must reach the folder inside
    const std::string folder = dir / "svc";
    std::filesystem::create_directory(folder);
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const std::string path = folder + "/Settings.ini";
    std::string err;
    {
        CSettingsLock lock;
        ASSERT_EQ(lock.TryLock(path, err), CSettingsLock::Result::kLocked) << err;
    }
    struct stat st {};
    ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
        CSettingsLock lock;
        std::string e;
        ::_exit(lock.TryLock(path, e) == CSettingsLock::Result::kLocked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StaleSaveFiles, OnlyTheTemporaryFilesOfASaveAreRemoved) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    WriteFile(path, "[Quorvel]\nNumUsers=0\n");
    struct Row {
        const char* name;
        unsigned mode;
        bool bRemoved;
    } rows[] = {
        {"Settings.ini.aB3xYz", 0600, true},  {"Settings.ini.QWERTY", 0600, true},
        {"Settings.ini.backup", 0600, false},  // the operator's copy: no capital letter
        {"Settings.ini.Before", 0644, false},  // readable by others: not ours
        {"Settings.ini.aB3xY", 0600, false},  {"Settings.ini.aB3xYzz", 0600, false},
        {"Settings.ini.aB-xYz", 0600, false}, {"Other.ini.aB3xYz", 0600, false},
        {"Settings.ini.lock", 0600, false},
    };
    for (const Row& r : rows) {
        WriteFile(dir / r.name, "x");
        ::chmod((dir / r.name).c_str(), r.mode);
    }
    ASSERT_EQ(::symlink(path.c_str(), (dir / "Settings.ini.LnK123").c_str()), 0);
    const auto removed = RemoveStaleSaveFiles(path);
    EXPECT_EQ(removed.size(), 2u);
    for (const Row& r : rows) EXPECT_EQ(std::filesystem::exists(dir / r.name), !r.bRemoved) << r.name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "Settings.ini.LnK123"));
    EXPECT_EQ(ReadFile(path), "[Quorvel]\nNumUsers=0\n");

    // A save leaves nothing behind, and a second clearing finds nothing more.
    const std::size_t before = EntriesIn(dir.path);
    CSettingsFile file;
    ASSERT_TRUE(file.Load(path));
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(EntriesIn(dir.path), before);
    EXPECT_TRUE(RemoveStaleSaveFiles(path).empty());
}

}  // namespace
