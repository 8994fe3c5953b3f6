// Where the server finds Settings.ini: beside its own executable, whatever the working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Settings.ini in the directory of the executable at strExePath: the path is cut before its last
// slash and "/Settings.ini" appended. On this platform a backslash is an ordinary file-name
// character, so it never counts as a separator. A path with no slash at all gives the bare name.
std::u16string SettingsPathFor(std::u16string_view strExePath);

// The full path of the running executable (the target of /proc/self/exe), so a copied binary
// finds its own settings; nullopt when it cannot be had.
std::optional<std::string> ExecutablePath();

// The settings file named by "/settings:PATH", made absolute against the working directory so
// that it names the same file whatever the process does later (a unit written with it runs in
// "/"). nullopt for an empty path, one ending in "/" (a folder), or when the working directory
// cannot be had. Everything else that lives beside the settings file follows SettingsFolderOf.
std::optional<std::string> SettingsPathFromArgument(std::string_view strArgument);
