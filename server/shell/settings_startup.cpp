#include "settings_startup.h"

#include <utf8.h>

#include <cstdio>

#include "qvlog.h"
#include "settings_file.h"
#include "settings_lock.h"

namespace {

// For a box: texts from the file system may be any bytes; they must not make the box fail.
std::u16string Wide(const std::string& s) {
    std::string valid;
    utf8::replace_invalid(s.begin(), s.end(), std::back_inserter(valid));
    return utf8::utf8to16(valid);
}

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
        case CSettingsLock::Result::kLocked:
            break;
        case CSettingsLock::Result::kHeldElsewhere:
            fnFailure(kSettingsCaption, u"Another Quorvel server is already running with " + Wide(strPath) +
                                            u" (" + Wide(strError) + u"). This one does not start.");
            return 1;
        case CSettingsLock::Result::kFailed:
            QV_LOG(qvlog::Level::Warning, "Settings.ini not locked, a second server on it would go unnoticed: "
                                              << qvlog::Safe(strError, 400));
            break;
    }

    CSettingsFile probe;
    if (!probe.Load(strPath)) {
        fnFailure(kSettingsCaption, u"Settings.ini cannot be kept as it is: " + Wide(strPath) + u": " +
                                        Wide(probe.Problem()) +
                                        u". The server does not start, so that it never writes over the file.");
        return 1;
    }
    if (probe.Existed() && (probe.DiskMode() & 044u) != 0)
        QV_LOG(qvlog::Level::Warning, "Settings.ini is readable by other users (mode "
                                          << Octal(probe.DiskMode()) << "): " << qvlog::Safe(strPath, 400)
                                          << "; it holds password digests, and the next save makes it 0600");

    if (lock.Locked())  // without the lock another save might be under way
        for (const std::string& strName : RemoveStaleSaveFiles(strPath))
            QV_LOG(qvlog::Level::Warning, "removed the temporary file of an interrupted save: " << qvlog::Safe(strName, 400));
    return 0;
}
