// The observer that keeps the Connections page's list (1016) in step with the live connections:
// one line per connection, the peer's dotted IPv4 address as its text and the socket number as
// its item data (Qt::UserRole), in text order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine_contract.h"

class QListWidget;

class CConnsListMonitor : public CConnsInterface {
public:
    CConnsListMonitor() = default;
    ~CConnsListMonitor() override = default;
    CConnsListMonitor(const CConnsListMonitor&) = delete;
    CConnsListMonitor& operator=(const CConnsListMonitor&) = delete;

    // Any thread. Both only post the change to the list's (window) thread and return at once:
    // the listener must never wait for the window thread, because the window thread may be
    // waiting in StopListening for the listener. Posting from the window thread too keeps
    // additions and removals in the order they were made.
    void OnConnectionAdded(std::int32_t iSocket) override;
    void OnConnectionRemoved(std::int32_t iSocket) override;
    // A connection from the TLS port: its line reads "<address> tls".
    void OnTlsConnectionAdded(std::int32_t iSocket) override;

    // Window thread. The list to keep, or null for none. Clear it before the list is destroyed:
    // changes posted earlier are then dropped with the list, and later reports go nowhere.
    void SetList(QListWidget* pList);

    // The text of a line when the peer's address cannot be had (the socket has already failed).
    static constexpr const char* kUnknownPeer = "0.0.0.0";

private:
    void Add(std::int32_t iSocket, const char* strMark);
    std::mutex m_mxList;
    QListWidget* m_hList = nullptr;  // guarded by m_mxList
};

// Window thread: the line changes themselves, as the posted calls carry them out.
void AddConnectionLine(QListWidget& list, const char* strAddress, std::int32_t iSocket);
void RemoveConnectionLine(QListWidget& list, std::int32_t iSocket);

// The process's one monitor. Never destroyed: a handler thread may still report after static
// destruction has begun.
CConnsListMonitor& TheConnsListMonitor();
