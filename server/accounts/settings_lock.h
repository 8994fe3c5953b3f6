// One process at a time per Settings.ini: an advisory lock on a lock file beside it.
//
// The lock file is "<settings path>.lock", derived from the settings file's path as given (so it
// follows wherever the settings file is placed, whatever the executable's folder). It is made
// with mode 0600 when missing and never removed: removing a lock file while another process opens
// it would let two processes hold "the" lock at once. Made by root in a folder of another user,
// it is given to that user, so that a service running as that user can still open it. The lock
// is flock(2) on it, exclusive and without waiting. It belongs to the open file, so it goes with
// the process however that ends (a crash or SIGKILL never leaves it stuck), and closing another
// descriptor of the same file in the process does not drop it (as it would with fcntl locks).
//
// The server takes it at start and keeps it until it exits; a tool that edits the settings file
// while no server runs takes it for the edit, and gives up when a server holds it.
#pragma once

#include <string>

class CSettingsLock {
public:
    enum class Result {
        kLocked,         // this object now holds the lock
        kHeldElsewhere,  // another process (or another CSettingsLock here) holds it
        kFailed,         // the lock file cannot be made or opened (a read-only folder, say)
    };

    CSettingsLock() = default;
    ~CSettingsLock();  // releases the lock
    CSettingsLock(const CSettingsLock&) = delete;
    CSettingsLock& operator=(const CSettingsLock&) = delete;

    // The lock file of a settings file: its path with ".lock" appended.
    static std::string LockPathFor(const std::string& strSettingsPath);

    // Tries to take the lock of the settings file at strSettingsPath (a UTF-8 path), releasing
    // any this object held. Does not wait. On anything but kLocked, strError says what happened,
    // naming the lock file.
    Result TryLock(const std::string& strSettingsPath, std::string& strError);
    bool Locked() const { return m_fd >= 0; }
    void Unlock();

private:
    int m_fd = -1;
};
