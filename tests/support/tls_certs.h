// Certificates for the TLS tests, made in the test with OpenSSL's API and written as PEM files into
// a folder: two CAs, server certificates signed by the first (for localhost/127.0.0.1/::1, an
// expired one, one for another name), one signed by the second, and a self-signed one. EC P-256
// keys, so making them all takes milliseconds.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testtls {

struct KeyPair {
    std::string strCert;  // PEM file paths
    std::string strKey;
};

struct Certs {
    std::string strCaFile;       // the first CA's certificate
    std::string strCaFolder;     // a folder with the first CA under its hashed name
    std::string strOtherCaFile;  // the second CA's certificate
    KeyPair good;                // localhost, 127.0.0.1, ::1; signed by the first CA
    KeyPair expired;             // the same names, expired yesterday
    KeyPair otherName;           // only "other.example"
    KeyPair byOtherCa;           // the good names, signed by the second CA
    KeyPair selfSigned;          // the good names, signed by itself
};

namespace detail {

inline EVP_PKEY* NewKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EVP_EC_gen");
    return k;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error("X509_add_ext");
    X509_EXTENSION_free(ext);
}

// issuer null: self-signed. Validity in seconds from now.
inline X509* MakeCert(EVP_PKEY* key, const char* strCn, X509* issuer, EVP_PKEY* issuerKey, long notBefore, long notAfter,
                      bool bCa, const char* strSan, long serial) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(c), notAfter);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(strCn), -1, -1, 0);
    X509* signer = issuer ? issuer : c;
    X509_set_issuer_name(c, X509_get_subject_name(signer));
    AddExt(c, signer, NID_basic_constraints, bCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExt(c, signer, NID_key_usage, bCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExt(c, signer, NID_subject_key_identifier, "hash");
    if (strSan) AddExt(c, signer, NID_subject_alt_name, strSan);
    if (X509_sign(c, issuer ? issuerKey : key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
    return c;
}

inline void WriteCert(const std::string& path, X509* c) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || PEM_write_X509(f, c) != 1) throw std::runtime_error("write " + path);
    std::fclose(f);
}

inline void WriteKey(const std::string& path, EVP_PKEY* k) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("write " + path);
    std::fclose(f);
}

// A certificate named strName (its common name and its files' names) signed by ca, or by itself
// when ca is null.
inline KeyPair Leaf(const std::filesystem::path& dir, const char* strName, X509* ca, EVP_PKEY* caKey, long notBefore,
                    long notAfter, const char* strSan, long serial) {
    EVP_PKEY* k = NewKey();
    X509* c = MakeCert(k, strName, ca, caKey, notBefore, notAfter, false, strSan, serial);
    KeyPair kp{(dir / (std::string(strName) + ".crt")).string(), (dir / (std::string(strName) + ".key")).string()};
    WriteCert(kp.strCert, c);
    WriteKey(kp.strKey, k);
    X509_free(c);
    EVP_PKEY_free(k);
    return kp;
}

}  // namespace detail

inline constexpr const char* kGoodNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
inline constexpr long kDay = 24 * 3600;

// Makes every certificate into dir (which must exist).
inline Certs Make(const std::filesystem::path& dir) {
    using namespace detail;
    Certs out;
    EVP_PKEY* caKey = NewKey();
    X509* ca = MakeCert(caKey, "Test CA One", nullptr, nullptr, -kDay, 30 * kDay, true, nullptr, 1);
    EVP_PKEY* ca2Key = NewKey();
    X509* ca2 = MakeCert(ca2Key, "Test CA Two", nullptr, nullptr, -kDay, 30 * kDay, true, nullptr, 2);
    out.strCaFile = (dir / "ca.crt").string();
    out.strOtherCaFile = (dir / "ca2.crt").string();
    WriteCert(out.strCaFile, ca);
    WriteCert(out.strOtherCaFile, ca2);
    out.strCaFolder = (dir / "cafolder").string();
    std::filesystem::create_directories(out.strCaFolder);
    char hashName[32];
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca));
    WriteCert((std::filesystem::path(out.strCaFolder) / hashName).string(), ca);

    out.good = Leaf(dir, "good", ca, caKey, -kDay, 30 * kDay, kGoodNames, 10);
    out.expired = Leaf(dir, "expired", ca, caKey, -10 * kDay, -kDay, kGoodNames, 11);
    out.otherName = Leaf(dir, "othername", ca, caKey, -kDay, 30 * kDay, "DNS:other.example", 12);
    out.byOtherCa = Leaf(dir, "byotherca", ca2, ca2Key, -kDay, 30 * kDay, kGoodNames, 13);
    out.selfSigned = Leaf(dir, "self", nullptr, nullptr, -kDay, 30 * kDay, kGoodNames, 14);
    X509_free(ca);
    X509_free(ca2);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(ca2Key);
    return out;
}

}  // namespace testtls
