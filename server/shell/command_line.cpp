#include "command_line.h"

#include <cstdint>

#include "admin_cli.h"

namespace {

bool IsCBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr std::string_view kPortPrefix = "/port:";
constexpr std::string_view kSettingsPrefix = "/settings:";
constexpr std::string_view kServiceUserPrefix = "/svcuser:";


}  // namespace

std::uint16_t PortFromArgument(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsCBlank(s[i])) ++i;
    bool bNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) bNegative = s[i++] == '-';
    // Accumulate the magnitude in 64 bits and stop growing once it is past the 32-bit range, so
    // any length of digits saturates like strtol with a 32-bit long.
    std::int64_t iMagnitude = 0;
    constexpr std::int64_t kCap = std::int64_t{INT32_MAX} + 1;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        iMagnitude = iMagnitude * 10 + (s[i] - '0');
        if (iMagnitude > kCap) iMagnitude = kCap;
    }
    std::int64_t iValue = bNegative ? -iMagnitude : iMagnitude;
    if (iValue > INT32_MAX) iValue = INT32_MAX;
    if (iValue < INT32_MIN) iValue = INT32_MIN;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(iValue)) & 0xFFFFu);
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
            cl.m_strSettingsPath = std::string(arg.substr(kSettingsPrefix.size()));
        } else if (StartsWithAsciiNoCase(arg, kServiceUserPrefix)) {
            cl.m_strServiceUser = std::string(arg.substr(kServiceUserPrefix.size()));
        } else if (EqualsAsciiNoCase(arg, "/?") || EqualsAsciiNoCase(arg, "/help") ||
                   EqualsAsciiNoCase(arg, "--help") || EqualsAsciiNoCase(arg, "-h")) {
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
