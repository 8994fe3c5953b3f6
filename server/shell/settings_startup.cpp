/*
 * Decides whether the server may start with its settings file, in an order that matters: the lock
 * comes first, then a trial load, then the check of the file's mode, then the removal of temporary
 * files. The first two can end the start with status 1, each telling the operator through
 * fnFailure and the log; the later steps only warn. The lock belongs to the caller, so it outlives
 * this function.
 */
#include "settings_startup.h"

#include <cstdio>

#include "headless_ui.h"
#include "qvlog.h"
#include "settings_file.h"
#include "settings_lock.h"

namespace {

// The mask drops the file-type bits, so 0100644 prints as "0644"; what is left has at most four
// digits, which fit the buffer with their NUL.
std::string Octal(unsigned mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
    return buf;
}

}  // namespace

int PrepareSettingsFile(const std::string& strPath, CSettingsLock& lock,
                        const std::function<void(std::u16string_view, std::u16string_view)>& fnFailure) {
    std::string strError;
    switch (lock.TryLock(strPath, strError)) {
        case CSettingsLock::Result::kLocked: break;
        case CSettingsLock::Result::kHeldElsewhere:
            fnFailure(kSettingsCaption, u"Another Quorvel server is already running with " + BoxText(strPath) + u" (" +
                                            BoxText(strError) + u"). This one does not start.");
            QV_LOG(qvlog::Level::Error,
                   "settings in use: path=" << qvlog::Quoted(strPath, 1000)
                                            << " lock=" << qvlog::Quoted(CSettingsLock::LockPathFor(strPath), 1000)
                                            << " (another server runs with this file; this one does not start)");
            return 1;
        // Failing to lock does not stop the start, but lock.Locked() is consulted again below
        // before anything is deleted.
        case CSettingsLock::Result::kFailed:
            QV_LOG(qvlog::Level::Warning,
                   "settings not locked: reason=" << qvlog::Quoted(strError, 1000)
                                                  << " (a second server on this file would go unnoticed)");
            break;
    }

    // Loaded only to examine the file; the object is dropped on return and no settings are taken
    // from it. A nonzero ProblemLine is what tells text that cannot be kept from a file that could
    // not be read.
    CSettingsFile probe;
    // A file that cannot be read at all is never written (the shutdown then reports it); one
    // that reads, but not as text this server can write back, stops it here.
    if (!probe.Load(strPath) && probe.ProblemLine() != 0) {
        fnFailure(kSettingsCaption, u"Settings.ini cannot be kept as it is: " + BoxText(strPath) + u": " +
                                        BoxText(probe.Problem()) +
                                        u". The server does not start, so that it never writes over the file.");
        QV_LOG(qvlog::Level::Error,
               "settings refused: path=" << qvlog::Quoted(strPath, 1000) << " line=" << probe.ProblemLine()
                                         << " reason=" << qvlog::Quoted(probe.Problem()) << " (the server does not start)");
        return 1;
    }
    // 044 is the read bit of the group and of others: 0640 & 044 is 040 and warns, 0600 gives 0
    // and stays silent. A missing file has no mode to judge.
    if (probe.Existed() && (probe.DiskMode() & 044u) != 0)
        QV_LOG(qvlog::Level::Warning,
               "settings readable by others: path=" << qvlog::Quoted(strPath, 1000) << " mode=" << Octal(probe.DiskMode())
                                                    << " (it holds password digests; the next save makes it 0600)");

    if (lock.Locked())  // without the lock another save might be under way
        for (const std::string& strName : RemoveStaleSaveFiles(strPath))
            QV_LOG(qvlog::Level::Warning, "settings: stale temporary file removed: path="
                                              << qvlog::Quoted(strName, 1000) << " (left by an interrupted save)");
    return 0;
}
