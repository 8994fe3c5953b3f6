// The data root: the one folder under which clients' database files may live.
//
// With a data root configured, a path a client sends (to open, ATTACH or VACUUM INTO) is taken
// relative to it (an absolute path is taken as it is) and must still lie inside it once every
// "..", "." and symbolic link has been resolved the way the file system would resolve it.
// Without one, paths are used as the client sent them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dataroot {

// The server's confinement as the file gate applies it.
struct Confinement {
    bool m_bConfined = false;  // a DataRoot is configured
    std::string m_strRoot;     // its CanonicalRoot; empty when it names no usable folder, and
                               // every path is refused then
};

// What Configure makes of the configured text: confined when strConfigured is set, with the
// canonical folder when it is usable.
Confinement Configure(const std::optional<std::string>& strConfigured);

// The path a client's name is used as, under c: ConfinedPath when confined (nullopt: refused),
// the name itself otherwise.
std::optional<std::string> Resolve(const Confinement& c, std::string_view strClientPath);

// The configured folder in the form the checks compare against: absolute, with every symbolic
// link and "..", "." resolved, no trailing slash (except for "/" itself). nullopt when it does
// not name an existing folder, or names one through a relative path (the server's working
// directory is not a place to rely on).
std::optional<std::string> CanonicalRoot(std::string_view strConfigured);

// Where strClientPath lands under strCanonicalRoot (a result of CanonicalRoot): the absolute
// path with every link resolved that exists so far. The last element may be missing (a new
// database to create); a missing folder before it, a dangling link as the last element, a name
// ending in "/", "." or "..", or any result outside the root gives nullopt. So does an empty
// path: an unnamed temporary database is not a file the client names, and its callers let the
// database library handle it before asking here.
std::optional<std::string> ConfinedPath(const std::string& strCanonicalRoot, std::string_view strClientPath);

// True when strPath (absolute, resolved) is strCanonicalRoot or lies below it.
bool IsInside(const std::string& strCanonicalRoot, std::string_view strPath);

}  // namespace dataroot
