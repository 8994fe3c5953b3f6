#include "conns_list_monitor.h"

#include "list_line.h"

#include <cstdio>
#include <string>

#include <QListWidget>
#include <QSignalBlocker>

#include "sockio.h"

namespace {

// "%d.%d.%d.%d" of the peer (an IPv6 peer in its own notation), read now: the socket may be
// closed and its number reused soon.
void PeerText(std::int32_t iSocket, char (&strOut)[46]) {
    if (!sockio::PeerHost(iSocket, strOut)) std::snprintf(strOut, sizeof strOut, "%s", CConnsListMonitor::kUnknownPeer);
}

}  // namespace

void AddConnectionLine(QListWidget& list, const char* strAddress, std::int32_t iSocket) {
    auto* item = new CListLine(QString::fromLatin1(strAddress));
    item->setData(Qt::UserRole, iSocket);
    list.addItem(item);  // the list sorts, so the line lands in text order
}

void RemoveConnectionLine(QListWidget& list, std::int32_t iSocket) {
    for (int i = 0; i < list.count(); ++i) {
        QListWidgetItem* item = list.item(i);
        if (item->data(Qt::UserRole).toInt() != iSocket) continue;
        // A single-selection view would move the selection to the next line when the current
        // one goes; then a second press of "Kill Connection" would end a connection the operator
        // never picked. So the current line is dropped first, and the selection notices are held
        // back: the button keeps its state until the operator changes the selection.
        const QSignalBlocker quiet(&list);
        if (list.currentRow() == i) list.setCurrentItem(nullptr);
        delete list.takeItem(i);
        return;  // at most one line carries a socket
    }
}

void CConnsListMonitor::SetList(QListWidget* pList) {
    std::lock_guard lock(m_mxList);
    m_hList = pList;
}

void CConnsListMonitor::OnConnectionAdded(std::int32_t iSocket) { Add(iSocket, ""); }

void CConnsListMonitor::OnTlsConnectionAdded(std::int32_t iSocket) { Add(iSocket, " tls"); }

void CConnsListMonitor::Add(std::int32_t iSocket, const char* strMark) {
    char strAddress[46];
    PeerText(iSocket, strAddress);
    std::lock_guard lock(m_mxList);  // held only while posting, which never waits for the window thread
    if (!m_hList) return;
    QListWidget* list = m_hList;
    QMetaObject::invokeMethod(
        list,
        [list, address = std::string(strAddress) + strMark, iSocket] { AddConnectionLine(*list, address.c_str(), iSocket); },
        Qt::QueuedConnection);
}

void CConnsListMonitor::OnConnectionRemoved(std::int32_t iSocket) {
    std::lock_guard lock(m_mxList);
    if (!m_hList) return;
    QListWidget* list = m_hList;
    QMetaObject::invokeMethod(
        list, [list, iSocket] { RemoveConnectionLine(*list, iSocket); }, Qt::QueuedConnection);
}

CConnsListMonitor& TheConnsListMonitor() {
    static CConnsListMonitor* s_pMonitor = new CConnsListMonitor;
    return *s_pMonitor;
}
