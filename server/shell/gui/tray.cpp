#include "tray.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "icons.h"
#include "main_dialog.h"
#include "server_context.h"

CTray::CTray(ServerContext& server) : m_server(server), m_pMenu(std::make_unique<QMenu>()) {
    m_pMenu->setObjectName(QStringLiteral("TrayContext"));
    QAction* pShow = m_pMenu->addAction(QStringLiteral("Show"));
    m_pMenu->addSeparator();
    m_pStart = m_pMenu->addAction(QStringLiteral("Start Listening"));
    m_pStop = m_pMenu->addAction(QStringLiteral("Stop Listening"));
    QAction* pKill = m_pMenu->addAction(QStringLiteral("Kill Connections"));
    m_pMenu->addSeparator();
    QAction* pExit = m_pMenu->addAction(QStringLiteral("Exit"));
    pShow->setObjectName(MainControlName(ID_TRAY_SHOW));
    m_pStart->setObjectName(MainControlName(ID_TRAY_START_LISTENING));
    m_pStop->setObjectName(MainControlName(ID_TRAY_STOP_LISTENING));
    pKill->setObjectName(MainControlName(ID_TRAY_KILL_CONNECTIONS));
    pExit->setObjectName(MainControlName(ID_TRAY_EXIT));

    connect(m_pMenu.get(), &QMenu::aboutToShow, this, &CTray::GrayMenu);
    connect(pShow, &QAction::triggered, this, [this] {
        if (m_fnShow) m_fnShow();
    });
    // The port is the one already set; the dialog's buttons follow when it is next shown or hidden.
    connect(m_pStart, &QAction::triggered, this, [this] {
        m_server.StartListening();
        RefreshTip();
    });
    connect(m_pStop, &QAction::triggered, this, [this] {
        m_server.StopListening();
        RefreshTip();
    });
    connect(pKill, &QAction::triggered, this, &CTray::OnKillConnections);
    connect(pExit, &QAction::triggered, this, &CTray::OnExit);

    m_pIcon = new QSystemTrayIcon(TrayIcon(), this);
    m_pIcon->setContextMenu(m_pMenu.get());
    connect(m_pIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::DoubleClick && m_fnShow) m_fnShow();
    });
    RefreshTip();
    AddIconAgain();

    connect(&m_timer, &QTimer::timeout, this, &CTray::AddIconAgain);
    m_timer.start(60000);
}

CTray::~CTray() {
    m_timer.stop();
    m_pIcon->hide();
    delete m_pIcon;  // before the menu it points at
    m_pIcon = nullptr;
}

QString CTray::TipText() const {
    // The port actually listened on: with 0 in the edit the system chose one.
    const std::uint16_t wPort = m_server.ListeningPort() ? m_server.ListeningPort() : m_server.m_wPort.load();
    const QString strState =
        m_server.m_bListening.load() ? QStringLiteral("Listening on port %1").arg(wPort) : QStringLiteral("Not listening");
    return (QStringLiteral("Quorvel\n") + strState).left(63);
}

void CTray::RefreshTip() { m_pIcon->setToolTip(TipText()); }

void CTray::AddIconAgain() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // The notification area is gone (or was never there): the icon goes with it, and is added
        // again on the first tick that finds one.
        m_bIconShown = false;
        return;
    }
    if (m_bIconShown && m_pIcon->isVisible()) return;  // already present: nothing changes
    m_pIcon->hide();
    m_pIcon->show();
    m_bIconShown = true;
    RefreshTip();
}

void CTray::GrayMenu() {
    const bool bListening = m_server.m_bListening.load();
    m_pStart->setEnabled(!bListening);
    m_pStop->setEnabled(bListening);
    RefreshTip();
}

void CTray::OnKillConnections() {
    if (AskQuorvel(nullptr, QStringLiteral("Are you sure you want to disconnect all existing connections?")))
        m_server.KillConnections();
}

void CTray::OnExit() {
    if (AskQuorvel(nullptr, QStringLiteral("Are you sure you want to exit Quorvel?")) && m_fnExit) m_fnExit();
}
