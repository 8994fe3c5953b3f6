// What an operator sets for running the server beside the users and the port: the log level and
// the listen address, both keys of [Quorvel] in Settings.ini; and the texts that describe the run.
#pragma once

#include <optional>
#include <string>

#include "qvlog.h"

inline constexpr const char* kDefaultListenAddress = "0.0.0.0";

struct RunSettings {
    qvlog::Level m_level = qvlog::Level::Info;               // "LogLevel": error, warning, info, debug
    std::optional<std::string> m_strBadLevel;                // a LogLevel value that names no level
    std::string m_strListenAddress = kDefaultListenAddress;  // "ListenAddress", blanks trimmed
    // Why the file cannot be read although it is there; nullopt when it was read or is absent.
    std::optional<std::string> m_strUnreadable;
};

// Reads both keys in one pass of the file; their defaults when the file is absent or unreadable.
RunSettings ReadRunSettings(const std::string& strPath);

// "Quorvel 1.0 (SQLite 3.40.1)": the program's version and the SQLite library it runs on.
std::string VersionText();
// The same without the program's name, "1.0 (SQLite 3.40.1)", as the control channel's status has it.
std::string VersionNumbers();
