#include "data_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace dataroot {

namespace {

std::optional<std::string> RealPath(const std::string& strPath) {
    std::unique_ptr<char, decltype(&std::free)> p(::realpath(strPath.c_str(), nullptr), &std::free);
    if (!p) return std::nullopt;
    return std::string(p.get());
}

std::string Join(const std::string& strDir, std::string_view strName) {
    std::string strOut = strDir;
    if (strOut.empty() || strOut.back() != '/') strOut += '/';
    strOut += strName;
    return strOut;
}

}  // namespace

std::optional<std::string> CanonicalRoot(std::string_view strConfigured) {
    if (strConfigured.empty() || strConfigured.front() != '/') return std::nullopt;
    std::optional<std::string> strReal = RealPath(std::string(strConfigured));
    if (!strReal) return std::nullopt;
    struct stat st {};
    if (::stat(strReal->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return strReal;
}

bool IsInside(const std::string& strCanonicalRoot, std::string_view strPath) {
    if (strPath.size() <= strCanonicalRoot.size()) return false;
    if (strPath.substr(0, strCanonicalRoot.size()) != strCanonicalRoot) return false;
    // "/" ends in the separator itself; any other root must be followed by one.
    return strCanonicalRoot == "/" || strPath[strCanonicalRoot.size()] == '/';
}

std::optional<std::string> ConfinedPath(const std::string& strCanonicalRoot, std::string_view strClientPath) {
    if (strClientPath.empty() || strClientPath.back() == '/') return std::nullopt;
    const std::string strJoined =
        strClientPath.front() == '/' ? std::string(strClientPath) : Join(strCanonicalRoot, strClientPath);

    // The folder part is resolved by the kernel's own rules (realpath walks "..", "." and links
    // in order, as open would); only the last element may not exist yet.
    const size_t iCut = strJoined.rfind('/');
    const std::string_view strName = std::string_view(strJoined).substr(iCut + 1);
    if (strName == "." || strName == "..") return std::nullopt;
    const std::string strParent = iCut == 0 ? std::string("/") : strJoined.substr(0, iCut);
    std::optional<std::string> strDir = RealPath(strParent);
    if (!strDir) return std::nullopt;

    std::string strResult = Join(*strDir, strName);
    struct stat st {};
    if (::lstat(strResult.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // A link is judged by where it leads. One that leads nowhere is refused: creating
            // the database would make the file at the link's far end, wherever that is.
            std::optional<std::string> strTarget = RealPath(strResult);
            if (!strTarget) return std::nullopt;
            strResult = *strTarget;
        }
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    if (!IsInside(strCanonicalRoot, strResult)) return std::nullopt;
    return strResult;
}

Confinement Configure(const std::optional<std::string>& strConfigured) {
    Confinement c;
    if (!strConfigured) return c;
    c.m_bConfined = true;
    if (std::optional<std::string> strRoot = CanonicalRoot(*strConfigured)) c.m_strRoot = *strRoot;
    return c;
}

std::optional<std::string> Resolve(const Confinement& c, std::string_view strClientPath) {
    if (!c.m_bConfined) return std::string(strClientPath);
    if (c.m_strRoot.empty()) return std::nullopt;
    return ConfinedPath(c.m_strRoot, strClientPath);
}

}  // namespace dataroot
