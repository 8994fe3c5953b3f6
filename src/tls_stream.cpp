// TLS sessions as sockio stream layers. OpenSSL does its socket I/O through a BIO of our own that
// calls the seam's raw receive and send, so a send never raises SIGPIPE, a signal never breaks a
// call, and a socket time-out (SO_RCVTIMEO) reads as a time-out exactly as on a plain socket.
#include "tls_stream.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

namespace tlsstream {

void ContextFree::operator()(SSL_CTX* pCtx) const noexcept { SSL_CTX_free(pCtx); }

namespace {

using Clock = std::chrono::steady_clock;

// OpenSSL's queued errors of this thread as one text, oldest first; "unknown error" when none.
std::string TakeErrors() {
    std::string strOut;
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        // The part after the library and function names is the reason a reader wants.
        const char* strReason = ERR_reason_error_string(e);
        if (!strOut.empty()) strOut += "; ";
        strOut += strReason ? strReason : buf;
    }
    return strOut.empty() ? "unknown error" : strOut;
}

class TlsLayer;

// The BIO that carries a session's records over its socket.
int BioWrite(BIO* b, const char* data, int len);
int BioRead(BIO* b, char* data, int len);

long BioCtrl(BIO*, int cmd, long, void*) {
    // Only a flush is asked of a socket-like sink that does not buffer; the rest is not had.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int BioDestroy(BIO*) { return 1; }

BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* s_pMethod = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
            BIO_meth_set_destroy(m, BioDestroy);
        }
        return m;
    }();
    return s_pMethod;
}

class TlsLayer final : public sockio::StreamLayer {
public:
    TlsLayer(sockio::Socket s, SSL* pSsl) : m_sock(s), m_pSsl(pSsl) {}
    ~TlsLayer() override { SSL_free(m_pSsl); }  // frees the BIO too
    TlsLayer(const TlsLayer&) = delete;
    TlsLayer& operator=(const TlsLayer&) = delete;

    int Recv(void* buf, int len) override {
        if (m_bBroken || len <= 0) return m_bBroken ? -1 : 0;
        ERR_clear_error();
        const int n = SSL_read(m_pSsl, buf, len);
        if (n > 0) return n;
        if (SSL_get_error(m_pSsl, n) == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's end
        m_bBroken = true;
        ERR_clear_error();
        return -1;
    }

    int Send(const void* buf, int len) override {
        if (m_bBroken) return -1;
        if (len <= 0) return 0;
        ERR_clear_error();
        const int n = SSL_write(m_pSsl, buf, len);
        if (n > 0) return n;
        m_bBroken = true;
        ERR_clear_error();
        return -1;
    }

    bool HasPending() const override { return SSL_has_pending(m_pSsl) == 1; }

    void Closing() override {
        // The close alert is a courtesy: sent only if the socket takes it at once, and never after
        // a fatal error (OpenSSL forbids it then).
        if (m_bBroken || !SSL_is_init_finished(m_pSsl)) return;
        m_bNoWait = true;
        ERR_clear_error();
        SSL_shutdown(m_pSsl);
        ERR_clear_error();
    }

    // The handshake, bounded by iTimeoutMs in all.
    Handshake Run(bool bServer, int iTimeoutMs, std::string* pError) {
        m_deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
        ERR_clear_error();
        const int r = bServer ? SSL_accept(m_pSsl) : SSL_connect(m_pSsl);
        m_deadline.reset();
        if (r == 1) return Handshake::kOk;
        const int e = SSL_get_error(m_pSsl, r);
        const long verify = SSL_get_verify_result(m_pSsl);
        std::string strWhy;
        if (m_bDeadlinePassed) {
            ERR_clear_error();
            if (pError) *pError = "timed out: no TLS handshake within " + std::to_string(iTimeoutMs) + " ms";
            return Handshake::kTimedOut;
        }
        if (!bServer && SSL_get_verify_mode(m_pSsl) != SSL_VERIFY_NONE && verify != X509_V_OK) {
            strWhy = std::string("the server's certificate does not verify: ") + X509_verify_cert_error_string(verify);
        } else if (e == SSL_ERROR_SSL) {
            strWhy = TakeErrors();
        } else if (m_bSawEnd) {
            strWhy = bServer ? "the client ended the connection during the handshake"
                             : "the server ended the connection during the handshake (is it a TLS port?)";
        } else {
            strWhy = "the connection failed during the handshake";
        }
        ERR_clear_error();
        if (pError) *pError = "TLS handshake failed: " + strWhy;
        return Handshake::kFailed;
    }

    // Before a receive of the handshake: waits until the socket has bytes, has ended or was woken,
    // within the handshake's deadline. (Its sends are a few KB, which a socket takes at once.)
    bool WaitReadable() {
        if (!m_deadline) return true;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - Clock::now()).count();
            if (left <= 0) {
                m_bDeadlinePassed = true;
                return false;
            }
            // Ready, ended, woken or failed: the receive itself tells which.
            if (sockio::WaitReadable(m_sock, static_cast<int>(std::min<long long>(left, INT_MAX))) != 0) return true;
        }
    }

    sockio::Socket m_sock;
    SSL* m_pSsl;
    bool m_bBroken = false;  // a fatal error: the stream is unusable
    bool m_bNoWait = false;  // closing: sends must not wait
    bool m_bSawEnd = false;  // a receive met the end of the stream
    bool m_bDeadlinePassed = false;
    std::optional<Clock::time_point> m_deadline;  // while a handshake runs
};

int BioWrite(BIO* b, const char* data, int len) {
    auto* pLayer = static_cast<TlsLayer*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    return sockio::RawSend(pLayer->m_sock, data, len, pLayer->m_bNoWait);
}

int BioRead(BIO* b, char* data, int len) {
    auto* pLayer = static_cast<TlsLayer*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!pLayer->WaitReadable()) return -1;
    const int n = sockio::RawRecv(pLayer->m_sock, data, len);
    if (n < 0 && sockio::LastCallTimedOut())
        pLayer->m_bDeadlinePassed = true;  // the socket's own time-out (the client's I/O bound)
    else if (n <= 0)
        pLayer->m_bSawEnd = true;
    return n;
}

ContextPtr NewContext(bool bServer) {
    ContextPtr pOwner(SSL_CTX_new(bServer ? TLS_server_method() : TLS_client_method()));
    SSL_CTX* const pCtx = pOwner.get();
    if (!pCtx) return nullptr;
    SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
    // A peer that closes without the alert is an ordinary end: the frames carry their lengths.
    SSL_CTX_set_options(pCtx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One receive takes whatever has arrived rather than a record header and then its body.
    SSL_CTX_set_read_ahead(pCtx, 1);
    return pOwner;
}

// Makes the session object and its BIO for a socket; null when OpenSSL is out of memory (and
// *pError, may be null, says so).
std::unique_ptr<TlsLayer> NewLayer(sockio::Socket s, SSL_CTX* pCtx, std::string* pError) {
    auto outOfMemory = [pError] {
        if (pError) *pError = "TLS: out of memory";
        return nullptr;
    };
    BIO_METHOD* pMethod = SocketBioMethod();
    if (!pMethod) return outOfMemory();
    SSL* pSsl = SSL_new(pCtx);
    if (!pSsl) return outOfMemory();
    BIO* pBio = BIO_new(pMethod);
    if (!pBio) {
        SSL_free(pSsl);
        return outOfMemory();
    }
    auto pLayer = std::make_unique<TlsLayer>(s, pSsl);
    BIO_set_data(pBio, pLayer.get());
    SSL_set_bio(pSsl, pBio, pBio);  // the session owns the BIO from here on
    return pLayer;
}

Handshake Finish(sockio::Socket s, std::unique_ptr<TlsLayer> pLayer, bool bServer, int iTimeoutMs, std::string* pError) {
    // The client's last handshake message is followed at once by its first request; with Nagle's
    // algorithm on, that request would wait for the server's delayed acknowledgement (tens of ms)
    // on every connection. Frames still go out as one send each, so this adds no packets.
    sockio::SetNoDelay(s);
    const Handshake h = pLayer->Run(bServer, iTimeoutMs, pError);
    if (h != Handshake::kOk) return h;
    if (!sockio::AttachLayer(s, std::move(pLayer))) {
        if (pError) *pError = "TLS: the socket number is beyond what the server can carry";
        return Handshake::kFailed;
    }
    return Handshake::kOk;
}

}  // namespace

std::shared_ptr<const ServerTls> ServerTls::Load(const std::string& strCertFile, const std::string& strKeyFile,
                                                 std::string* pError) {
    ERR_clear_error();
    ContextPtr pOwner = NewContext(true);
    SSL_CTX* const pCtx = pOwner.get();
    if (!pCtx) {
        if (pError) *pError = "TLS: " + TakeErrors();
        return nullptr;
    }
    // No tickets: clients never resume, so they would only be bytes and work per connection.
    SSL_CTX_set_num_tickets(pCtx, 0);
    std::string strWhy;
    if (SSL_CTX_use_certificate_chain_file(pCtx, strCertFile.c_str()) != 1)
        strWhy = "cannot load the TLS certificate " + strCertFile + ": " + TakeErrors();
    else if (SSL_CTX_use_PrivateKey_file(pCtx, strKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        strWhy = "cannot load the TLS key " + strKeyFile + ": " + TakeErrors();
    else if (SSL_CTX_check_private_key(pCtx) != 1)
        strWhy = "the TLS key " + strKeyFile + " does not belong to the certificate " + strCertFile + ": " + TakeErrors();
    if (!strWhy.empty()) {
        if (pError) *pError = strWhy;
        return nullptr;
    }
    return std::shared_ptr<const ServerTls>(new ServerTls(std::move(pOwner)));
}

std::shared_ptr<const ClientTls> ClientTls::Make(const ClientTlsOptions& options, std::string* pError) {
    ERR_clear_error();
    ContextPtr pOwner = NewContext(false);
    SSL_CTX* const pCtx = pOwner.get();
    if (!pCtx) {
        if (pError) *pError = "TLS: " + TakeErrors();
        return nullptr;
    }
    if (options.bVerify) {
        SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, nullptr);
        int ok;
        if (options.strCaFile.empty() && options.strCaFolder.empty())
            ok = SSL_CTX_set_default_verify_paths(pCtx);
        else
            ok = SSL_CTX_load_verify_locations(pCtx, options.strCaFile.empty() ? nullptr : options.strCaFile.c_str(),
                                               options.strCaFolder.empty() ? nullptr : options.strCaFolder.c_str());
        if (ok != 1) {
            const std::string strWhat = !options.strCaFile.empty()     ? "CA file " + options.strCaFile
                                        : !options.strCaFolder.empty() ? "CA folder " + options.strCaFolder
                                                                       : std::string("system trust store");
            if (pError) *pError = "TLS: cannot load the " + strWhat + ": " + TakeErrors();
            return nullptr;
        }
    } else {
        SSL_CTX_set_verify(pCtx, SSL_VERIFY_NONE, nullptr);
    }
    return std::shared_ptr<const ClientTls>(new ClientTls(std::move(pOwner), options.bVerify));
}

Handshake Accept(sockio::Socket s, const ServerTls& tls, int iTimeoutMs, std::string* pError) {
    std::unique_ptr<TlsLayer> pLayer = NewLayer(s, tls.Context(), pError);
    if (!pLayer) return Handshake::kFailed;
    return Finish(s, std::move(pLayer), true, iTimeoutMs, pError);
}

Handshake Connect(sockio::Socket s, const ClientTls& tls, const std::string& strHost, int iTimeoutMs, std::string* pError) {
    std::unique_ptr<TlsLayer> pLayer = NewLayer(s, tls.Context(), pError);
    if (!pLayer) return Handshake::kFailed;
    SSL* pSsl = pLayer->m_pSsl;
    const std::string strName = strHost.empty() ? std::string("localhost") : strHost;
    // A numeric address is checked against the certificate's IP entries and sent as no SNI; a
    // name against its DNS names (and the subject's common name where it has none).
    ASN1_OCTET_STRING* pIp = a2i_IPADDRESS(strName.c_str());
    const bool bIsIp = pIp != nullptr;
    ASN1_OCTET_STRING_free(pIp);
    bool bOk = true;
    if (!bIsIp) bOk = SSL_set_tlsext_host_name(pSsl, strName.c_str()) == 1;
    if (bOk && tls.Verifies()) {
        X509_VERIFY_PARAM* pParam = SSL_get0_param(pSsl);
        bOk =
            bIsIp ? X509_VERIFY_PARAM_set1_ip_asc(pParam, strName.c_str()) == 1 : SSL_set1_host(pSsl, strName.c_str()) == 1;
    }
    if (!bOk) {
        ERR_clear_error();
        if (pError) *pError = "TLS: the host name " + strName + " cannot be checked against a certificate";
        return Handshake::kFailed;
    }
    return Finish(s, std::move(pLayer), false, iTimeoutMs, pError);
}

bool IsTls(sockio::Socket s) { return dynamic_cast<TlsLayer*>(sockio::LayerOf(s)) != nullptr; }

void ReleaseThread() { OPENSSL_thread_stop(); }

}  // namespace tlsstream
