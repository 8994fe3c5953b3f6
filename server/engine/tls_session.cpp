// A connection from the TLS port gets its handshake on its own handler thread before its first
// request.
#include "tls_session.h"

#include <string>

#include "connection_record.h"
#include "qvlog.h"
#include "server_context.h"
#include "tls_stream.h"

namespace {

// Long enough for a slow network, short enough that a peer which never completes a handshake
// does not keep its thread (a shorter AuthTimeout bounds it too); a kill or shutdown wakes it sooner.
constexpr int kHandshakeTimeoutMs = 30000;

}  // namespace

bool StartTlsSession(ConnectionRecord& rec) {
    if (!rec.m_pTls) return true;
    // The handshake is part of the time a connection may take to authenticate.
    int iTimeoutMs = kHandshakeTimeoutMs;
    if (rec.m_pServer && rec.m_pServer->m_limits.iAuthTimeoutS != 0 &&
        rec.m_pServer->m_limits.iAuthTimeoutS < static_cast<std::uint32_t>(kHandshakeTimeoutMs / 1000))
        iTimeoutMs = static_cast<int>(rec.m_pServer->m_limits.iAuthTimeoutS) * 1000;
    std::string strWhy;
    const tlsstream::Handshake h = tlsstream::Accept(rec.m_sock, *rec.m_pTls, iTimeoutMs, &strWhy);
    if (h == tlsstream::Handshake::kOk) return true;
    if (!rec.m_bKilled)
        QV_LOG(qvlog::Level::Info, "tls handshake failed: peer=" << PeerText(rec.m_peer) << " socket=" << rec.m_sock
                                                                 << " reason=" << qvlog::Quoted(strWhy));
    return false;
}
