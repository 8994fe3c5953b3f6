/*
 * Checks where the settings file is looked for: beside the executable, or at the path given on the
 * command line. The first is pure text work on the executable's path; the other two tests depend
 * on the running process and its working directory.
 */
#include "settings_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

TEST(SettingsPathTest, BesideTheExecutable) {
    struct Case {
        std::u16string_view exe;
        std::u16string_view settings;
    } cases[] = {
        {u"/opt/quorvel/bin/quorvel", u"/opt/quorvel/bin/Settings.ini"},
        {u"/quorvel", u"/Settings.ini"},
        {u"/srv/my dir/quorvel", u"/srv/my dir/Settings.ini"},
        // A backslash is part of a POSIX file name, not a separator.
        {u"/srv/a\\b/quorvel", u"/srv/a\\b/Settings.ini"},
        {u"/srv/a/b\\quorvel", u"/srv/a/Settings.ini"},
        {u"/srv/\u00e9t\u00e9/quorvel", u"/srv/\u00e9t\u00e9/Settings.ini"},
        {u"quorvel", u"Settings.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exe.begin(), c.exe.end()));
        EXPECT_EQ(SettingsPathFor(c.exe), c.settings);
    }
}

TEST(SettingsPathTest, ExecutablePathIsThisProgram) {
    std::optional<std::string> strExe = ExecutablePath();
    ASSERT_TRUE(strExe);
    EXPECT_EQ(strExe->front(), '/');
    // Compares the files themselves, not the spelling of their paths.
    EXPECT_TRUE(std::filesystem::equivalent(*strExe, "/proc/self/exe"));
}

TEST(SettingsPathTest, NamedOnTheCommandLine) {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    const std::string cwd(buf);
    // In the root folder getcwd already gives "/", and another slash would make "//conf/My.ini".
    const std::string sep = cwd == "/" ? "" : "/";
    EXPECT_EQ(SettingsPathFromArgument("/var/lib/quorvel/Settings.ini"), "/var/lib/quorvel/Settings.ini");
    EXPECT_EQ(SettingsPathFromArgument("conf/My.ini"), cwd + sep + "conf/My.ini");
    EXPECT_EQ(SettingsPathFromArgument("Settings.ini"), cwd + sep + "Settings.ini");
    EXPECT_EQ(SettingsPathFromArgument(""), std::nullopt);
    // A path ending in a slash names a folder and no file, so it is refused like the empty one.
    EXPECT_EQ(SettingsPathFromArgument("/var/lib/quorvel/"), std::nullopt);
}

}  // namespace
