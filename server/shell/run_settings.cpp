#include "run_settings.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings_file.h"

#ifndef QV_VERSION
#define QV_VERSION "unknown"
#endif

namespace {

std::string Trimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Why a settings file that is there cannot be read, in the system's words where it has some.
std::string UnreadableReason(const std::string& strPath) {
    struct stat st {};
    if (::stat(strPath.c_str(), &st) != 0) return qvlog::ErrorText(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_size > 64 * 1024 * 1024) return "it is larger than 64 MiB";
    const int fd = ::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return qvlog::ErrorText(errno);
    ::close(fd);
    return "it cannot be read as a settings file";
}

}  // namespace

RunSettings ReadRunSettings(const std::string& strPath) {
    RunSettings rs;
    CSettingsFile file;
    if (!file.Load(strPath)) {
        rs.m_strUnreadable = UnreadableReason(strPath);
        return rs;
    }
    if (std::optional<std::string> v = file.GetValue(kQuorvelSection, "LogLevel")) {
        const std::string strLevel = Trimmed(*v);
        if (!strLevel.empty() && !qvlog::ParseLevel(strLevel, rs.m_level)) rs.m_strBadLevel = strLevel;
    }
    if (std::optional<std::string> v = file.GetValue(kQuorvelSection, "ListenAddress")) {
        std::string strAddress = Trimmed(*v);
        if (!strAddress.empty()) rs.m_strListenAddress = std::move(strAddress);
    }
    return rs;
}

std::string VersionText() { return std::string("Quorvel ") + QV_VERSION + " (SQLite " + sqlite3_libversion() + ")"; }
