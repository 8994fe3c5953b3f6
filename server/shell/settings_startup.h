// What the server does with its settings file before it reads anything from it: take the
// file's lock (one server per file), refuse a file it could not keep as it is, warn about a file
// that others may read, and clear away the temporary files of an interrupted save.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class CSettingsLock;

// The caption of the boxes below.
inline constexpr std::u16string_view kSettingsCaption = u"Quorvel Settings";

// strPath: the settings file (UTF-8). lock: taken here and to be held for as long as the server
// runs. fnFailure shows a failure box (a window on a desktop, stderr otherwise). Returns 0 when
// the server may go on, or the process's exit status (1) after showing and logging why it may
// not: another process holds the lock, or the file reads but not as text that can be written
// back as it was (UTF-16 without a byte-order mark, UTF-32; the message names the line). A file
// that cannot be read at all is left to the start-up, which runs without users and never writes
// it. A lock file that cannot be made (a read-only folder) is logged as a warning, and the
// server goes on.
int PrepareSettingsFile(const std::string& strPath, CSettingsLock& lock,
                        const std::function<void(std::u16string_view strCaption, std::u16string_view strText)>& fnFailure);
