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

// What the unit runs and may touch.
struct UnitOptions {
    std::string m_strExePath;                      // absolute
    std::optional<std::string> m_strSettingsPath;  // absolute; passed as "/settings:" when set
    std::string m_strServiceUser;                  // empty: the service manager's default (root)
    std::string m_strServiceGroup;                 // with a user: its group
    std::optional<std::string> m_strDataRoot;      // the DataRoot folder, writable for the service
};

// The confinement every unit of the server carries, one "Key=value" line each: no privileges,
// no capabilities, a read-only system, only the address families the server uses, the system
// calls of an ordinary service. The packaged unit carries the same lines (a test compares).
const std::vector<std::string_view>& HardeningLines();

// The folder the settings file lives in: the server writes its new Settings.ini (and keeps
// whatever else derives from it) there, so the unit makes it writable.
std::string SettingsFolderOf(std::string_view strSettingsPath);

// The unit's text. ExecStart names the program, in double quotes, with every character systemd
// would read specially escaped, so the path can only name that file; "/settings:PATH" follows
// when a settings path is given. User=/Group= name the service user when there is one.
// ReadWritePaths= opens the settings folder and the data root, the only places it writes besides
// its private /tmp; ProtectHome= is read-only instead of hidden when one of its paths lies in a
// home folder. nullopt when a path is not absolute or holds a control character (a unit file is
// line-based and systemd would not take such a name back whole), or the user or group name is
// not a plain system name.
std::optional<std::string> MakeUnitText(const UnitOptions& options);
// The unit for an executable with its settings beside it, run as root.
std::optional<std::string> MakeUnitText(std::string_view strExePath);

// The options for a service user given by name: its group is the user's primary group. nullopt
// when no such user exists on this host.
std::optional<UnitOptions> WithServiceUser(UnitOptions options, const std::string& strUser);

// The unit "/instsvc" writes for this executable: the settings file named on the command line (or
// the one beside the program), the service user when one is named, and the settings' DataRoot
// folder. nullopt (with the reason on standard error) when the named user does not exist.
std::optional<UnitOptions> ServiceUnitOptions(const std::string& strExePath,
                                              const std::optional<std::string>& strSettingsPath,
                                              const std::optional<std::string>& strServiceUser);

// Writes the unit file (never over an existing one: like the service manager, installing twice
// fails) and, when systemd runs this host and the place is not redirected, reloads systemd and
// enables the service so it starts at boot. On any failure nothing is left behind. True when
// the service is installed. On failure *pReason (when given) says why, for the operator.
bool InstallService(const UnitOptions& options, const ServiceUnitPlace& place, std::string* pReason = nullptr);
bool InstallService(std::string_view strExePath, const ServiceUnitPlace& place, std::string* pReason = nullptr);

// Disables the service (same condition) and deletes the unit file. False when there was no unit
// file or a step failed; *pReason (when given) then says why.
bool RemoveService(const ServiceUnitPlace& place, std::string* pReason = nullptr);

// Runs a program by its full path with these arguments (no shell, no search of PATH) and with
// the stop signals unblocked for it; true when it exited with status 0.
bool RunProgram(const std::string& strPath, const std::vector<std::string>& args);
