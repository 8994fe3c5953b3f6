/*
 * Keeps a connection's displayed texts under its own lock and ends its record, leaving a
 * registered socket to the registry.
 */
#include "connection_record.h"

#include "connection_registry.h"

void ConnectionStats::SetUser(const char* strUser) {
    std::string strNew = strUser ? strUser : "";  // built before the lock
    std::lock_guard lock(m_mxText);
    // The old text moves into strNew, which was declared before the lock and so is freed after the
    // mutex is released.
    m_strUser.swap(strNew);
}

void ConnectionStats::SetDatabase(const char* strPath) {
    std::string strNew = strPath ? strPath : "";
    std::lock_guard lock(m_mxText);
    m_strDatabase.swap(strNew);
}

std::string ConnectionStats::User() const {
    std::lock_guard lock(m_mxText);
    return m_strUser;
}

std::string ConnectionStats::Database() const {
    std::lock_guard lock(m_mxText);
    return m_strDatabase;
}

ConnectionRecord::ConnectionRecord(sockio::Socket sockListen)
    : m_sockListen(sockListen), m_pStack(std::make_unique<CSocketStack>()) {}

void CloseConnectionRecord(ConnectionRecord* pRecord) {
    if (!pRecord) return;
    // Still kNoSocket if nothing was accepted; then only the memory is freed.
    if (pRecord->m_sock != sockio::kNoSocket) {
        if (pRecord->m_pRegistry) {
            // A kill may be changing the registration state at this moment, so the registry has to
            // end it.
            pRecord->m_pRegistry->EndConnection(*pRecord);
        } else {
            sockio::Close(pRecord->m_sock);  // never registered: nobody else knows the number
            pRecord->m_sock = sockio::kNoSocket;
        }
    }
    delete pRecord;  // frees its CSocketStack
}

std::string PeerText(const sockio::Endpoint& peer) {
    char text[64];
    sockio::FormatEndpoint(peer, text);
    return text;
}
