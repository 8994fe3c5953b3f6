#include "data_root_setting.h"

#include "settings_file.h"

std::optional<std::string> ReadDataRootSetting(const std::string& strSettingsPath) {
    CSettingsFile file;
    if (!file.Load(strSettingsPath)) return std::nullopt;
    std::optional<std::string> strValue = file.GetValue("Quorvel", kDataRootKey);
    if (!strValue || strValue->empty()) return std::nullopt;
    return strValue;
}
