// The texts of the entry's message boxes, exactly as the operator sees them.
#pragma once

#include <string_view>

// Fixed captions and texts for the operator's message boxes: the argument help, and a success and
// a failure text each for installing and removing the service. They are inline constants over
// UTF-16 literals, so including them in several sources needs no separate definition.
inline constexpr std::u16string_view kHelpCaption = u"Quorvel Command Line Arguments";
// The adjacent literals join into one string; the last line has no newline.
inline constexpr std::u16string_view kHelpText =
    u"Arguments:\n"
    u"/instsvc - Install as a service\n"
    u"/remsvc - Uninstall service\n"
    u"/minimize - minimize to tray on startup\n"
    u"/start - Start listening on startup\n"
    u"/port:[port_num] - Set server listen port to [port_num]\n"
    u"/? or /help - this message";

inline constexpr std::u16string_view kServiceCaption = u"Quorvel Service";
inline constexpr std::u16string_view kInstallOk = u"Service installed successfully";
inline constexpr std::u16string_view kInstallFailed = u"An error occurred while installing as a service!";
inline constexpr std::u16string_view kRemoveOk = u"Service uninstalled successfully";
inline constexpr std::u16string_view kRemoveFailed = u"An error occurred while uninstalling the service!";
