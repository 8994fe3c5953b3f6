// The TLS port's settings in [Quorvel]: TlsPort (0 or absent: no TLS port), TlsCertificate and
// TlsKey (PEM files; a relative path is taken beside Settings.ini), TlsOnly (1: no plain port).
#pragma once

#include <cstdint>
#include <string>

class ServerContext;

struct TlsSettings {
    std::uint16_t wPort = 0;
    std::string strCertificate;  // as resolved: absolute, or as written when Settings.ini's folder is unknown
    std::string strKey;
    bool bOnly = false;
    bool Enabled() const { return wPort != 0; }
};

// The settings as Settings.ini at strSettingsFile has them (absent keys: no TLS).
TlsSettings ReadTlsSettings(const std::string& strSettingsFile);

// Reads the settings and, when a TLS port is set, loads its certificate and key into the server.
// False, and *pError says why (naming the file and OpenSSL's reason), when the settings are
// inconsistent (a port without both files, TlsOnly without a port, the same port as the plain one)
// or a file cannot be loaded: the server must not start then.
bool ConfigureTls(ServerContext& server, const std::string& strSettingsFile, std::string* pError);

// Loads the certificate and key again (after a renewal): new TLS connections use them, live
// ones go on with theirs. Nothing changes when there is no TLS port or they cannot be loaded
// (the log says why). True when a new certificate is in use.
bool ReloadTlsCertificate(ServerContext& server, const std::string& strSettingsFile);
