/*
 * Turns the argument list into one CommandLine value in a single pass, each argument going to the
 * first test in the chain that accepts it. Flags only move away from their defaults, so repeats
 * and order do not matter for them, while the port and the texts keep the last value given.
 * Nothing is acted on here; the caller decides from the result.
 */
#include "command_line.h"

#include <cstdint>

#include "admin_cli.h"
#include "decimal.h"

namespace {

constexpr std::string_view kPortPrefix = "/port:";
constexpr std::string_view kSettingsPrefix = "/settings:";
constexpr std::string_view kServiceUserPrefix = "/svcuser:";

}  // namespace

std::uint16_t PortFromArgument(std::string_view s) {
    // 70000 is 0x11170, so it gives port 4464, and -1 gives 65535.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(decimal::CLong32(s)) & 0xFFFFu);
}

CommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
    CommandLine cl;
    for (std::string_view arg : args) {
        if (EqualsAsciiNoCase(arg, "/instsvc")) {
            cl.m_bInstall = true;
        } else if (EqualsAsciiNoCase(arg, "/remsvc")) {
            cl.m_bRemove = true;
        } else if (EqualsAsciiNoCase(arg, "/minimize")) {
            cl.m_bShowAtStart = false;
        } else if (EqualsAsciiNoCase(arg, "/start")) {
            cl.m_bListenAtStart = true;
        } else if (StartsWithAsciiNoCase(arg, kPortPrefix)) {
            cl.m_wPort = PortFromArgument(arg.substr(kPortPrefix.size()));
            cl.m_bPortFromCommandLine = true;
        } else if (StartsWithAsciiNoCase(arg, kSettingsPrefix)) {
            // A bare "/settings:" stores an empty text, which stays distinct from nullopt, the
            // argument being absent.
            cl.m_strSettingsPath = std::string(arg.substr(kSettingsPrefix.size()));
        } else if (StartsWithAsciiNoCase(arg, kServiceUserPrefix)) {
            cl.m_strServiceUser = std::string(arg.substr(kServiceUserPrefix.size()));
        } else if (EqualsAsciiNoCase(arg, "/?") || EqualsAsciiNoCase(arg, "/help") || EqualsAsciiNoCase(arg, "--help") ||
                   EqualsAsciiNoCase(arg, "-h")) {
            ++cl.m_iHelpBoxes;
        } else if (IsAdminArgument(arg)) {
            cl.m_bAdmin = true;
        } else if (EqualsAsciiNoCase(arg, "--version") || EqualsAsciiNoCase(arg, "/version")) {
            cl.m_bVersion = true;
        } else {
            cl.m_lstUnknown.emplace_back(arg);
        }
    }
    return cl;
}
