// The server's command line: which arguments it knows and what each one asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ascii_case.h"

// What the arguments asked for, in the order-independent form the entry acts on.
struct CommandLine {
    bool m_bInstall = false;              // "/instsvc" seen (install wins over remove)
    bool m_bRemove = false;               // "/remsvc" seen
    bool m_bShowAtStart = true;           // cleared by "/minimize"
    bool m_bListenAtStart = false;        // set by "/start"
    bool m_bPortFromCommandLine = false;  // set by "/port:"
    std::uint16_t m_wPort = 0;            // the last "/port:" value (meaningful with the flag only)
    int m_iHelpBoxes = 0;                 // one help box per "/?", "/help", "--help" or "-h", in order
    bool m_bAdmin = false;                // an administration argument seen ("/users", ...: admin_cli.h)
    // "/settings:PATH": the settings file to use instead of Settings.ini beside the executable
    // (the text after the colon as it was typed; the last one wins; may be empty, which the
    // entry refuses).
    std::optional<std::string> m_strSettingsPath;
    // "/svcuser:NAME": the system user the unit that "/instsvc" writes runs the server as
    // (none: the service manager's default, root).
    std::optional<std::string> m_strServiceUser;
    bool m_bVersion = false;                // "--version" or "/version" seen
    std::vector<std::string> m_lstUnknown;  // arguments in none of the above, in order
    // True when the program ends after the arguments without running the server.
    bool EndsAfterArguments() const { return m_iHelpBoxes > 0 || m_bInstall || m_bRemove || m_bAdmin || m_bVersion; }
};

// Applies the argument table to argv[1..] in order. Arguments are compared whole with ASCII
// letters folded, except "/port:", which only has to begin the argument. Unknown arguments change
// nothing but are collected, so the caller can name them. Pure: shows nothing and touches nothing.
CommandLine ParseCommandLine(const std::vector<std::string_view>& args);

// The number after "/port:" as the C library's integer readers take it: leading blanks, one
// optional sign, decimal digits up to the first other character, no digits giving 0. The value
// saturates at the 32-bit range (as those readers do with a 32-bit long); the port is its low
// 16 bits.
std::uint16_t PortFromArgument(std::string_view strAfterColon);
