#include "service_unit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
    return !place.m_bRedirected && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> SystemctlPath() {
    for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

bool Systemctl(const std::vector<std::string>& args) {
    std::optional<std::string> strPath = SystemctlPath();
    return strPath && RunProgram(*strPath, args);
}

bool WriteAll(int fd, const std::string& strText) {
    size_t iDone = 0;
    while (iDone < strText.size()) {
        ssize_t n = ::write(fd, strText.data() + iDone, strText.size() - iDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        iDone += static_cast<size_t>(n);
    }
    return true;
}

// Writes the file whole under a temporary name and links it into place, so a reader never sees
// a part of it and an existing unit file is never replaced.
bool CreateFileExclusively(const std::string& strPath, const std::string& strText) {
    std::string strTemp = strPath + ".XXXXXX";
    int fd = ::mkstemp(strTemp.data());
    if (fd < 0) return false;
    bool bOk = ::fchmod(fd, 0644) == 0 && WriteAll(fd, strText) && ::fsync(fd) == 0;
    bOk = (::close(fd) == 0) && bOk;
    bOk = bOk && ::link(strTemp.c_str(), strPath.c_str()) == 0;
    ::unlink(strTemp.c_str());
    return bOk;
}

}  // namespace

ServiceUnitPlace UnitPlaceFromEnvironment() {
    const char* strDir = std::getenv("QUORVEL_UNIT_DIR");
    if (strDir && *strDir) return {strDir, true};
    return {std::string(kSystemUnitDir), false};
}

std::optional<std::string> MakeUnitText(std::string_view strExePath) {
    if (strExePath.empty() || strExePath.front() != '/') return std::nullopt;
    std::string strQuoted = "\"";
    for (char c : strExePath) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        switch (c) {
        case '\\': strQuoted += "\\\\"; break;  // C escapes inside quotes
        case '"': strQuoted += "\\\""; break;
        case '%': strQuoted += "%%"; break;     // unit specifiers
        case '$': strQuoted += "$$"; break;     // environment expansion
        default: strQuoted += c;
        }
    }
    strQuoted += '"';
    std::string strText;
    strText += "[Unit]\n";
    strText += "Description=Quorvel\n";
    strText += "After=network.target\n";
    strText += "\n[Service]\n";
    strText += "Type=notify\n";
    strText += "ExecStart=" + strQuoted + "\n";
    // SIGHUP reads the users from Settings.ini again (systemctl reload Quorvel).
    strText += "ExecReload=/bin/kill -HUP $MAINPID\n";
    strText += "Restart=on-failure\n";
    strText += "LimitNOFILE=65536\n";
    strText += "\n[Install]\n";
    strText += "WantedBy=multi-user.target\n";
    return strText;
}

bool RunProgram(const std::string& strPath, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string strArg0 = strPath;
    argv.push_back(strArg0.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return false;
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int iErr = ::posix_spawn(&pid, strPath.c_str(), nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (iErr != 0) return false;
    int iStatus = 0;
    while (::waitpid(pid, &iStatus, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

bool InstallService(std::string_view strExePath, const ServiceUnitPlace& place) {
    std::optional<std::string> strText = MakeUnitText(strExePath);
    if (!strText) return false;
    std::string strUnit = UnitPath(place);
    if (!CreateFileExclusively(strUnit, *strText)) return false;
    if (!SystemctlUsable(place)) return true;
    const std::string strName(kUnitFileName);
    if (Systemctl({"daemon-reload"}) && Systemctl({"enable", strName})) return true;
    ::unlink(strUnit.c_str());
    Systemctl({"daemon-reload"});
    return false;
}

bool RemoveService(const ServiceUnitPlace& place) {
    std::string strUnit = UnitPath(place);
    struct stat st {};
    if (::lstat(strUnit.c_str(), &st) != 0) return false;
    const bool bSystemd = SystemctlUsable(place);
    if (bSystemd && !Systemctl({"disable", std::string(kUnitFileName)})) return false;
    if (::unlink(strUnit.c_str()) != 0) return false;
    if (bSystemd) Systemctl({"daemon-reload"});
    return true;
}
