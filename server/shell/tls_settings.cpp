/*
 * Reads the TLS settings and puts a loaded certificate and key into the server, at start-up
 * through ConfigureTls and later through ReloadTlsCertificate. Both read Settings.ini afresh and
 * load the pair completely before touching the server, so a failure leaves its TLS state as it
 * was. A failed configuration is reported to the caller, a failed reload to the log.
 */
#include "tls_settings.h"

#include <filesystem>

#include "qvlog.h"
#include "server_context.h"
#include "settings_file.h"
#include "tls_stream.h"

namespace {

// An empty path must stay empty: joined to the folder it would become a non-empty path and pass
// the callers' checks for a missing setting. With "/etc/q/Settings.ini", "tls/cert.pem" becomes
// "/etc/q/tls/cert.pem".
std::string Resolve(const std::string& strSettingsFile, const std::string& strPath) {
    if (strPath.empty()) return strPath;
    const std::filesystem::path p(strPath);
    if (p.is_absolute()) return strPath;
    return (std::filesystem::path(strSettingsFile).parent_path() / p).string();
}

}  // namespace

TlsSettings ReadTlsSettings(const std::string& strSettingsFile) {
    TlsSettings s;
    CSettingsFile file;
    if (!file.Load(strSettingsFile)) return s;
    auto text = [&file](std::string_view strKey) { return file.GetValue(kQuorvelSection, strKey).value_or(""); };
    const std::uint32_t uPort = ParseSettingsUInt(text("TlsPort"));
    // A number beyond 16 bits becomes 0, no TLS port, instead of wrapping: 65979 would otherwise
    // turn into 443.
    s.wPort = uPort > 65535 ? 0 : static_cast<std::uint16_t>(uPort);
    s.strCertificate = Resolve(strSettingsFile, text("TlsCertificate"));
    s.strKey = Resolve(strSettingsFile, text("TlsKey"));
    s.bOnly = ParseSettingsUInt(text("TlsOnly")) != 0;
    return s;
}

bool ConfigureTls(ServerContext& server, const std::string& strSettingsFile, std::string* pError) {
    const TlsSettings s = ReadTlsSettings(strSettingsFile);
    auto fail = [pError](std::string strWhy) {
        if (pError) *pError = std::move(strWhy);
        return false;
    };
    // Without a TLS port the server simply runs plain, unless TlsOnly is set, which would leave it
    // no port at all.
    if (!s.Enabled()) {
        if (s.bOnly) return fail("TlsOnly=1 needs a TlsPort (with TlsCertificate and TlsKey) in Settings.ini");
        return true;
    }
    if (s.strCertificate.empty() || s.strKey.empty())
        return fail("TlsPort " + std::to_string(s.wPort) + " needs both TlsCertificate and TlsKey in Settings.ini");
    std::string strWhy;
    std::shared_ptr<const tlsstream::ServerTls> pTls = tlsstream::ServerTls::Load(s.strCertificate, s.strKey, &strWhy);
    if (!pTls) return fail(strWhy);
    // Reached only with a loaded pair, so the port is never set without a certificate to serve on
    // it.
    server.m_wTlsPort = s.wPort;
    server.m_bTlsOnly = s.bOnly;
    server.SetTls(std::move(pTls));
    return true;
}

bool ReloadTlsCertificate(ServerContext& server, const std::string& strSettingsFile) {
    // A server started without TLS stays without it: a reload replaces an existing pair and does
    // not turn TLS on.
    if (!server.Tls()) return false;
    const TlsSettings s = ReadTlsSettings(strSettingsFile);
    if (s.strCertificate.empty() || s.strKey.empty()) {
        QV_LOG(qvlog::Level::Warning,
               "tls certificate not reloaded: Settings.ini names no TlsCertificate and TlsKey; "
               "the server keeps the one it has");
        return false;
    }
    std::string strWhy;
    std::shared_ptr<const tlsstream::ServerTls> pTls = tlsstream::ServerTls::Load(s.strCertificate, s.strKey, &strWhy);
    if (!pTls) {
        QV_LOG(qvlog::Level::Warning,
               "tls certificate not reloaded, the server keeps the one it has: " << qvlog::Safe(strWhy, 400));
        return false;
    }
    // Only the pair is replaced; changed TlsPort or TlsOnly values are read but not applied here.
    server.SetTls(std::move(pTls));
    QV_LOG(qvlog::Level::Info, "tls certificate reloaded from " << qvlog::Safe(s.strCertificate, 400));
    return true;
}
