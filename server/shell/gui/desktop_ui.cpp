#include "desktop_ui.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

#include "desktop_shell.h"
#include "icons.h"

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
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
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
