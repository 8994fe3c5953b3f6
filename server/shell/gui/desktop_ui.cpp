#include "desktop_ui.h"

#include <QApplication>
#include <QListWidget>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

#include "conns_list_monitor.h"
#include "desktop_shell.h"
#include "icons.h"
#include "main_dialog.h"
#include "server_context.h"
#include "tray.h"

namespace {

// Never destroyed: tearing a QApplication down during static destruction, with the engine's
// threads possibly still alive, gains nothing at process end.
QApplication* s_pApp = nullptr;

}  // namespace

bool DesktopInit(int& argc, char** argv) {
    if (!s_pApp) {
        // A QApplication that cannot reach its display ends the process (a stale DISPLAY of an old
        // SSH session, say). With "minimal" as the last platform to try, Qt falls back to it
        // instead, and we fall back to running headless.
        const bool bChoosePlatform = std::getenv("QT_QPA_PLATFORM") == nullptr;
        if (bChoosePlatform) {
            const char* w = std::getenv("WAYLAND_DISPLAY");
            ::setenv("QT_QPA_PLATFORM", w && *w ? "wayland;xcb;minimal" : "xcb;minimal", 1);
        }
        // A display that cannot be reached makes Qt print its platform-plugin errors, which read
        // like a crash; the shell says in one line that it runs headless instead. So Qt's messages
        // are held back while the application is made (and only then).
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& text) {
                if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
            });
        s_pApp = new QApplication(argc, argv);
        qInstallMessageHandler(previous);
        if (bChoosePlatform) ::unsetenv("QT_QPA_PLATFORM");  // not for the programs we start
        if (bChoosePlatform && QGuiApplication::platformName() == QLatin1String("minimal")) {
            delete s_pApp;
            s_pApp = nullptr;
            return false;
        }
        QApplication::setApplicationName(QStringLiteral("Quorvel"));
        QApplication::setWindowIcon(MainDialogIcon());
        // The dialog hides rather than closes; only "Exit" or a stop request ends the loop.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    return s_pApp != nullptr;
}

void DesktopShowBox(const std::u16string& caption, const std::u16string& text, bool bFailure) {
    QMessageBox box(bFailure ? QMessageBox::Warning : QMessageBox::Information, QString::fromStdU16String(caption),
                    QString::fromStdU16String(text), QMessageBox::Ok);
    box.exec();
}

std::unique_ptr<CShellUi> MakeDesktopUi(ServerContext& server, CINIAuth& auth) {
    return std::make_unique<CDesktopUi>(server, auth);
}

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
    m_pDialog->m_fnListeningChanged = [this] { if (m_pTray) m_pTray->RefreshTip(); };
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
        &m_quitTarget, [this] { if (m_bInLoop) QCoreApplication::exit(0); }, Qt::QueuedConnection);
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
