// Draws the main dialog, as an operator first sees it, into two PNG files: its Main page and its
// Connections page. Usage: gui_screenshot <main.png> [<connections.png>]
// The users come from a store in a temporary folder; the connection lines are sample lines put
// straight into the list (nothing listens).
#include <cstdio>

#include <QApplication>
#include <QListWidget>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>

#include "conns_list_monitor.h"
#include "desktop_shell.h"
#include "ini_auth.h"
#include "main_dialog.h"
#include "server_context.h"
#include "testutil.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s main.png [connections.png]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    testutil::TempDir dir;
    ServerContext server;
    CINIAuth auth;
    auth.SetIniPath(QString::fromStdString(dir / "Settings.ini").toStdU16String().c_str());
    auth.AddUser(u"admin", u"secret", RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE, true);
    auth.AddUser(u"reports", u"r", RIGHT_READ, true);
    auth.AddUser(u"loader", u"l", RIGHT_READ | RIGHT_WRITE, true);
    auth.AddUser(u"guest", u"g", 0, true);

    CDesktopUi ui(server, auth);
    ui.CreateMainDialog();
    CMainDialog* dlg = ui.MainDialog();
    auto* conns = dlg->findChild<QListWidget*>(QStringLiteral("id1016"));
    AddConnectionLine(*conns, "192.168.1.20", 7);
    AddConnectionLine(*conns, "10.0.0.5", 8);
    AddConnectionLine(*conns, "192.168.1.20", 9);
    ui.ShowMainDialog();

    int rc = 0;
    QTimer::singleShot(500, [&] {
        if (!dlg->grab().save(QString::fromLocal8Bit(argv[1]))) rc = 1;
        if (argc > 2) {
            dlg->findChild<QTabWidget*>(QStringLiteral("id1015"))->setCurrentIndex(1);
            conns->setCurrentRow(1);
            QTimer::singleShot(200, [&] {
                if (!dlg->grab().save(QString::fromLocal8Bit(argv[2]))) rc = 1;
                QApplication::exit(rc);
            });
        } else {
            QApplication::exit(rc);
        }
    });
    QApplication::exec();
    ui.DestroyMainDialog();
    return rc;
}
