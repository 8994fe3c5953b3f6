#include "settings_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qvlog.h"
#include "settings_file.h"

CSettingsLock::~CSettingsLock() { Unlock(); }

std::string CSettingsLock::LockPathFor(const std::string& strSettingsPath) { return strSettingsPath + ".lock"; }

CSettingsLock::Result CSettingsLock::TryLock(const std::string& strSettingsPath, std::string& strError) {
    Unlock();
    if (strSettingsPath.empty()) {
        strError = "no settings file to lock";
        return Result::kFailed;
    }
    const std::string path = LockPathFor(strSettingsPath);
    // O_NOFOLLOW: a link planted in its place must not make us create or lock another file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);  // flock needs no write right
    if (fd < 0) {
        strError = "cannot open the lock file " + path + ": " + qvlog::ErrorText(errno);
        return Result::kFailed;
    }
    // Made by root (an administration command, say) in a folder of the service's user: the file
    // goes to that user, or the service could not open it later and would run without the lock.
    struct stat lockSt {
    }, dirSt{};
    const std::string dir = DirectoryOf(path);
    if (::geteuid() == 0 && ::fstat(fd, &lockSt) == 0 && lockSt.st_uid == 0 && ::stat(dir.c_str(), &dirSt) == 0 &&
        dirSt.st_uid != 0)
        (void)!::fchown(fd, dirSt.st_uid, dirSt.st_gid);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            strError = "another process holds the lock file " + path;
            return Result::kHeldElsewhere;
        }
        strError = "cannot lock " + path + ": " + qvlog::ErrorText(err);
        return Result::kFailed;
    }
    m_fd = fd;
    return Result::kLocked;
}

void CSettingsLock::Unlock() {
    if (m_fd >= 0) {
        ::close(m_fd);  // drops the flock with the last descriptor of the open file
        m_fd = -1;
    }
}
