// The "DataRoot" key of [Quorvel]: the folder clients' database paths are confined to.
#pragma once

#include <optional>
#include <string>

class ServerContext;

inline constexpr const char* kDataRootKey = "DataRoot";

// The key's value as written (blanks around it removed), or nullopt when the file, the section
// or the key is absent, or the value is empty: no confinement then.
std::optional<std::string> ReadDataRootSetting(const std::string& strSettingsPath);

// Reads the key and gives the engine its confinement, saying in the log what it is. A DataRoot
// that is not the absolute path of an existing folder confines all the same: every path is then
// refused (an error line says so), never let through unchecked. Call before listening starts.
void ApplyDataRootSetting(const std::string& strSettingsPath, ServerContext& server);
