/*
 * Works out where Settings.ini lies: beside a given executable path, or at the path given as an
 * argument. ExecutablePath reads the running program's own path from /proc, so the result does not
 * depend on the working directory.
 */
#include "settings_path.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

std::u16string SettingsPathFor(std::u16string_view strExePath) {
    // "/opt/q/server" gives "/opt/q/Settings.ini"; for "/server" the cut is at 0, which leaves an
    // empty folder part and gives "/Settings.ini".
    size_t iCut = strExePath.rfind(u'/');
    if (iCut == std::u16string_view::npos) return u"Settings.ini";
    std::u16string strPath(strExePath.substr(0, iCut));
    strPath += u"/Settings.ini";
    return strPath;
}

std::optional<std::string> ExecutablePath() {
    // readlink does not say whether it truncated, so grow until the result leaves room.
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // A result that fills the buffer exactly may be cut short, so it counts as too long and
        // the buffer doubles, up to 1 MiB. readlink adds no terminating NUL, hence the explicit
        // length.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> SettingsPathFromArgument(std::string_view strArgument) {
    if (strArgument.empty() || strArgument.back() == '/') return std::nullopt;
    if (strArgument.front() == '/') return std::string(strArgument);
    std::unique_ptr<char, decltype(&std::free)> pCwd(::getcwd(nullptr, 0), &std::free);
    if (!pCwd) return std::nullopt;
    std::string strPath(pCwd.get());
    // In the root folder getcwd already ends in a slash: "/" and "a.ini" must give "/a.ini", not
    // "//a.ini".
    if (strPath.empty() || strPath.back() != '/') strPath += '/';
    strPath += strArgument;
    return strPath;
}
