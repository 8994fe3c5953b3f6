/*
 * Reads the two run settings from the settings file and builds the version texts. ReadRunSettings
 * starts from the struct's defaults and overrides them with what the file gives; when the load
 * fails, UnreadableReason looks at the path again to find a cause to report.
 */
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

// Why a settings file that is there cannot be read, in the system's words where it has some.
std::string UnreadableReason(const std::string& strPath) {
    struct stat st {};
    if (::stat(strPath.c_str(), &st) != 0) return qvlog::ErrorText(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_size > 64 * 1024 * 1024) return "it is larger than 64 MiB";
    // O_NONBLOCK keeps this from hanging should the path have become a FIFO since the stat.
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
    // Values come without the blanks around them.
    if (std::optional<std::string> v = file.GetValue(kQuorvelSection, "LogLevel"))
        if (!v->empty() && !qvlog::ParseLevel(*v, rs.m_level)) rs.m_strBadLevel = std::move(*v);
    if (std::optional<std::string> v = file.GetValue(kQuorvelSection, "ListenAddress"))
        if (!v->empty()) rs.m_strListenAddress = std::move(*v);
    return rs;
}

std::string VersionNumbers() { return std::string(QV_VERSION) + " (SQLite " + sqlite3_libversion() + ")"; }

std::string VersionText() { return "Quorvel " + VersionNumbers(); }
