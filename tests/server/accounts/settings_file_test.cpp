/*
 * Checks how single values of an INI settings file are read and written, from bare number text up
 * to whole files on disk. Table-driven tests pin down the parsing and when a read falls back to
 * its default. The write tests compare the complete file afterwards, so a change to bytes outside
 * the value fails them too. Tests that touch the disk each work in a temporary folder of their
 * own, so they share no state and need no order. The path helpers and the merged section view of
 * CSettingsFile are covered as well.
 */
#include "settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "accounts_test_util.h"
#include "testutil.h"

using namespace accounts_test;

namespace {

// Counts direct entries without descending into subfolders. The write tests use it to show that
// neither a finished nor a refused save leaves an extra file.
std::size_t EntriesIn(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Leading blanks and one plus sign are skipped, then digits are taken up to the first other
// character, so "0x10" gives 0 and "1 2" gives 1. A minus sign gives 0 rather than a wrapped
// value, and anything above 4294967295 stays at that maximum.
TEST(ParseSettingsUInt, ReadsLikeTheProfileReader) {
    struct Row {
        const char* text;
        std::uint32_t expected;
    } rows[] = {
        {"", 0},
        {"0", 0},
        {"1278", 1278},
        {"  42", 42},
        {"\t9", 9},
        {"+7", 7},
        {"-5", 0},
        {" - 3", 0},
        {"12abc", 12},
        {"abc", 0},
        {"1 2", 1},
        {"0x10", 0},
        {"65536", 65536},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999", 4294967295u},
        {"99999999999999999999999999", 4294967295u},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("text \"") + r.text + "\"");
        EXPECT_EQ(ParseSettingsUInt(r.text), r.expected);
    }
}

// Unlike the unsigned reader, this one wraps instead of clamping: 4294967295 has all 32 low bits
// set and becomes -1, while 4294967296 has none of them set and becomes 0. Text without digits, a
// lone minus included, gives 0.
TEST(ParseSettingsInt, SignedDecimalKeptToLow32Bits) {
    struct Row {
        const char* text;
        std::int32_t expected;
    } rows[] = {
        {"7", 7},
        {"-1", -1},
        {"4294967295", -1},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"4294967296", 0},
        {"12abc", 12},
        {"x", 0},
        {"", 0},
        {"-", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("text \"") + r.text + "\"");
        EXPECT_EQ(ParseSettingsInt(r.text), r.expected);
    }
}

// The default stands in for a missing file, section or key and for an empty value, but not for bad
// text: "http" reads as 0, not 1278. A caller therefore can't take 0 to mean that the setting is
// absent.
TEST(ReadSettingsUInt, DefaultUnlessTheKeyHoldsAValue) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    struct Row {
        const char* name;
        const char* file;  // null: no file
        std::uint32_t expected;
    } rows[] = {
        {"no file", nullptr, 1278},
        {"no section", "[Other]\nServerPort=81\n", 1278},
        {"no key", "[Quorvel]\nNumUsers=2\n", 1278},
        {"empty value", "[Quorvel]\nServerPort=\n", 1278},
        {"value", "[Quorvel]\nServerPort=81\n", 81},
        {"spaces around", "[Quorvel]\nServerPort = 82 \n", 82},
        {"other letter case", "[QUORVEL]\nserverport=83\n", 83},
        {"not a number", "[Quorvel]\nServerPort=http\n", 0},
        {"above 16 bits", "[Quorvel]\nServerPort=65536\n", 65536},
        {"crlf", "[Quorvel]\r\nServerPort=84\r\n", 84},
        {"bom", "\xEF\xBB\xBF[Quorvel]\nServerPort=85\n", 85},
        {"last of duplicates", "[Quorvel]\nServerPort=1\nServerPort=86\n", 86},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the previous row's file, so that the row with a null file really runs without
        // one. Removing a path that does not exist is no error here.
        std::filesystem::remove(path);
        if (r.file) WriteFile(path, r.file);
        EXPECT_EQ(ReadSettingsUInt(path, "Quorvel", "ServerPort", 1278), r.expected);
    }
    // What the shell then passes on: the low 16 bits.
    WriteFile(path, "[Quorvel]\nServerPort=65536\n");
    // 65536 is 0x10000, so the cast leaves 0: the reader itself does no range check for ports.
    EXPECT_EQ(static_cast<std::uint16_t>(ReadSettingsUInt(path, "Quorvel", "ServerPort", 1278)), 0);
}

// Where the lock, the temporary files and the control socket of a settings file go.
TEST(SettingsPathParts, FolderAndLastPart) {
    struct Row {
        const char* path;
        const char* folder;
        const char* name;
    } rows[] = {
        {"/var/lib/quorvel/Settings.ini", "/var/lib/quorvel", "Settings.ini"},
        {"/Settings.ini", "/", "Settings.ini"},
        {"Settings.ini", ".", "Settings.ini"},
        {"conf/my q.ini", "conf", "my q.ini"},
        {"/srv/q/", "/srv/q", ""},
        {"a\\b/c", "a\\b", "c"},  // a backslash is no separator here
    };
    // The split is at the last slash. A path without one belongs to ".", the root folder keeps its
    // slash, and a trailing slash leaves an empty name.
    for (const Row& r : rows) {
        EXPECT_EQ(DirectoryOf(r.path), r.folder) << r.path;
        EXPECT_EQ(BaseNameOf(r.path), r.name) << r.path;
    }
}

TEST(WriteSettingsValue, CreatesTheFileWithOwnerOnlyMode) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    // Neither the file nor the section exists yet, so this one call has to make both.
    ASSERT_TRUE(WriteSettingsValue(path, "Quorvel", "ServerPort", "1278"));
    EXPECT_EQ(ReadFile(path), "[Quorvel]\nServerPort=1278\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadSettingsUInt(path, "Quorvel", "ServerPort", 1), 1278u);
    EXPECT_EQ(EntriesIn(dir.path), 1u);  // no temporary file left behind
}

TEST(WriteSettingsValue, RoundTripsAndReplacesInPlace) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    // The values differ in length (2, 5, 1 and 4 digits), so each save must grow or shrink the
    // text without leaving old digits behind. The default 7 is not among them, so a failed read
    // can't pass for a match.
    for (std::uint32_t port : {81u, 65535u, 0u, 1278u}) {
        ASSERT_TRUE(WriteSettingsValue(path, "Quorvel", "ServerPort", std::to_string(port)));
        EXPECT_EQ(ReadSettingsUInt(path, "Quorvel", "ServerPort", 7), port);
    }
    EXPECT_EQ(ReadFile(path), "[Quorvel]\nServerPort=1278\n");
}

TEST(WriteSettingsValue, KeepsHandEditsAroundTheKey) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    WriteFile(path,
              "; Settings of the server\n"
              "\n"
              "[quorvel]\n"
              "; the port the server listens on\n"
              "serverPORT = 80\n"
              "NumUsers=0\n"
              "[Extra]\n"
              "Note=keep me  \n"
              "Utf8=J\xC3\xB6rg \xE2\x82\xAC\n"
              "Raw=\xFF\xFE\n"
              "; trailing remark\n");
    ::chmod(path.c_str(), 0640);
    // Section and key are matched without regard to case, so "Quorvel" and "ServerPort" find the
    // existing lines and keep their spelling. Without that, a second section would be appended.
    ASSERT_TRUE(WriteSettingsValue(path, "Quorvel", "ServerPort", "81"));
    // Only the value's bytes change: the spacing, the trailing blanks, the bytes that are not
    // UTF-8 and the trailing remark stay as they were.
    const std::string expected =
        "; Settings of the server\n"
        "\n"
        "[quorvel]\n"
        "; the port the server listens on\n"
        "serverPORT = 81\n"
        "NumUsers=0\n"
        "[Extra]\n"
        "Note=keep me  \n"
        "Utf8=J\xC3\xB6rg \xE2\x82\xAC\n"
        "Raw=\xFF\xFE\n"
        "; trailing remark\n";
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(ModeOf(path), 0600u);  // whatever it was before
    // Saving again changes nothing: the trailing remark is neither lost nor doubled.
    ASSERT_TRUE(WriteSettingsValue(path, "Quorvel", "ServerPort", "81"));
    EXPECT_EQ(ReadFile(path), expected);
}

TEST(WriteSettingsValue, AddsKeyToItsSectionAndSectionAtTheEnd) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    WriteFile(path, "[Quorvel]\nNumUsers=1\n[Quorvel_User0]\nUserName=a\n");
    // The new key goes behind the last line of its own section, before the next header; at the end
    // of the file it would land in Quorvel_User0. A new section is set off by a blank line.
    ASSERT_TRUE(WriteSettingsValue(path, "Quorvel", "ServerPort", "81"));
    ASSERT_TRUE(WriteSettingsValue(path, "Later", "K", "v"));
    EXPECT_EQ(ReadFile(path),
              "[Quorvel]\nNumUsers=1\nServerPort=81\n[Quorvel_User0]\nUserName=a\n\n"
              "[Later]\nK=v\n");
}

// The mark is kept as found: dropping it would alter the file's start, and adding one would change
// a file that had none.
TEST(WriteSettingsValue, ByteOrderMarkOnlyWhenTheFileHadOne) {
    testutil::TempDir dir;
    const std::string with = dir / "with.ini", without = dir / "without.ini";
    WriteFile(with, "\xEF\xBB\xBF[Quorvel]\nServerPort=1\n");
    WriteFile(without, "[Quorvel]\nServerPort=1\n");
    ASSERT_TRUE(WriteSettingsValue(with, "Quorvel", "ServerPort", "2"));
    ASSERT_TRUE(WriteSettingsValue(without, "Quorvel", "ServerPort", "2"));
    EXPECT_EQ(ReadFile(with), "\xEF\xBB\xBF[Quorvel]\nServerPort=2\n");
    EXPECT_EQ(ReadFile(without), "[Quorvel]\nServerPort=2\n");
}

TEST(WriteSettingsValue, RefusesTextsThatWouldNotReadBack) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    const std::string before = "[Quorvel]\nServerPort=1\n";
    WriteFile(path, before);
    // The first value would otherwise end its line early and start a section of its own. The NUL
    // row passes a length of 3, as the string would stop at the NUL without it, and splits the
    // literal because "\02" would be read as one octal escape.
    struct Row {
        const char* name;
        std::string section, key, value;
    } rows[] = {
        {"line feed in value", "Quorvel", "ServerPort", "1\n[Evil]\nx=1"},
        {"carriage return in value", "Quorvel", "ServerPort", "1\r2"},
        {"nul in value", "Quorvel", "ServerPort",
         std::string("1\0"
                     "2",
                     3)},
        {"equals in key", "Quorvel", "a=b", "1"},
        {"empty key", "Quorvel", "", "1"},
        {"bracket in section", "Quo]rvel", "k", "1"},
        {"line feed in section", "Quorvel\n[x", "k", "1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(WriteSettingsValue(path, r.section, r.key, r.value));
        // A refusal must come before anything is written, so the old content has to be intact
        // after each row.
        EXPECT_EQ(ReadFile(path), before);
    }
}

TEST(WriteSettingsValue, ThroughASymbolicLinkTheLinkStays) {
    testutil::TempDir dir;
    const std::string real = dir / "real.ini", link = dir / "Settings.ini";
    WriteFile(real, "[Quorvel]\nServerPort=1\n");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // Replacing the file by renaming over the given path would turn the link into a plain file and
    // leave real.ini outdated, so the save has to go to the link's target.
    ASSERT_TRUE(WriteSettingsValue(link, "Quorvel", "ServerPort", "2"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(real), "[Quorvel]\nServerPort=2\n");
}

TEST(WriteSettingsValue, UnreadableTargetsAreLeftAlone) {
    testutil::TempDir dir;
    // A directory where the file should be: cannot be read, so it must not be replaced.
    const std::string asDir = dir / "Settings.ini";
    std::filesystem::create_directory(asDir);
    EXPECT_FALSE(WriteSettingsValue(asDir, "Quorvel", "ServerPort", "1"));
    EXPECT_TRUE(std::filesystem::is_directory(asDir));
    EXPECT_EQ(ReadSettingsUInt(asDir, "Quorvel", "ServerPort", 9), 9u);
    // A FIFO must neither block the reader nor be replaced.
    const std::string fifo = dir / "fifo.ini";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that did so would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadSettingsUInt(fifo, "Quorvel", "ServerPort", 9), 9u);
    EXPECT_FALSE(WriteSettingsValue(fifo, "Quorvel", "ServerPort", "1"));
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    // A missing directory: nothing to write into.
    EXPECT_FALSE(WriteSettingsValue(dir / "no/such/Settings.ini", "Quorvel", "ServerPort", "1"));
    EXPECT_FALSE(WriteSettingsValue("", "Quorvel", "ServerPort", "1"));
    // The two entries are the folder Settings.ini and fifo.ini: the refused saves left no
    // temporary file and did not create the missing folders.
    EXPECT_EQ(EntriesIn(dir.path), 2u);
}

TEST(CSettingsFile, SectionNamesInFileOrderAsSpelled) {
    testutil::TempDir dir;
    const std::string path = dir / "Settings.ini";
    WriteFile(path, "[B]\nk=1\n[quorvel_USER0]\nk=2\n[A]\nk=3\n[b]\nk=4\n");
    CSettingsFile file;
    ASSERT_TRUE(file.Load(path));
    // [b] is not listed again, because it is the same section as [B]; the spelling and position of
    // its first header count.
    EXPECT_EQ(file.SectionNames(), (std::vector<std::string>{"B", "quorvel_USER0", "A"}));
    EXPECT_EQ(file.GetValue("b", "K"), "4");  // same section in another case: merged, last wins
    EXPECT_EQ(file.GetValue("A", "missing"), std::nullopt);
    EXPECT_EQ(file.GetValue("Missing", "k"), std::nullopt);
}

TEST(SettingsPathFromWide, ConvertsOrGivesEmpty) {
    EXPECT_EQ(SettingsPathFromWide(u"/opt/J\u00f6rg/Settings.ini"), "/opt/J\xC3\xB6rg/Settings.ini");
    const char16_t lone[] = {u'/', 0xD800, u'x', 0};
    EXPECT_EQ(SettingsPathFromWide(lone), "");
}

}  // namespace
