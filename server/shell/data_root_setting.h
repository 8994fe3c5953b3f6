// The "DataRoot" key of [Quorvel]: the folder clients' database paths are confined to.
#pragma once

#include <optional>
#include <string>

inline constexpr const char* kDataRootKey = "DataRoot";

// The key's value as written (blanks around it removed), or nullopt when the file, the section
// or the key is absent, or the value is empty: no confinement then.
std::optional<std::string> ReadDataRootSetting(const std::string& strSettingsPath);
