#include "desktop_shell.h"

#include <QApplication>
#include <QListWidget>

#include "conns_list_monitor.h"
#include "main_dialog.h"
#include "tray.h"

CDesktopUi::CDesktopUi(ServerContext& server, CINIAuth& auth) : m_server(server), m_auth(auth) {}

CDesktopUi::~CDesktopUi() {
    DestroyMainDialog();
    RemoveTray();
}

bool CDesktopUi::TrayShown() const { return m_pTray && m_pTray->IconShown(); }

void CDesktopUi::CreateTray() {
    if (m_pTray) return;
    m_pTray = std::make_unique<CTray>(m_server);
    m_pTray->m_fnShow = [this] { ShowMainDialog(); };
    m_pTray->m_fnExit = [this] { RequestQuit(); };
}

void CDesktopUi::CreateMainDialog() {
    if (m_pDialog) return;
    m_pDialog = std::make_unique<CMainDialog>(m_server, m_auth);
    m_pDialog->m_fnExit = [this] { RequestQuit(); };
    m_pDialog->m_fnTrayShown = [this] { return TrayShown(); };
    m_pDialog->m_fnListeningChanged = [this] {
        if (m_pTray) m_pTray->RefreshTip();
    };
    TheConnsListMonitor().SetList(m_pDialog->ConnectionsList());
}

CConnsInterface* CDesktopUi::ConnectionMonitor() { return &TheConnsListMonitor(); }

void CDesktopUi::ShowMainDialog() {
    if (m_pDialog) m_pDialog->ShowNormalAndRaise();
}

void CDesktopUi::RunLoop() {
    if (m_bQuitRequested.load()) return;
    QApplication::setQuitOnLastWindowClosed(false);
    if (m_pTray) m_pTray->RefreshTip();  // listening may have started since the tray was made
    // Without a notification area a hidden dialog could never come back: keep it in the taskbar.
    if (m_pDialog && !m_pDialog->isVisible() && !TrayShown()) m_pDialog->showMinimized();
    m_bInLoop = true;
    QApplication::exec();
    m_bInLoop = false;
    m_bLoopEnded.store(true);
}

bool CDesktopUi::Post(std::function<void()> task) {
    if (m_bLoopEnded.load()) return false;
    // A task still queued when m_quitTarget goes is destroyed with its event, never run.
    QMetaObject::invokeMethod(&m_quitTarget, std::move(task), Qt::QueuedConnection);
    return true;
}

void CDesktopUi::UsersChanged() {
    if (m_pDialog) m_pDialog->FillUsersList();
}

void CDesktopUi::ListeningChanged() {
    if (m_pDialog) m_pDialog->FollowListeningState();
    if (m_pTray) m_pTray->RefreshTip();
}

void CDesktopUi::RequestQuit() {
    m_bQuitRequested.store(true);
    // Posted even on the window thread, so a quit asked for inside a handler ends the loop only
    // after that handler has returned. exit, not quit: quit asks the windows first, and the dialog
    // refuses to close (it only hides). Outside the loop the flag alone does it: an exit there
    // would make every later event loop, a question box's too, return at once.
    QMetaObject::invokeMethod(
        &m_quitTarget,
        [this] {
            if (m_bInLoop) QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

std::optional<std::u16string> CDesktopUi::PortEditText() {
    if (!m_pDialog) return std::nullopt;
    return m_pDialog->PortEditText().toStdU16String();
}

void CDesktopUi::DestroyMainDialog() {
    if (!m_pDialog) return;
    // First detach the monitor, so no report is posted to a list that is going.
    TheConnsListMonitor().SetList(nullptr);
    m_pDialog.reset();
}

void CDesktopUi::RemoveTray() { m_pTray.reset(); }
