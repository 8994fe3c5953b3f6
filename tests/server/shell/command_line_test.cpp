/*
 * Feeds lists of arguments to ParseCommandLine and compares the fields of the CommandLine it
 * returns with expected ones. Each case parses its own list from the start, so nothing carries
 * over from one case to the next. The tables cover the start and service options, then version and
 * unknown arguments, then the settings path and service user. The port reader and the case-blind
 * comparison are also called directly, for their edge cases.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The views point at string literals, so they stay valid for the whole test.
struct ParseCase {
    const char* name;
    std::vector<std::string_view> args;
    CommandLine expected;
};

// The five flags are all bool, so a swapped pair would compile unnoticed: the order is install,
// remove, show, listen, port given. Fields without a parameter here, such as the version flag,
// keep their defaults.
CommandLine Make(bool bInstall, bool bRemove, bool bShow, bool bListen, bool bPortFlag, std::uint16_t wPort, int iHelp) {
    CommandLine cl;
    cl.m_bInstall = bInstall;
    cl.m_bRemove = bRemove;
    cl.m_bShowAtStart = bShow;
    cl.m_bListenAtStart = bListen;
    cl.m_bPortFromCommandLine = bPortFlag;
    cl.m_wPort = wPort;
    cl.m_iHelpBoxes = iHelp;
    return cl;
}

// Without arguments the window shows and nothing listens. "/port:" counts as given even with no
// digits, while "/port" without the colon is an unknown argument and leaves the flag unset. A
// number keeps its low 16 bits, so 65536 gives 0 and -1 gives 65535. Help requests are counted,
// one box for each.
TEST(CommandLineTest, ArgumentTable) {
    const ParseCase cases[] = {
        {"nothing", {}, Make(false, false, true, false, false, 0, 0)},
        {"upper-case port", {"/PORT:80"}, Make(false, false, true, false, true, 80, 0)},
        {"port without digits", {"/port:"}, Make(false, false, true, false, true, 0, 0)},
        {"port low 16 bits", {"/port:65536"}, Make(false, false, true, false, true, 0, 0)},
        {"port blanks and trailing text", {"/port: 12x"}, Make(false, false, true, false, true, 12, 0)},
        {"port negative", {"/port:-1"}, Make(false, false, true, false, true, 65535, 0)},
        {"port last wins", {"/port:81", "/port:82"}, Make(false, false, true, false, true, 82, 0)},
        {"port prefix only", {"/Port:1278abc"}, Make(false, false, true, false, true, 1278, 0)},
        {"start and minimize any case", {"/START", "/Minimize"}, Make(false, false, false, true, false, 0, 0)},
        {"install and remove", {"/instsvc", "/remsvc"}, Make(true, true, true, false, false, 0, 0)},
        {"install with start", {"/InstSvc", "/start"}, Make(true, false, true, true, false, 0, 0)},
        {"help twice", {"/?", "/HELP"}, Make(false, false, true, false, false, 0, 2)},
        {"help the other ways", {"--help", "-h", "--HELP", "-H"}, Make(false, false, true, false, false, 0, 4)},
        {"unknown ignored",
         {"start", "/starts", "-start", "/port", "/?x", "/minimise", ""},
         Make(false, false, true, false, false, 0, 0)},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLine got = ParseCommandLine(c.args);
        EXPECT_EQ(got.m_bInstall, c.expected.m_bInstall);
        EXPECT_EQ(got.m_bRemove, c.expected.m_bRemove);
        EXPECT_EQ(got.m_bShowAtStart, c.expected.m_bShowAtStart);
        EXPECT_EQ(got.m_bListenAtStart, c.expected.m_bListenAtStart);
        EXPECT_EQ(got.m_bPortFromCommandLine, c.expected.m_bPortFromCommandLine);
        // The port value has a meaning only together with its flag, so it is not compared when no
        // port was given.
        if (c.expected.m_bPortFromCommandLine) {
            EXPECT_EQ(got.m_wPort, c.expected.m_wPort);
        }
        EXPECT_EQ(got.m_iHelpBoxes, c.expected.m_iHelpBoxes);
        // Help, install and remove end the program after the arguments, even beside "/start"; a
        // port, "/start" or "/minimize" alone does not.
        EXPECT_EQ(got.EndsAfterArguments(), c.expected.m_iHelpBoxes > 0 || c.expected.m_bInstall || c.expected.m_bRemove);
        EXPECT_FALSE(got.m_bVersion);
    }
}

// Beside the table: the version request, and unknown arguments collected (in order, as given)
// while the known ones around them keep their effect.
TEST(CommandLineTest, VersionAndUnknownArguments) {
    struct Case {
        const char* name;
        std::vector<std::string_view> args;
        bool bVersion;
        std::vector<std::string> unknown;
        bool bListen;
    } cases[] = {
        {"--version", {"--version"}, true, {}, false},
        {"/VERSION with start", {"/start", "/VERSION"}, true, {}, true},
        {"typos",
         {"/strat", "/start", "--verison", "", "/port", "-"},
         false,
         {"/strat", "--verison", "", "/port", "-"},
         true},
        {"known only", {"/start", "/minimize", "/port:1", "/?", "-h"}, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine got = ParseCommandLine(c.args);
        EXPECT_EQ(got.m_bVersion, c.bVersion);
        // An empty argument and a lone "-" are collected too, so the list shows exactly what was
        // not understood.
        EXPECT_EQ(got.m_lstUnknown, c.unknown);
        EXPECT_EQ(got.m_bListenAtStart, c.bListen);
        // Checked in one direction only: the "known only" row has no version request, yet its help
        // requests end the program as well.
        if (c.bVersion) {
            EXPECT_TRUE(got.EndsAfterArguments());
        }
    }
}

TEST(CommandLineTest, SettingsPathAndServiceUser) {
    // The optionals tell an option that was not given from one given empty: "/settings:" yields
    // "", while "/settings" without the colon yields nothing.
    struct Case {
        std::vector<std::string_view> args;
        std::optional<std::string> settings;
        std::optional<std::string> user;
    } cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"/settings:/var/lib/q/Settings.ini"}, "/var/lib/q/Settings.ini", std::nullopt},
        // The name matches in any case; the path keeps its own.
        {{"/SETTINGS:Rel/My File.INI"}, "Rel/My File.INI", std::nullopt},
        {{"/settings:"}, "", std::nullopt},
        {{"/settings:/a", "/settings:/b"}, "/b", std::nullopt},
        {{"/settings", "/setting:/x", "settings:/x"}, std::nullopt, std::nullopt},
        {{"/svcuser:quorvel", "/instsvc"}, std::nullopt, "quorvel"},
        {{"/SvcUser:"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // The first argument names the case; the row without arguments needs its own label, as
        // indexing an empty vector is undefined.
        SCOPED_TRACE(c.args.empty() ? "nothing" : std::string(c.args[0]));
        const CommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.m_strSettingsPath, c.settings);
        EXPECT_EQ(cl.m_strServiceUser, c.user);
        // Neither ends the program by itself, nor touches the other options.
        EXPECT_TRUE(cl.m_bShowAtStart);
        EXPECT_FALSE(cl.m_bPortFromCommandLine);
    }
}

// Leading blanks are skipped, one sign is taken, and digits are read up to the first other
// character. The value saturates at the 32-bit signed limits and then keeps its low 16 bits: 65537
// is 0x10001 and gives 1, -65535 is 0xFFFF0001 and gives 1 as well. Saturation at 0x7FFFFFFF gives
// 0xFFFF, and at 0x80000000 gives 0.
TEST(CommandLineTest, PortNumberReading) {
    struct Case {
        const char* text;
        std::uint16_t port;
    } cases[] = {
        {"", 0},
        {"80", 80},
        {"+80", 80},
        {"\t\n 80", 80},
        {"- 5", 0},
        {"--5", 0},
        {"8 0", 8},
        {"65535", 65535},
        {"65537", 1},
        {"-65535", 1},
        {"x80", 0},
        {"0080", 80},
        {"4294967297", 0xFFFF},  // saturates at 2147483647
        {"99999999999999999999999", 0xFFFF},
        {"-99999999999999999999", 0},  // saturates at INT32_MIN
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PortFromArgument(c.text), c.port);
    }
}

TEST(CommandLineTest, AsciiFoldingOnly) {
    EXPECT_TRUE(EqualsAsciiNoCase("/MiNiMiZe", "/minimize"));
    // The whole text must match, so one trailing blank is enough to make an argument unknown.
    EXPECT_FALSE(EqualsAsciiNoCase("/start ", "/start"));
    // Bytes outside ASCII are compared as they are: "É" (C3 89) does not fold to "é" (C3 A9).
    EXPECT_FALSE(EqualsAsciiNoCase("/\xC3\x89", "/\xC3\xA9"));
}

}  // namespace
