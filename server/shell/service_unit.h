// The server as a systemd service: the unit file "Quorvel.service", its installation and removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kServiceName = "Quorvel";
inline constexpr std::string_view kUnitFileName = "Quorvel.service";
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";

// Where the unit file goes. The environment variable QUORVEL_UNIT_DIR redirects it (tests, or a
// packager's staging tree); systemctl is then never run, since the file is not where it looks.
struct ServiceUnitPlace {
    std::string m_strDir;
    bool m_bRedirected = false;
};
ServiceUnitPlace UnitPlaceFromEnvironment();

// The unit's text for an executable. ExecStart names the program alone, in double quotes, with
// every character systemd would read specially escaped, so the path can only name that file.
// nullopt when the path is not absolute or holds a control character (a unit file is line-based
// and systemd would not take such a name back whole).
std::optional<std::string> MakeUnitText(std::string_view strExePath);

// Writes the unit file (never over an existing one: like the service manager, installing twice
// fails) and, when systemd runs this host and the place is not redirected, reloads systemd and
// enables the service so it starts at boot. On any failure nothing is left behind. True when
// the service is installed.
bool InstallService(std::string_view strExePath, const ServiceUnitPlace& place);

// Disables the service (same condition) and deletes the unit file. False when there was no unit
// file or a step failed.
bool RemoveService(const ServiceUnitPlace& place);

// Runs a program by its full path with these arguments (no shell, no search of PATH) and with
// the stop signals unblocked for it; true when it exited with status 0.
bool RunProgram(const std::string& strPath, const std::vector<std::string>& args);
