/*
 * Writes, enables and removes the systemd unit that runs the server. ServiceUnitOptions gathers
 * the paths and the optional user, MakeUnitText turns them into text or refuses what cannot be
 * written exactly, and InstallService creates the file and then has systemctl reload and enable
 * it, deleting the file again if that fails. RemoveService goes the other way, disabling before it
 * deletes. ServiceUnitPlace decides both the folder and whether systemctl is called at all.
 * Neither direction starts or stops the service itself.
 */
#include "service_unit.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "data_root_setting.h"
#include "fd_io.h"
#include "qvlog.h"
#include "settings_file.h"

extern char** environ;

namespace {

std::string UnitPath(const ServiceUnitPlace& place) {
    std::string strPath = place.m_strDir;
    if (strPath.empty() || strPath.back() != '/') strPath += '/';
    strPath += kUnitFileName;
    return strPath;
}

// systemctl talks to a running systemd only; on other hosts the file alone is the installation.
bool SystemctlUsable(const ServiceUnitPlace& place) {
    struct stat st {};
    // /run/systemd/system exists only where systemd is the running init, so an installed but
    // inactive systemd does not count. A redirected place is ruled out first, because systemd
    // would not look for the unit there.
    return !place.m_bRedirected && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> SystemctlPath() {
    // Fixed locations, so the caller's PATH has no say in which program runs.
    for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// False both when there is no systemctl and when it ran and failed; callers cannot tell the two
// apart.
bool Systemctl(const std::vector<std::string>& args) {
    std::optional<std::string> strPath = SystemctlPath();
    return strPath && RunProgram(*strPath, args);
}

void SetReason(std::string* pReason, const std::string& strText) {
    if (pReason) *pReason = strText;
}

std::string SystemError(const std::string& strWhat, int iErrno) { return strWhat + ": " + qvlog::ErrorText(iErrno); }

// Writes the file whole under a temporary name and links it into place, so a reader never sees
// a part of it and an existing unit file is never replaced.
bool CreateFileExclusively(const std::string& strPath, const std::string& strText, std::string* pReason) {
    // The temporary file lies beside the target because link() cannot cross file systems.
    std::string strTemp = strPath + ".XXXXXX";
    int fd = ::mkstemp(strTemp.data());
    if (fd < 0) {
        SetReason(pReason, SystemError("cannot create a file beside " + strPath, errno));
        return false;
    }
    // mkstemp creates the file with mode 0600, so it is widened to be readable by everyone. The
    // fsync comes before the link, so the final name does not appear ahead of contents that have
    // not reached the disk.
    bool bOk = ::fchmod(fd, 0644) == 0 && fdio::WriteAll(fd, strText) && ::fsync(fd) == 0;
    if (!bOk) SetReason(pReason, SystemError("cannot write " + strTemp, errno));
    // close can report a late write error. It counts only when all went well so far, so the first
    // reason is the one kept.
    if (::close(fd) != 0 && bOk) {
        SetReason(pReason, SystemError("cannot write " + strTemp, errno));
        bOk = false;
    }
    // link() fails with EEXIST where rename() would silently replace the file. On success the
    // unlink below removes just the second name; on failure it removes the file.
    if (bOk && ::link(strTemp.c_str(), strPath.c_str()) != 0) {
        SetReason(pReason, errno == EEXIST ? strPath + " already exists" : SystemError("cannot create " + strPath, errno));
        bOk = false;
    }
    ::unlink(strTemp.c_str());
    return bOk;
}

}  // namespace

ServiceUnitPlace UnitPlaceFromEnvironment() {
    const char* strDir = std::getenv("QUORVEL_UNIT_DIR");
    // A folder from the environment marks the place as redirected: the unit file is then written
    // or deleted there and systemctl is left alone. An empty value counts as not set.
    if (strDir && *strDir) return {strDir, true};
    return {std::string(kSystemUnitDir), false};
}

namespace {

// A path as one quoted word of a unit file. Inside double quotes systemd reads C escapes and
// "%" specifiers everywhere, and in ExecStart also "$" for the environment; each is escaped so
// the word names exactly this path. nullopt for a relative path or a control character.
std::optional<std::string> QuoteForUnit(std::string_view strWord, bool bExec) {
    if (strWord.empty() || strWord.front() != '/') return std::nullopt;
    std::string strQuoted = "\"";
    for (char c : strWord) {
        // Without the cast the bytes of a UTF-8 character could be negative where char is signed,
        // and would be refused as control characters. A newline has to be refused, as it would
        // begin a new line of the unit.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        switch (c) {
            case '\\': strQuoted += "\\\\"; break;
            case '"': strQuoted += "\\\""; break;
            case '%': strQuoted += "%%"; break;
            case '$': strQuoted += bExec ? "$$" : "$"; break;
            default: strQuoted += c;
        }
    }
    strQuoted += '"';
    return strQuoted;
}

// A user or group name systemd and the user database both take without question.
bool IsPlainSystemName(std::string_view strName) {
    if (strName.empty() || strName.size() > 31) return false;
    // systemd takes an all-digit User= as a numeric id, so a name may not begin with a digit.
    if (strName.front() == '-' || (strName.front() >= '0' && strName.front() <= '9')) return false;
    for (char c : strName) {
        const bool bOk =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!bOk) return false;
    }
    return true;
}

// Matches whole path components only: /home and /home/x are inside, while /homework is not,
// because a "w" follows the prefix instead of a slash.
bool InHomeFolders(std::string_view strPath) {
    for (std::string_view strHome : {"/home", "/root", "/run/user"}) {
        if (strPath.substr(0, strHome.size()) == strHome &&
            (strPath.size() == strHome.size() || strPath[strHome.size()] == '/'))
            return true;
    }
    return false;
}

}  // namespace

// The order of the two SystemCallFilter lines counts: the first allows a set of calls and the
// second, with "~", takes some away again. ProtectSystem=strict makes nearly the whole file system
// read-only, which is why MakeUnitText adds ReadWritePaths. The empty CapabilityBoundingSet leaves
// no capability for binding ports below 1024, which the kernel reserves by default.
const std::vector<std::string_view>& HardeningLines() {
    static const std::vector<std::string_view> lines = {
        "UMask=0077",
        "NoNewPrivileges=yes",
        "CapabilityBoundingSet=",
        "AmbientCapabilities=",
        "ProtectSystem=strict",
        "PrivateTmp=yes",
        "PrivateDevices=yes",
        "DevicePolicy=closed",
        "PrivateMounts=yes",
        "PrivateUsers=yes",
        "PrivateIPC=yes",
        "RemoveIPC=yes",
        "KeyringMode=private",
        "ProtectKernelTunables=yes",
        "ProtectKernelModules=yes",
        "ProtectKernelLogs=yes",
        "ProtectControlGroups=yes",
        "ProtectClock=yes",
        "ProtectHostname=yes",
        "ProtectProc=invisible",
        "ProcSubset=pid",
        // Clients over IPv4 (and IPv6 should the listener learn it), the service manager's
        // notification socket and local control over AF_UNIX.
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
        "RestrictNamespaces=yes",
        "RestrictRealtime=yes",
        "RestrictSUIDSGID=yes",
        "LockPersonality=yes",
        "MemoryDenyWriteExecute=yes",
        "SystemCallArchitectures=native",
        "SystemCallFilter=@system-service",
        "SystemCallFilter=~@privileged @resources",
        // A refused call fails instead of killing the server: raising the descriptor limit and
        // keeping a settings file's owner are both allowed to fail.
        "SystemCallErrorNumber=EPERM",
    };
    return lines;
}

std::string SettingsFolderOf(std::string_view strSettingsPath) { return DirectoryOf(strSettingsPath); }

namespace {

// The settings file the unit's server uses: the one named, or Settings.ini beside the program.
std::string SettingsFileOf(std::string_view strExePath, const std::optional<std::string>& strNamed) {
    return strNamed ? *strNamed : SettingsFolderOf(strExePath) + "/Settings.ini";
}

}  // namespace

// Every value is checked before any text is built, so the result is either a complete unit or
// nullopt. The order of the lines is part of the format: each belongs to the section header above
// it.
std::optional<std::string> MakeUnitText(const UnitOptions& o) {
    std::optional<std::string> strExe = QuoteForUnit(o.m_strExePath, true);
    if (!strExe) return std::nullopt;
    // The whole folder is made writable, not just the file, because a file replaced by way of a
    // temporary one needs write access to its folder.
    const std::string strState = SettingsFolderOf(SettingsFileOf(o.m_strExePath, o.m_strSettingsPath));
    std::optional<std::string> strStateWord = QuoteForUnit(strState, false);
    if (!strStateWord) return std::nullopt;
    std::string strExecStart = *strExe;
    if (o.m_strSettingsPath) {
        // Checked separately, because the word quoted below begins with the slash of "/settings:"
        // and would pass QuoteForUnit even with a relative path behind it.
        if (o.m_strSettingsPath->empty() || o.m_strSettingsPath->front() != '/') return std::nullopt;
        std::optional<std::string> strArg = QuoteForUnit("/settings:" + *o.m_strSettingsPath, true);
        if (!strArg) return std::nullopt;
        strExecStart += " " + *strArg;
    }
    std::optional<std::string> strDataWord;
    if (o.m_strDataRoot) {
        strDataWord = QuoteForUnit(*o.m_strDataRoot, false);
        if (!strDataWord) return std::nullopt;
    }
    if (!o.m_strServiceUser.empty() && !IsPlainSystemName(o.m_strServiceUser)) return std::nullopt;
    if (!o.m_strServiceGroup.empty() && !IsPlainSystemName(o.m_strServiceGroup)) return std::nullopt;
    // ProtectHome=yes would hide these folders from the service altogether. With a data root of
    // /home/q/data the unit gets "read-only" instead, and the ReadWritePaths line opens just that
    // folder for writing.
    const bool bHome =
        InHomeFolders(o.m_strExePath) || InHomeFolders(strState) || (o.m_strDataRoot && InHomeFolders(*o.m_strDataRoot));

    std::string strText;
    strText += "[Unit]\n";
    strText += "Description=Quorvel\n";
    strText += "After=network.target\n";
    strText += "\n[Service]\n";
    strText += "Type=notify\n";
    strText += "ExecStart=" + strExecStart + "\n";
    // SIGHUP reads the users from Settings.ini again (systemctl reload Quorvel).
    strText += "ExecReload=/bin/kill -HUP $MAINPID\n";
    strText += "Restart=on-failure\n";
    strText += "LimitNOFILE=65536\n";
    // With no user named the unit has neither line, and systemd runs a system service without
    // User= as root. A group without a user is not written.
    if (!o.m_strServiceUser.empty()) {
        strText += "User=" + o.m_strServiceUser + "\n";
        if (!o.m_strServiceGroup.empty()) strText += "Group=" + o.m_strServiceGroup + "\n";
    }
    for (std::string_view strLine : HardeningLines()) {
        strText += strLine;
        strText += '\n';
    }
    strText += std::string("ProtectHome=") + (bHome ? "read-only" : "yes") + "\n";
    strText += "ReadWritePaths=" + *strStateWord + "\n";
    // "-": a data root that is missing at start must not keep the server from starting; it then
    // refuses every open, which its log says.
    if (strDataWord) strText += "ReadWritePaths=-" + *strDataWord + "\n";
    strText += "\n[Install]\n";
    strText += "WantedBy=multi-user.target\n";
    return strText;
}

std::optional<std::string> MakeUnitText(std::string_view strExePath) {
    UnitOptions o;
    o.m_strExePath = std::string(strExePath);
    return MakeUnitText(o);
}

// Looks the user up now, so that an unknown name is refused at installation and not when the
// service first starts. The options come back with the name and its primary group, or not at all.
std::optional<UnitOptions> WithServiceUser(UnitOptions options, const std::string& strUser) {
    if (!IsPlainSystemName(strUser)) return std::nullopt;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pFound = nullptr;
    // A missing user, a failed lookup and an entry too big for the buffer all end as nullopt. The
    // call returns 0 when the user does not exist, hence the separate test of pFound.
    if (::getpwnam_r(strUser.c_str(), &pw, buf.data(), buf.size(), &pFound) != 0 || !pFound) return std::nullopt;
    const gid_t gid = pw.pw_gid;
    group gr{};
    group* pGroup = nullptr;
    std::vector<char> gbuf(16384);
    if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &pGroup) != 0 || !pGroup) return std::nullopt;
    options.m_strServiceUser = strUser;
    // gr_name points into gbuf, so it is copied before the buffer goes away.
    options.m_strServiceGroup = pGroup->gr_name;
    return options;
}

std::optional<UnitOptions> ServiceUnitOptions(const std::string& strExePath,
                                              const std::optional<std::string>& strSettingsPath,
                                              const std::optional<std::string>& strServiceUser) {
    UnitOptions o;
    o.m_strExePath = strExePath;
    o.m_strSettingsPath = strSettingsPath;
    // Read once, at installation: a data root changed in the settings afterwards gets its
    // ReadWritePaths line only when the unit is written anew.
    o.m_strDataRoot = ReadDataRootSetting(SettingsFileOf(strExePath, strSettingsPath));
    if (!strServiceUser) return o;
    std::optional<UnitOptions> withUser = WithServiceUser(o, *strServiceUser);
    if (!withUser)
        QV_LOG(qvlog::Level::Error, "/svcuser: there is no system user \"" << qvlog::Safe(*strServiceUser) << "\"");
    return withUser;
}

// Runs a program without a shell, so the arguments need no quoting, and waits for it to end. True
// only for a normal exit with status 0; a death by signal counts as failure.
bool RunProgram(const std::string& strPath, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string strArg0 = strPath;
    argv.push_back(strArg0.data());
    // argv needs writable strings, hence the copies. The vector must not change once pointers into
    // it have been taken.
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return false;
    // The child would inherit the stop signals QuorvelMain blocked, and Ctrl+C could then not end
    // it. It starts with an empty mask instead.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns its error number and does not report through errno.
    int iErr = ::posix_spawn(&pid, strPath.c_str(), nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (iErr != 0) return false;
    int iStatus = 0;
    // A signal handler can interrupt the wait; giving up then would leave the child unreaped and
    // its result unknown.
    while (::waitpid(pid, &iStatus, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

bool InstallService(std::string_view strExePath, const ServiceUnitPlace& place, std::string* pReason) {
    UnitOptions o;
    o.m_strExePath = std::string(strExePath);
    return InstallService(o, place, pReason);
}

// An existing unit file makes this fail and stays untouched, so changing an installed service
// means removing it first.
bool InstallService(const UnitOptions& options, const ServiceUnitPlace& place, std::string* pReason) {
    std::optional<std::string> strText = MakeUnitText(options);
    if (!strText) {
        SetReason(pReason, "the program's path cannot be written into a unit file");
        return false;
    }
    std::string strUnit = UnitPath(place);
    if (!CreateFileExclusively(strUnit, *strText, pReason)) return false;
    // Without a running systemd the written file is already the complete result.
    if (!SystemctlUsable(place)) return true;
    const std::string strName(kUnitFileName);
    // The reload must come first, so that systemd knows the new file before it is enabled. If
    // either step fails, the file is deleted and systemd reloaded once more, so a later attempt
    // does not meet "already exists".
    if (!Systemctl({"daemon-reload"})) {
        SetReason(pReason, "systemctl daemon-reload failed");
    } else if (!Systemctl({"enable", strName})) {
        SetReason(pReason, "systemctl enable " + strName + " failed");
    } else {
        return true;
    }
    ::unlink(strUnit.c_str());
    Systemctl({"daemon-reload"});
    return false;
}

bool RemoveService(const ServiceUnitPlace& place, std::string* pReason) {
    std::string strUnit = UnitPath(place);
    struct stat st {};
    // lstat does not follow links, so a unit that is a dangling symbolic link is still found and
    // can be removed.
    if (::lstat(strUnit.c_str(), &st) != 0) {
        SetReason(pReason, errno == ENOENT ? "no unit file at " + strUnit : SystemError("cannot see " + strUnit, errno));
        return false;
    }
    const bool bSystemd = SystemctlUsable(place);
    // Done while the file still exists, since systemctl reads its [Install] section to find the
    // links to remove. After a failure the file stays and the removal can be tried again.
    if (bSystemd && !Systemctl({"disable", std::string(kUnitFileName)})) {
        SetReason(pReason, "systemctl disable " + std::string(kUnitFileName) + " failed");
        return false;
    }
    if (::unlink(strUnit.c_str()) != 0) {
        SetReason(pReason, SystemError("cannot delete " + strUnit, errno));
        return false;
    }
    // The file is gone by now, so a failed reload does not turn the removal into a failure.
    if (bSystemd) Systemctl({"daemon-reload"});
    return true;
}
