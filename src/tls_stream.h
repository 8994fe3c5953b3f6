// TLS over the socket seam: a server's certificate, a client's trust, and the handshakes that lay
// a TLS stream over a connected socket (sockio::AttachLayer). Once a handshake succeeded, the
// socket's Recv and Send carry plain frames inside TLS and nothing above the seam changes.
//
// TLS 1.2 or later, OpenSSL's default cipher choice, a server certificate only (no client
// certificates). A peer that ends the stream without TLS's close alert reads as an ordinary end
// of stream: the frames carry their own lengths, so a cut-off frame is still noticed. After any
// failed receive or send (a time-out included) the stream is unusable and only Close is left,
// since a record may have been cut in the middle.
//
// Threads: a ServerTls or ClientTls is immutable once made and may be shared by any number of
// threads and sessions; each session belongs to its socket's owner thread.
#pragma once

#include <memory>
#include <string>

#include "sockio.h"

struct ssl_ctx_st;

namespace tlsstream {

// Owns an OpenSSL context (SSL_CTX_free; defined where OpenSSL is included).
struct ContextFree {
    void operator()(ssl_ctx_st* pCtx) const noexcept;
};
using ContextPtr = std::unique_ptr<ssl_ctx_st, ContextFree>;

// A server's certificate chain and key, loaded from PEM files.
class ServerTls {
public:
    // Null when either file cannot be loaded or they do not belong together; *pError (may be
    // null) then names the file and OpenSSL's reason.
    static std::shared_ptr<const ServerTls> Load(const std::string& strCertFile, const std::string& strKeyFile,
                                                 std::string* pError);
    ServerTls(const ServerTls&) = delete;
    ServerTls& operator=(const ServerTls&) = delete;

    ssl_ctx_st* Context() const { return m_pCtx.get(); }

private:
    explicit ServerTls(ContextPtr pCtx) : m_pCtx(std::move(pCtx)) {}
    ContextPtr m_pCtx;
};

// What a client trusts.
struct ClientTlsOptions {
    // PEM file of trusted certificates and/or a folder of them (hashed names, as c_rehash makes);
    // when both are empty, the system's trust store.
    std::string strCaFile;
    std::string strCaFolder;
    // False only for a test set-up: any certificate and any name are then accepted.
    bool bVerify = true;
};

class ClientTls {
public:
    // Null when the trust cannot be loaded (a CA file or folder that cannot be read); *pError
    // then says which and why.
    static std::shared_ptr<const ClientTls> Make(const ClientTlsOptions& options, std::string* pError);
    ClientTls(const ClientTls&) = delete;
    ClientTls& operator=(const ClientTls&) = delete;

    ssl_ctx_st* Context() const { return m_pCtx.get(); }
    bool Verifies() const { return m_bVerify; }

private:
    ClientTls(ContextPtr pCtx, bool bVerify) : m_pCtx(std::move(pCtx)), m_bVerify(bVerify) {}
    ContextPtr m_pCtx;
    bool m_bVerify;
};

// How a handshake ended.
enum class Handshake { kOk, kFailed, kTimedOut };

// The server's handshake on an accepted socket. At most iTimeoutMs in all (> 0), and a Wake of
// the socket ends it at once. On success the socket carries a TLS stream (its Close ends it);
// otherwise nothing is attached and *pError (may be null) says why.
Handshake Accept(sockio::Socket s, const ServerTls& tls, int iTimeoutMs, std::string* pError);

// The client's handshake on a connected socket, the certificate checked against strHost (a name
// or a numeric IPv4/IPv6 address; empty: "localhost") unless the trust does not verify. The name
// also goes to the server as SNI. At most iTimeoutMs in all (> 0). As Accept otherwise.
Handshake Connect(sockio::Socket s, const ClientTls& tls, const std::string& strHost, int iTimeoutMs, std::string* pError);

// Whether the socket carries a TLS stream.
bool IsTls(sockio::Socket s);

// Frees what OpenSSL keeps for the calling thread (its random generators, its error queue), as
// a thread that used TLS does before it ends. Harmless in a thread that never did.
void ReleaseThread();

}  // namespace tlsstream
