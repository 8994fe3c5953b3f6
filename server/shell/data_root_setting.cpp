/*
 * Takes one optional key from the settings file and turns it into the engine's path confinement.
 * The reader folds every kind of absence into nullopt, and the second function stores what
 * Configure makes of it in the server and logs the outcome.
 */
#include "data_root_setting.h"

#include "qvlog.h"
#include "server_context.h"
#include "settings_file.h"

std::optional<std::string> ReadDataRootSetting(const std::string& strSettingsPath) {
    CSettingsFile file;
    if (!file.Load(strSettingsPath)) return std::nullopt;
    std::optional<std::string> strValue = file.GetValue(kQuorvelSection, kDataRootKey);
    if (!strValue || strValue->empty()) return std::nullopt;
    return strValue;
}

void ApplyDataRootSetting(const std::string& strSettingsPath, ServerContext& server) {
    const std::optional<std::string> strConfigured = ReadDataRootSetting(strSettingsPath);
    // Assigned even for nullopt, so m_dataRoot never keeps an earlier value.
    server.m_dataRoot = dataroot::Configure(strConfigured);
    if (!strConfigured) return;
    if (server.m_dataRoot.m_strRoot.empty())
        QV_LOG(qvlog::Level::Error, "DataRoot \""
                                        << qvlog::Safe(*strConfigured)
                                        << "\" is not the absolute path of a folder: every database open is refused");
    else
        QV_LOG(qvlog::Level::Info,
               "database paths are taken relative to " << qvlog::Safe(server.m_dataRoot.m_strRoot) << " and confined to it");
}
