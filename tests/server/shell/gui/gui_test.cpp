// The desktop face driven through its real widgets, over a real engine listening on loopback and a
// real user store in a temporary folder. Runs on the offscreen platform (no tray there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include "conns_list_monitor.h"
#include "digest.h"
#include "desktop_shell.h"
#include "gui_testing.h"
#include "ini_auth.h"
#include "main_dialog.h"
#include "server_context.h"
#include "sockio.h"
#include "testutil.h"
#include "tray.h"

namespace {

// Upper limit in milliseconds for each wait on queued window events, sockets and message boxes.
// The QTRY macros return as soon as their condition holds, so the full time is spent only when
// something fails.
constexpr int kWaitMs = 5000;

using guitest::Lines;
using guitest::Server;

// True when nothing arrived on fd and it is still open after a short look.
bool StillOpen(int fd) {
    // Data that arrived and a peer that closed both make the descriptor readable, so poll returns
    // 1 for either. Only a full 100 ms without an event returns 0 and counts as open.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) == 0;
}

// Each line carries its socket number under Qt::UserRole. Being a set, the result hides line order
// and would fold two lines with the same number into one, so tests that care about the number of
// lines check count() as well.
std::set<std::int32_t> LineSockets(const QListWidget* list) {
    std::set<std::int32_t> out;
    for (int i = 0; i < list->count(); ++i) out.insert(list->item(i)->data(Qt::UserRole).toInt());
    return out;
}

// The engine's own view of its connections, in the same type as LineSockets so the two compare
// directly.
std::set<std::int32_t> Live() {
    const auto l = Server().LiveSockets();
    return {l.begin(), l.end()};
}

// Finds a line by socket number, because every loopback client shows the same text, 127.0.0.1.
// Null means there is no such line, which the kill test uses to prove that a line went.
QListWidgetItem* LineOf(QListWidget* list, std::int32_t iSocket) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toInt() == iSocket) return list->item(i);
    return nullptr;
}

// Name and rights in the store's own order, not the sorted order of the list widget, so a test can
// see that an update moved a user to the end.
std::vector<std::pair<std::u16string, std::int32_t>> StoreUsers(const CINIAuth& auth) {
    std::vector<std::pair<std::u16string, std::int32_t>> out;
    for (const UserRecord& u : auth.Users()) out.emplace_back(u.m_strName, u.m_iRights);
    return out;
}

}  // namespace

// Each test, and each data row of a test, runs between its own init and cleanup, so every one
// begins with a new dialog and store and an engine that does not listen. Tests that need clients
// start the engine themselves, through the dialog, the tray or Server() directly, depending on
// which path they check.
class TestDesktopUi : public QObject, guitest::Desktop {
    Q_OBJECT

    std::vector<int> m_aClients;

    // Looks the control up in the current dialog at each call. A pointer kept from before
    // DestroyMainDialog is dead, so a test that recreates the dialog must ask again.
    template <class W>
    W* Ctl(const char* strId) const {
        return guitest::FindControl<W>(Dlg(), strId);
    }
    QPushButton* Btn(const char* strId) const { return Ctl<QPushButton>(strId); }
    // A missing command ends the whole run through qFatal, so callers can use the result without a
    // null check.
    QAction* TrayAction(const char* strId) const {
        QAction* a = m_pUi->Tray()->Menu()->findChild<QAction*>(QString::fromLatin1(strId));
        if (!a) qFatal("no tray command %s", strId);
        return a;
    }
    // Remembers each connected descriptor for cleanup to close. A test may shut one down but must
    // not close it itself, or cleanup would close the same number twice. A failed connect returns
    // a negative value and is not remembered.
    int Client(std::uint16_t port) {
        int fd = testutil::ConnectLoopback(port);
        if (fd >= 0) m_aClients.push_back(fd);
        return fd;
    }
    // Starts the engine on a free port from the dialog's own button.
    std::uint16_t StartFromDialog() {
        const std::uint16_t port = testutil::FreePort();
        // The port goes in through the edit, so the click also covers the way from the edit's text
        // to the engine's port.
        Ctl<QLineEdit>("id1013")->setText(QString::number(port));
        Btn("id1000")->click();
        return port;
    }
    void TickUsers(std::int32_t iRights) { guitest::TickRights(Dlg(), iRights); }
    void AddUser(const QString& strName, const QString& strPassword, std::int32_t iRights) {
        guitest::AddUser(Dlg(), strName, strPassword, iRights);
    }

private slots:
    // 1278 is the port that dialogAsCreated later expects to find in the port edit.
    void init() { Create(1278, true); }

    // Runs after a failed test too. The listener stops before the connections are killed so that
    // no new client slips in between, and the wait for an empty socket list keeps the store in
    // place until the last connection has gone.
    void cleanup() {
        DestroyFace();
        Server().StopListening();
        Server().KillConnections();
        for (int fd : m_aClients) ::close(fd);
        m_aClients.clear();
        QTRY_VERIFY_WITH_TIMEOUT(Server().LiveSockets().empty(), kWaitMs);
        ReleaseStore();
    }

    // --- the dialog as created ---

    void dialogAsCreated() {
        QVERIFY(!Dlg()->isVisible());
        QCOMPARE(Dlg()->windowTitle(), QStringLiteral("Quorvel"));
        QVERIFY(!Dlg()->windowIcon().isNull());
        QVERIFY(Dlg()->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(Dlg()->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!Dlg()->isModal());
        auto* tabs = Ctl<QTabWidget>("id1015");
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Main"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Connections"));
        QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("id132"));
        // The default button is the one Enter presses, which the Enter row of hidingWays depends
        // on.
        QVERIFY(Btn("id1010")->isDefault());
        QCOMPARE(Ctl<QLineEdit>("id1013")->text(), QStringLiteral("1278"));
        QCOMPARE(Ctl<QLineEdit>("id1005")->echoMode(), QLineEdit::Password);
        QVERIFY(Ctl<QListWidget>("id1003")->isSortingEnabled());
        QVERIFY(Ctl<QListWidget>("id1016")->isSortingEnabled());
        // The optional holds the edit's text while the dialog exists; shutdownSteps shows that it
        // is empty once the dialog has been destroyed.
        QCOMPARE(m_pUi->PortEditText(), std::optional<std::u16string>(u"1278"));
    }

    void controlsAsCreated_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        const struct {
            const char* id;
            const char* text;
            bool enabled;
        } rows[] = {
            {"id1000", "Start Listening", true},
            {"id1001", "Stop Listening", false},
            {"id1002", "Kill Connections", true},
            {"id1006", "Read permission", true},
            {"id1007", "Write permission", true},
            {"id1008", "Create DB permission", true},
            {"id1009", "Add/Update User", true},
            {"id1011", "Delete User", true},
            {"id1012", "Exit", true},
            {"id1010", "Minimize To Tray", true},
            {"id1017", "Kill Connection", false},
        };
        // The id doubles as the row name, so a failure names its control. Two controls start
        // disabled: Stop Listening, as nothing listens yet, and Kill Connection, as no line is
        // selected.
        for (const auto& r : rows) QTest::newRow(r.id) << r.id << r.text << r.enabled;
    }
    void controlsAsCreated() {
        QFETCH(QString, id);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        // Looked up by the common base class because the table mixes push buttons with the three
        // permission check boxes.
        auto* b = Dlg()->findChild<QAbstractButton*>(id);
        QVERIFY(b);
        QCOMPARE(b->text(), text);
        QCOMPARE(b->isEnabled(), enabled);
    }

    // Only the presence of each text is checked, wherever its label sits in the dialog.
    void staticTexts() {
        QStringList texts;
        for (QLabel* l : Dlg()->findChildren<QLabel*>()) texts << l->text();
        for (const char* s : {"Server", "Server Port:", "User:", "Password:", "Connections"})
            QVERIFY2(texts.contains(QString::fromLatin1(s)), s);
    }

    void portEditTakesDigitsOnly() {
        auto* port = Ctl<QLineEdit>("id1013");
        port->clear();
        // Sent as single key presses, so the edit must drop each letter, sign and space as it
        // comes and keep the digits around them.
        QTest::keyClicks(port, "12a-3 4");
        QCOMPARE(port->text(), QStringLiteral("1234"));
    }

    // 4294967295 is the largest 32-bit value and is read as it stands; one more gives 0, not the
    // largest value. A text with a stray letter gives 0 too, not its leading digits. 65536 comes
    // through whole, since the cut to 16 bits happens only when the port is handed to the engine.
    void readUnsigned_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("value");
        QTest::newRow("empty") << "" << 0u;
        QTest::newRow("zero") << "0" << 0u;
        QTest::newRow("port") << "1278" << 1278u;
        QTest::newRow("leading zeros") << "0081" << 81u;
        QTest::newRow("above 16 bits") << "65536" << 65536u;
        QTest::newRow("largest") << "4294967295" << 4294967295u;
        QTest::newRow("above 32 bits") << "4294967296" << 0u;
        QTest::newRow("not a number") << "12x" << 0u;
    }
    void readUnsigned() {
        QFETCH(QString, text);
        QFETCH(uint, value);
        QCOMPARE(ReadUnsigned(text), value);
    }

    // --- listening buttons ---

    void startAndStopFromDialog() {
        Dlg()->show();
        const std::uint16_t port = StartFromDialog();
        // The click does its work before it returns, so the state can be checked without waiting.
        QVERIFY(Server().m_bListening);
        // m_wPort is the port asked for and ListeningPort the one really bound. They agree here,
        // but differ when port 0 is asked for, as startPassesLow16BitsOfEdit shows.
        QCOMPARE(Server().m_wPort.load(), port);
        QCOMPARE(Server().ListeningPort(), port);
        QCOMPARE(m_pUi->Tray()->Icon()->toolTip(), QStringLiteral("Quorvel\nListening on port %1").arg(port));
        QVERIFY(!Btn("id1000")->isEnabled());
        QVERIFY(Btn("id1001")->isEnabled());
        const int fd = Client(port);
        QVERIFY(fd >= 0);

        Btn("id1001")->click();
        QVERIFY(!Server().m_bListening);
        QVERIFY(Btn("id1000")->isEnabled());
        QVERIFY(!Btn("id1001")->isEnabled());
        QVERIFY(testutil::ConnectLoopback(port) < 0);  // nobody accepts any more
    }

    void startOnBusyPortChangesNothing() {
        Dlg()->show();
        // Port 0 lets the system pick a free port, and holding that socket open makes the engine's
        // own attempt to listen there fail.
        sockio::Socket busy = sockio::ListenTcp4(0);
        const std::uint16_t port = sockio::LocalPort(busy);
        Ctl<QLineEdit>("id1013")->setText(QString::number(port));
        Btn("id1000")->click();
        // Closed before the checks because a failing QVERIFY returns from the function at once and
        // would skip the close.
        sockio::Close(busy);
        QVERIFY(!Server().m_bListening);
        QVERIFY(Btn("id1000")->isEnabled());
        QVERIFY(!Btn("id1001")->isEnabled());
        QVERIFY(!QApplication::activeModalWidget());  // no message
    }

    // 65536 is 0x10000, so its low 16 bits are 0 and the engine is asked for port 0, while the
    // edit and PortEditText keep the full text.
    void startPassesLow16BitsOfEdit() {
        Ctl<QLineEdit>("id1013")->setText(QStringLiteral("65536"));
        Btn("id1000")->click();
        QCOMPARE(Server().m_wPort.load(), std::uint16_t{0});
        QCOMPARE(Ctl<QLineEdit>("id1013")->text(), QStringLiteral("65536"));
        QCOMPARE(m_pUi->PortEditText(), std::optional<std::u16string>(u"65536"));
        // Port 0: the system chose one, and the tray's tip names that one.
        QVERIFY(Server().m_bListening);
        const std::uint16_t chosen = Server().ListeningPort();
        QVERIFY(chosen != 0);
        QVERIFY(Client(chosen) >= 0);
        QCOMPARE(m_pUi->Tray()->Icon()->toolTip(), QStringLiteral("Quorvel\nListening on port %1").arg(chosen));
        Btn("id1001")->click();
        // Once listening stops the bound port reads as 0 again, so 0 from ListeningPort means that
        // nothing listens.
        QCOMPARE(Server().ListeningPort(), std::uint16_t{0});
        QCOMPARE(m_pUi->Tray()->Icon()->toolTip(), QStringLiteral("Quorvel\nNot listening"));
    }

    void trayStartUsesPortNotEdit() {
        Dlg()->show();
        const std::uint16_t port = testutil::FreePort();
        // The port is given straight to the engine and the edit gets a number of its own. The
        // tray's start must use the engine's port and leave the edit unread.
        Server().SetPort(port);
        Ctl<QLineEdit>("id1013")->setText(QString::number(testutil::FreePort() ^ 1));
        TrayAction("id32777")->trigger();
        QVERIFY(Server().m_bListening);
        QCOMPARE(Server().m_wPort.load(), port);
        QVERIFY(Client(port) >= 0);
        // The tray leaves the dialog's buttons alone until the dialog is hidden or shown.
        QVERIFY(Btn("id1000")->isEnabled());
        Btn("id1000")->click();  // refused while listening: the port stays
        QCOMPARE(Server().m_wPort.load(), port);
        // Hiding and showing are the moments at which the dialog sets its two buttons from the
        // engine's state, so this pair catches up with the start made from the tray.
        Dlg()->hide();
        Dlg()->show();
        QVERIFY(!Btn("id1000")->isEnabled());
        QVERIFY(Btn("id1001")->isEnabled());

        TrayAction("id32778")->trigger();
        QVERIFY(!Server().m_bListening);
        // The same lag the other way round: Start is still disabled after the tray's stop, and the
        // hide alone is enough to put both buttons right.
        QVERIFY(!Btn("id1000")->isEnabled());
        Dlg()->hide();
        QVERIFY(Btn("id1000")->isEnabled());
        QVERIFY(!Btn("id1001")->isEnabled());
    }

    // --- tray ---

    void trayMenuGraying() {
        QMenu* menu = m_pUi->Tray()->Menu();
        QStringList texts;
        // Separators are written as "-" so that one comparison covers the order, the grouping and
        // the texts of the menu.
        for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(texts, (QStringList{"Show", "-", "Start Listening", "Stop Listening", "Kill Connections", "-", "Exit"}));

        // Goes from stopped to listening and back, so the commands must be greyed afresh each time
        // the menu opens, in both directions, and not just once at creation.
        for (bool bListen : {false, true, false}) {
            if (bListen) {
                Server().SetPort(testutil::FreePort());
                QVERIFY(Server().StartListening());
            } else {
                Server().StopListening();
            }
            menu->popup(QPoint(0, 0));
            QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), kWaitMs);
            QCOMPARE(TrayAction("id32777")->isEnabled(), !bListen);
            QCOMPARE(TrayAction("id32778")->isEnabled(), bListen);
            QVERIFY(TrayAction("id32779")->isEnabled());
            QVERIFY(TrayAction("id32776")->isEnabled());
            QVERIFY(TrayAction("id32781")->isEnabled());
            menu->hide();
            const QString tip = m_pUi->Tray()->Icon()->toolTip();
            QVERIFY(tip.startsWith(QStringLiteral("Quorvel\n")));
            QVERIFY(tip.size() <= 63);
            // The tip names the port exactly while the engine listens; when it is stopped the
            // number must be gone from it.
            QCOMPARE(tip.contains(QString::number(Server().m_wPort.load())), bListen);
        }
    }

    void trayIconAndNoTray() {
        QVERIFY(!m_pUi->Tray()->Icon()->icon().isNull());
        // Offscreen there is no notification area: the icon is not counted as shown, and the
        // minute's retry keeps finding none, while the rest of the program goes on.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        // Calls the retry directly instead of waiting a minute for it.
        m_pUi->Tray()->AddIconAgain();
        QVERIFY(!m_pUi->Tray()->IconShown());
        // So hiding would lose the dialog: it minimises and stays in the taskbar instead.
        Dlg()->show();
        Btn("id1010")->click();
        QVERIFY(Dlg()->isVisible());
        QVERIFY(Dlg()->isMinimized());
        // "Show" brings it back normal.
        TrayAction("id32776")->trigger();
        QVERIFY(Dlg()->isVisible());
        QVERIFY(!Dlg()->isMinimized());
    }

    void trayShowAndDoubleClick() {
        // Makes the dialog believe that a tray icon is there. The offscreen platform has none, and
        // without this the dialog would minimise where it should hide, as trayIconAndNoTray shows.
        // The dialog is new for each test, so every test that needs this sets it again.
        Dlg()->m_fnTrayShown = [] { return true; };
        QVERIFY(!Dlg()->isVisible());
        TrayAction("id32776")->trigger();
        QVERIFY(Dlg()->isVisible());
        QVERIFY(!Dlg()->isMinimized());
        Dlg()->hide();
        // The signal is emitted by hand because there is no icon on this platform to click.
        emit m_pUi->Tray()->Icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!Dlg()->isVisible());  // a single click does nothing
        emit m_pUi->Tray()->Icon()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(Dlg()->isVisible());
        // With a tray icon, minimising means hiding, as hidingWays checks. The double click
        // follows with no wait in between, and the dialog must still end up visible and normal, so
        // the check allows time for pending events.
        Dlg()->showMinimized();
        emit m_pUi->Tray()->Icon()->activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY_WITH_TIMEOUT(Dlg()->isVisible() && !Dlg()->isMinimized(), kWaitMs);
    }

    // --- the ways of hiding (with a tray icon to come back by) ---

    void hidingWays_data() {
        // The number picks the case in the switch of hidingWays. A row added here needs its own
        // case there, or nothing hides the dialog and the wait runs out.
        QTest::addColumn<int>("way");
        QTest::newRow("Minimize To Tray") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("close box") << 2;
        QTest::newRow("minimise") << 3;
        QTest::newRow("Enter (default button)") << 4;
    }
    void hidingWays() {
        QFETCH(int, way);
        Dlg()->m_fnTrayShown = [] { return true; };
        m_pUi->ShowMainDialog();
        QVERIFY(QTest::qWaitForWindowExposed(Dlg()));
        switch (way) {
            case 0: Btn("id1010")->click(); break;
            // The key goes to an edit, not to the dialog, so the edit must let it through. Return
            // in the port edit likewise has to reach the default button, id1010, which hides the
            // dialog.
            case 1: QTest::keyClick(Ctl<QLineEdit>("id1004"), Qt::Key_Escape); break;
            case 2: Dlg()->close(); break;
            case 3: Dlg()->showMinimized(); break;
            case 4: QTest::keyClick(Ctl<QLineEdit>("id1013"), Qt::Key_Return); break;
        }
        // Some ways may hide the dialog only after further events have run, so all of them get the
        // same wait.
        QTRY_VERIFY_WITH_TIMEOUT(!Dlg()->isVisible(), kWaitMs);
        QVERIFY(Dlg());  // hidden, never destroyed
        m_pUi->ShowMainDialog();
        QVERIFY(Dlg()->isVisible());
        // Matters most for the minimise row: the dialog must come back in its normal state, not as
        // a minimised window.
        QVERIFY(!Dlg()->isMinimized());
    }

    // --- users page ---

    void rightsLabels_data() {
        // The rights are bits: 1 is read, 2 is write and 4 is create. The label treats write as
        // including read, so 2 and 3 share one text and 6 and 7 another, while 4 and 5 stay apart.
        QTest::addColumn<int>("rights");
        QTest::addColumn<QString>("label");
        QTest::newRow("0") << 0 << "No Permissions!";
        QTest::newRow("1") << 1 << "Read Permissions";
        QTest::newRow("2") << 2 << "Read/Write Permissions";
        QTest::newRow("3") << 3 << "Read/Write Permissions";
        QTest::newRow("4") << 4 << "Create DB";
        QTest::newRow("5") << 5 << "Create DB / Read";
        QTest::newRow("6") << 6 << "Full Permissions";
        QTest::newRow("7") << 7 << "Full Permissions";
    }
    void rightsLabels() {
        QFETCH(int, rights);
        QFETCH(QString, label);
        QCOMPARE(RightsLabel(rights), label);
        QCOMPARE(RightsLabel(rights | 8), label);  // bits above the three grant nothing and show nothing
        // Through the page: the boxes make the rights, the line carries the label after a tab.
        const QString name = QStringLiteral("user%1").arg(rights);
        AddUser(name, QStringLiteral("pw"), rights);
        const UserRecord* u = m_pAuth->FindUser(name.toStdU16String().c_str());
        QVERIFY(u);
        // The stored value is exactly what was ticked: 2 stays 2 and is not widened to 3, although
        // its label says Read/Write.
        QCOMPARE(u->m_iRights, rights);
        QCOMPARE(Lines(Ctl<QListWidget>("id1003")), QStringList{name + QLatin1Char('\t') + label});
    }

    void addUpdateDeleteUsers() {
        auto* list = Ctl<QListWidget>("id1003");
        // Added out of order and with a capital B on purpose for the sort check: a sort that minds
        // letter case would put Bob before alice.
        AddUser(QStringLiteral("carol"), QStringLiteral("c1"), RIGHT_READ);
        AddUser(QStringLiteral("alice"), QStringLiteral("a1"), RIGHT_READ | RIGHT_WRITE);
        AddUser(QStringLiteral("Bob"), QStringLiteral("b1"), 0);
        // Sorted as read, without regard to letter case.
        QCOMPARE(Lines(list),
                 (QStringList{"alice\tRead/Write Permissions", "Bob\tNo Permissions!", "carol\tRead Permissions"}));
        // Passwords are stored as their digest.
        QCOMPARE(m_pAuth->Authenticate("alice", PasswordDigestHex(u"a1").c_str()), RIGHT_READ | RIGHT_WRITE);

        // Update: moves the user to the end of the store, the line follows the new rights.
        AddUser(QStringLiteral("carol"), QStringLiteral("c2"), RIGHT_CREATE | RIGHT_WRITE);
        using V = std::vector<std::pair<std::u16string, std::int32_t>>;
        // The store held carol, alice, Bob in the order they were added; the update takes carol
        // out and appends her, with create and write giving 4 + 2 = 6. The widget sorts by text,
        // so her line is still the third.
        QCOMPARE(StoreUsers(*m_pAuth), (V{{u"alice", 3}, {u"Bob", 0}, {u"carol", 6}}));
        QCOMPARE(list->item(2)->text(), QStringLiteral("carol\tFull Permissions"));
        // Authenticate returns the user's rights when the digest matches, so 6 here proves that
        // both the new password and the new rights are in force.
        QCOMPARE(m_pAuth->Authenticate("carol", PasswordDigestHex(u"c2").c_str()), 6);
        // The edits and boxes keep what was typed.
        QCOMPARE(Ctl<QLineEdit>("id1004")->text(), QStringLiteral("carol"));
        QCOMPARE(Ctl<QLineEdit>("id1005")->text(), QStringLiteral("c2"));

        // Selecting shows the stored user and empties the password.
        TickUsers(0);
        // The boxes were cleared just before, so the ticks seen now can come only from the
        // selected user. Row 0 is alice with rights 3: read and write ticked, create not.
        list->setCurrentRow(0);
        QCOMPARE(Ctl<QLineEdit>("id1004")->text(), QStringLiteral("alice"));
        QCOMPARE(Ctl<QLineEdit>("id1005")->text(), QString());
        QVERIFY(Ctl<QCheckBox>("id1006")->isChecked());
        QVERIFY(Ctl<QCheckBox>("id1007")->isChecked());
        QVERIFY(!Ctl<QCheckBox>("id1008")->isChecked());
        // ...so changing her rights needs the password again: without it nothing changes.
        Ctl<QCheckBox>("id1008")->setChecked(true);
        // The boxes now ask for 7, but selecting alice emptied the password edit, so the update is
        // refused and the store keeps her at 3.
        Btn("id1009")->click();
        QCOMPARE(StoreUsers(*m_pAuth), (V{{u"alice", 3}, {u"Bob", 0}, {u"carol", 6}}));
        // An empty name does nothing either.
        Ctl<QLineEdit>("id1004")->clear();
        Ctl<QLineEdit>("id1005")->setText(QStringLiteral("x"));
        Btn("id1009")->click();
        QCOMPARE(StoreUsers(*m_pAuth).size(), size_t{3});

        // Delete the selected one (the name up to the tab); the edits keep their content.
        list->setCurrentRow(1);  // Bob
        // Typed after the selection, because selecting a line empties this edit.
        Ctl<QLineEdit>("id1005")->setText(QStringLiteral("kept"));
        Btn("id1011")->click();
        QCOMPARE(StoreUsers(*m_pAuth), (V{{u"alice", 3}, {u"carol", 6}}));
        QCOMPARE(Lines(list), (QStringList{"alice\tRead/Write Permissions", "carol\tFull Permissions"}));
        QCOMPARE(Ctl<QLineEdit>("id1005")->text(), QStringLiteral("kept"));
        // Nothing selected now: "Delete User" does nothing.
        QVERIFY(list->selectedItems().isEmpty());
        Btn("id1011")->click();
        QCOMPARE(StoreUsers(*m_pAuth).size(), size_t{2});
    }

    void usersListedAtCreation() {
        m_pAuth->AddUser(u"zed", u"z", RIGHT_READ | RIGHT_CREATE, true);
        m_pAuth->AddUser(u"amy", u"a", RIGHT_CREATE, true);
        // The dialog made by init was built over an empty store. Building a second one shows that
        // creation itself reads the users already there, and the list is looked up only afterwards
        // because the first widget is gone.
        m_pUi->DestroyMainDialog();
        m_pUi->CreateMainDialog();
        QCOMPARE(Lines(Ctl<QListWidget>("id1003")), (QStringList{"amy\tCreate DB", "zed\tCreate DB / Read"}));
    }

    void editLengths() {
        auto* user = Ctl<QLineEdit>("id1004");
        auto* password = Ctl<QLineEdit>("id1005");
        QTest::keyClicks(user, QString(40, QLatin1Char('n')));
        QTest::keyClicks(password, QString(70, QLatin1Char('p')));
        // Of the 40 characters typed for the name 31 stay, and of the 70 for the password 63.
        QCOMPARE(user->text().size(), 31);
        QCOMPARE(password->text().size(), 63);
        Btn("id1009")->click();
        const UserRecord* u = m_pAuth->FindUser(QString(31, QLatin1Char('n')).toStdU16String().c_str());
        QVERIFY(u);
        // The digest must be that of the 63 characters the edit kept, not of the 70 that were
        // typed.
        QCOMPARE(u->m_strDigest, QString::fromStdString(PasswordDigestHex(std::u16string(63, u'p'))).toStdU16String());
    }

    void readAtMostKeepsPairs() {
        QCOMPARE(ReadAtMost(QStringLiteral("abc"), 63), QStringLiteral("abc"));
        QCOMPARE(ReadAtMost(QStringLiteral("abcd"), 3), QStringLiteral("abc"));
        const QString pair = QString::fromUtf16(u"ab\U0001F600");  // a, b, then a surrogate pair
        // The limit counts UTF-16 units, and this text has four: a, b and the two halves of the
        // pair. A limit of 3 would cut the pair in half, so the whole pair is dropped and two
        // units remain; a limit of 4 keeps everything.
        QCOMPARE(ReadAtMost(pair, 3), QStringLiteral("ab"));
        QCOMPARE(ReadAtMost(pair, 4), pair);
    }

    // --- connections page ---

    void connectionsFollowClients() {
        auto* list = Ctl<QListWidget>("id1016");
        const std::uint16_t port = StartFromDialog();
        QVERIFY(Server().m_bListening);
        const int a = Client(port);
        QVERIFY(a >= 0);
        // The first client's line is awaited before the second connects, so the socket read from
        // row 0 is surely the first client's. The dialog is never shown in this test: the list
        // follows the clients while hidden as well.
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, kWaitMs);
        const std::int32_t sockA = list->item(0)->data(Qt::UserRole).toInt();
        const int b = Client(port);
        QVERIFY(b >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 2, kWaitMs);
        QCOMPARE(Lines(list), (QStringList{"127.0.0.1", "127.0.0.1"}));
        QCOMPARE(LineSockets(list), Live());
        // The set holds two sockets; this takes the one that is not sockA, whichever end of the
        // set it is at.
        const std::int32_t sockB =
            *LineSockets(list).rbegin() == sockA ? *LineSockets(list).begin() : *LineSockets(list).rbegin();
        QVERIFY(sockA != sockB);

        ::shutdown(a, SHUT_RDWR);  // client A leaves
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, kWaitMs);
        QCOMPARE(list->item(0)->data(Qt::UserRole).toInt(), sockB);
        QVERIFY(StillOpen(b));
    }

    void killConnectionEndsThatOne() {
        auto* list = Ctl<QListWidget>("id1016");
        auto* kill = Btn("id1017");
        // Brings the connections page to the front, so that the button is visible when the mouse
        // clicks are sent to it.
        Ctl<QTabWidget>("id1015")->setCurrentIndex(1);
        Dlg()->show();
        QVERIFY(QTest::qWaitForWindowExposed(Dlg()));
        const std::uint16_t port = testutil::FreePort();
        Server().SetPort(port);
        QVERIFY(Server().StartListening());
        const int a = Client(port);
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, kWaitMs);
        const std::int32_t sockA = list->item(0)->data(Qt::UserRole).toInt();
        const int b = Client(port);
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 2, kWaitMs);

        // Lines that arrive select nothing, so the button stays disabled until the operator picks
        // one.
        QVERIFY(!kill->isEnabled());
        // Selected by socket number, since the two lines read the same and either could be the
        // first row.
        list->setCurrentItem(LineOf(list, sockA));
        QVERIFY(kill->isEnabled());
        QTest::mouseClick(kill, Qt::LeftButton);
        QVERIFY(!QApplication::activeModalWidget());  // no question
        QVERIFY(testutil::ClosedWithoutData(a, kWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, kWaitMs);
        QVERIFY(!LineOf(list, sockA));
        QVERIFY(Live().count(sockA) == 0);

        // The line went, the selection with it; the button stays until the selection changes,
        // and pressing it now ends nobody.
        QVERIFY(list->selectedItems().isEmpty());
        QVERIFY(kill->isEnabled());
        QTest::mouseClick(kill, Qt::LeftButton);
        QVERIFY(StillOpen(b));
        QCOMPARE(list->count(), 1);
        // The engine is asked as well as the list, so a connection that ended without its line
        // going would still be noticed.
        QCOMPARE(Live().size(), size_t{1});
        // A real selection change sets it right.
        list->setCurrentRow(0);
        QVERIFY(kill->isEnabled());
        list->clearSelection();
        QVERIFY(!kill->isEnabled());
    }

    void killConnectionsAsks_data() {
        QTest::addColumn<bool>("fromTray");
        QTest::newRow("dialog 1002") << false;
        QTest::newRow("tray 32779") << true;
    }
    void killConnectionsAsks() {
        QFETCH(bool, fromTray);
        auto* list = Ctl<QListWidget>("id1016");
        Dlg()->show();
        const std::uint16_t port = StartFromDialog();
        const int a = Client(port), b = Client(port);
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 2, kWaitMs);
        // Both rows run the same checks; only the command that raises the question differs.
        auto press = [&] {
            if (fromTray)
                TrayAction("id32779")->trigger();
            else
                QTest::mouseClick(Btn("id1002"), Qt::LeftButton);
        };

        // Arranged before the press, because the question holds press() until it is answered. That
        // is also why m_bAnswered can be checked straight after.
        auto no = guitest::AnswerNextMessageBox(QMessageBox::No, kWaitMs);
        press();
        QVERIFY(no->m_bAnswered);
        QCOMPARE(no->m_strTitle, QStringLiteral("Quorvel"));
        QCOMPARE(no->m_strText, QStringLiteral("Are you sure you want to disconnect all existing connections?"));
        QCOMPARE(no->m_icon, QMessageBox::Question);
        QCOMPARE(no->m_buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(StillOpen(a) && StillOpen(b));
        QCOMPARE(list->count(), 2);

        // Each helper answers one message box, so the second question needs a new one.
        auto yes = guitest::AnswerNextMessageBox(QMessageBox::Yes, kWaitMs);
        press();
        QVERIFY(yes->m_bAnswered);
        QVERIFY(testutil::ClosedWithoutData(a, kWaitMs));
        QVERIFY(testutil::ClosedWithoutData(b, kWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 0, kWaitMs);
        QVERIFY(Server().m_bListening);  // the listener is not touched
    }

    void exitAsks_data() {
        QTest::addColumn<bool>("fromTray");
        QTest::newRow("dialog 1012") << false;
        QTest::newRow("tray 32781") << true;
    }
    void exitAsks() {
        QFETCH(bool, fromTray);
        Dlg()->show();
        auto press = [&] {
            if (fromTray)
                TrayAction("id32781")->trigger();
            else
                QTest::mouseClick(Btn("id1012"), Qt::LeftButton);
        };
        auto no = guitest::AnswerNextMessageBox(QMessageBox::No, kWaitMs);
        press();
        QVERIFY(no->m_bAnswered);
        QCOMPARE(no->m_strTitle, QStringLiteral("Quorvel"));
        QCOMPARE(no->m_strText, QStringLiteral("Are you sure you want to exit Quorvel?"));
        QCOMPARE(no->m_icon, QMessageBox::Question);
        // Declining must leave no trace of a quit, or the main loop would end at its next start.
        QVERIFY(!m_pUi->QuitRequested());

        auto yes = guitest::AnswerNextMessageBox(QMessageBox::Yes, kWaitMs);
        press();
        QVERIFY(yes->m_bAnswered);
        QVERIFY(m_pUi->QuitRequested());
        QVERIFY(Dlg());  // the dialog is left for the shutdown sequence
        // The loop that would run now ends at once.
        QElapsedTimer t;
        t.start();
        // Qt ignores a quit that comes before its event loop runs. RunLoop must therefore see the
        // earlier request by itself and return, where otherwise it would wait for ever.
        m_pUi->RunLoop();
        QVERIFY(t.elapsed() < kWaitMs);
    }

    void requestQuitFromAnotherThreadEndsLoop() {
        // With the dialog on screen: it refuses to close, which must not hold the loop.
        Dlg()->m_fnTrayShown = [] { return true; };
        m_pUi->ShowMainDialog();
        bool bSafetyFired = false;
        QTimer::singleShot(kWaitMs, [&] {
            bSafetyFired = true;
            QCoreApplication::exit(1);
        });
        std::thread stopper([this] {
            // Gives RunLoop time to start, so the request has to end a loop already running on the
            // window thread. exitAsks covers the other order, with the request made first.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            m_pUi->RequestQuit();
        });
        m_pUi->RunLoop();
        // Joined before the checks: a failing QVERIFY returns at once, and destroying a thread
        // that is still joinable ends the program.
        stopper.join();
        QVERIFY(!bSafetyFired);
        QVERIFY(m_pUi->QuitRequested());
    }

    void shutdownSteps() {
        // The port text can be had only while the dialog lives, so a shutdown that wants it must
        // read it before DestroyMainDialog.
        QVERIFY(m_pUi->PortEditText().has_value());
        m_pUi->DestroyMainDialog();
        QVERIFY(!m_pUi->MainDialog());
        QVERIFY(!m_pUi->PortEditText().has_value());
        // Reports after the dialog has gone reach nothing, and harm nothing.
        const std::uint16_t port = testutil::FreePort();
        Server().SetPort(port);
        QVERIFY(Server().StartListening());
        const int a = Client(port);
        QTRY_COMPARE_WITH_TIMEOUT(Live().size(), size_t{1}, kWaitMs);
        Server().KillConnections();
        QVERIFY(testutil::ClosedWithoutData(a, kWaitMs));
        // Runs the window thread's events for a moment, so that reports queued by the connection's
        // coming and going are delivered while the dialog is gone and the tray still exists.
        QTest::qWait(50);
        // The tray is taken down separately and after the dialog. cleanup still calls DestroyFace
        // later, which must cope with both being gone.
        m_pUi->RemoveTray();
        QVERIFY(!m_pUi->Tray());
    }

    // --- the monitor on its own ---

    void monitorLinesInTextOrder() {
        auto* list = Ctl<QListWidget>("id1016");
        AddConnectionLine(*list, "9.1.1.1", 11);
        AddConnectionLine(*list, "10.0.0.5", 12);
        AddConnectionLine(*list, "192.168.1.20", 13);
        AddConnectionLine(*list, "192.168.1.20", 14);
        QCOMPARE(Lines(list), (QStringList{"10.0.0.5", "192.168.1.20", "192.168.1.20", "9.1.1.1"}));
        RemoveConnectionLine(*list, 99);  // no such line: nothing changes
        QCOMPARE(list->count(), 4);
        // Two lines show 192.168.1.20. Removal goes by socket number, so the line of 13 goes and
        // the one of 14 stays.
        RemoveConnectionLine(*list, 13);
        QCOMPARE(Lines(list), (QStringList{"10.0.0.5", "192.168.1.20", "9.1.1.1"}));
        QCOMPARE(LineSockets(list), (std::set<std::int32_t>{11, 12, 14}));
    }

    void monitorNeverWaitsForWindowThread() {
        auto* list = Ctl<QListWidget>("id1016");
        testutil::SocketPair pair;  // not an IPv4 peer: its address cannot be had
        CConnsInterface* monitor = m_pUi->ConnectionMonitor();
        // The window thread is busy (waiting right here) while another thread reports: the report
        // must return without it.
        auto done = std::async(std::launch::async, [&] { monitor->OnConnectionAdded(pair.a); });
        // The window thread sits in this wait and runs no events, so a report that needed it would
        // never finish and the wait would time out.
        QCOMPARE(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        QCOMPARE(list->count(), 0);  // not there yet: it waits for the window thread's turn
        // The waiting macro runs the window thread's events, which is what finally lets the queued
        // line in.
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, kWaitMs);
        QCOMPARE(list->item(0)->text(), QString::fromLatin1(CConnsListMonitor::kUnknownPeer));
        QCOMPARE(list->item(0)->data(Qt::UserRole).toInt(), pair.a);

        // On the window thread too the change is queued, so an add and a removal made in a row
        // are carried out in that order.
        monitor->OnConnectionAdded(pair.b);
        monitor->OnConnectionRemoved(pair.b);
        // Still only the line of pair.a: neither the add nor the removal of pair.b has been
        // carried out yet.
        QCOMPARE(list->count(), 1);
        QTest::qWait(50);
        // Were the removal carried out first it would find no line, and the add after it would
        // leave one for pair.b behind.
        QCOMPARE(LineSockets(list), (std::set<std::int32_t>{pair.a}));
        monitor->OnConnectionRemoved(12345);  // no line: nothing
        QTest::qWait(20);
        QCOMPARE(list->count(), 1);
    }
};

// Supplies main with a QApplication and runs the private slots as tests. The class with Q_OBJECT
// is defined in this source file, so the generated moc code has to be included after it.
QTEST_MAIN(TestDesktopUi)
#include "gui_test.moc"
