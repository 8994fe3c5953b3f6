// The client dialog driven like a user would, against a real server engine listening on loopback
// in this process, with real SQLite files in a temporary folder.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <sqlite3.h>

#include <cstring>
#include <memory>

#include "server_context.h"
#include "sockio.h"
#include "tambrel_dlg.h"
#include "testutil.h"

namespace {

// Digests computed outside the program: printf 'p\0w\0' | sha512sum, and printf '' | sha512sum.
constexpr char kDigestPw[] =
    "caa90b6a162f9984bdd10535e8935ef3c3f1844c4d0cc14332fe6426c9faca1b"
    "41868b97c9e8c2e4a342bae8f417e8e5a27d6974f0b97052089932bbb20aa979";
// What the user "nopass" must send: an empty password is digested like any other instead of being
// sent as an empty string, which the libVersion row "empty password digested too" relies on.
constexpr char kDigestEmpty[] =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";

// The server's user list for these tests. A user gets in only when name and digest both match the
// same entry exactly, case included, so ann's digest under the name "nopass" is refused. The
// result is a mask of rights, and 0 means refused.
class CTestAuth : public CAuthInterface {
public:
    std::int32_t Authenticate(const char* strUser, const char* strDigest) override {
        static const struct {
            const char* name;
            const char* digest;
        } kUsers[] = {{"ann", kDigestPw}, {"nopass", kDigestEmpty}};
        // strcmp must not be given a null pointer, so a missing name or digest counts as a refusal
        // before the table is searched.
        if (!strUser || !strDigest) return 0;
        for (const auto& u : kUsers)
            if (std::strcmp(strUser, u.name) == 0 && std::strcmp(strDigest, u.digest) == 0)
                return RIGHT_READ | RIGHT_WRITE | RIGHT_CREATE;
        return 0;
    }
};

// What a message box looked like while it was open, copied out because the box is gone by the time
// a test checks it. The defaults for icon and format differ from what messageBox() expects
// (NoIcon, PlainText), so a box that was never read cannot pass there. okButton and screen stay
// empty rectangles when the box had no OK button or no screen.
struct BoxSeen {
    bool bSeen = false;
    QString strText;
    QString strTitle;
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons;
    Qt::TextFormat format = Qt::AutoText;
    QRect frame;            // the box on its screen, frame included
    QRect okButton;         // its OK button, in screen coordinates
    QRect screen;           // the screen's available area
    bool bScrolls = false;  // its text in a scroll area
};

// Reads and closes the next message box without blocking the test: armed before the click that
// opens the box, because that click returns only once the box has closed. Gives up after 5 s.
class CBoxCloser {
public:
    CBoxCloser() : m_pSeen(std::make_shared<BoxSeen>()) {
        m_clock.start();
        m_timer.setInterval(10);
        // The box runs its own event loop inside the click, and this timer keeps firing in that
        // loop, every 10 ms, which is how the box gets closed while the test's own code is held
        // up. The lambda uses this object through its pointer; the timer is a member, so the
        // callbacks end with the object.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // The cast gives null both when no modal widget is open and when it is something other
            // than a message box; the timer then simply tries again at the next tick.
            if (auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                m_pSeen->bSeen = true;
                m_pSeen->strText = pBox->text();
                m_pSeen->strTitle = pBox->windowTitle();
                m_pSeen->icon = pBox->icon();
                m_pSeen->buttons = pBox->standardButtons();
                m_pSeen->format = pBox->textFormat();
                // Geometry, screen and button position are read before the click below, while the
                // box is still on the screen.
                m_pSeen->frame = pBox->frameGeometry();
                m_pSeen->bScrolls = pBox->findChild<QScrollArea*>() != nullptr;
                if (pBox->screen()) m_pSeen->screen = pBox->screen()->availableGeometry();
                if (QAbstractButton* pOk = pBox->button(QMessageBox::Ok)) {
                    m_pSeen->okButton = QRect(pOk->mapToGlobal(QPoint(0, 0)), pOk->size());
                    QTest::mouseClick(pOk, Qt::LeftButton);
                } else {
                    // A box without an OK button still has to be closed, or the click that opened
                    // it would never return.
                    pBox->reject();
                }
                m_timer.stop();
            }
            // The 5 s count from construction, not from the opening of a box. After that the timer
            // is off, and a box that opens later is neither read nor closed.
            if (m_clock.elapsed() > 5000) m_timer.stop();
        });
        m_timer.start();
    }
    const BoxSeen& Seen() const { return *m_pSeen; }

private:
    std::shared_ptr<BoxSeen> m_pSeen;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

// Both lookups give null for an id of the other kind of control, and the helpers below use the
// result unchecked, so pass button ids to Button and edit ids to Edit.
QPushButton* Button(CTambrelDlg& dlg, int id) { return qobject_cast<QPushButton*>(dlg.Control(id)); }
QLineEdit* Edit(CTambrelDlg& dlg, int id) { return qobject_cast<QLineEdit*>(dlg.Control(id)); }

// Clicks a button and returns the message box it showed (bSeen false when none).
BoxSeen Click(CTambrelDlg& dlg, int id) {
    // The closer has to exist before the click and lives only until this function returns, so only
    // a box opened during the click itself is found. A disabled button ignores the click, which
    // also gives bSeen false; a test that must reach a disabled button's action calls the handler
    // directly.
    CBoxCloser closer;
    QTest::mouseClick(Button(dlg, id), Qt::LeftButton);
    return closer.Seen();
}

// Not the opposite of ShowsDisconnected: with both buttons enabled, or both disabled, the two
// functions are both false. Tests therefore check the state they expect rather than the absence of
// the other one.
bool ShowsConnected(CTambrelDlg& dlg) {
    return !Button(dlg, IDC_CONNECT)->isEnabled() && Button(dlg, IDC_DISCONNECT)->isEnabled();
}
bool ShowsDisconnected(CTambrelDlg& dlg) {
    return Button(dlg, IDC_CONNECT)->isEnabled() && !Button(dlg, IDC_DISCONNECT)->isEnabled();
}

}  // namespace

// Qt Test runs initTestCase and cleanupTestCase once, and init and cleanup around each test and
// each of its data rows. So one server, one port and one temporary folder serve the whole run,
// while each row gets a new, unconnected dialog. Files in the folder outlive a row, which is why
// the tests use database names of their own.
class TestTambrelDlg : public QObject {
    Q_OBJECT

private:
    // The server is given a pointer to m_auth, which is declared later and so destroyed earlier.
    // cleanupTestCase stops the listening and kills the connections before either member goes.
    ServerContext m_server;
    CTestAuth m_auth;
    std::uint16_t m_wPort = 0;
    std::unique_ptr<testutil::TempDir> m_pTemp;
    std::unique_ptr<CTambrelDlg> m_pDlg;

    // Connects the dialog to the test server; false when the buttons did not follow.
    bool ConnectDlg(const QString& strPort) {
        Edit(*m_pDlg, IDC_HOST)->setText(QStringLiteral("127.0.0.1"));
        Edit(*m_pDlg, IDC_PORT)->setText(strPort);
        // The click must come first, since the two checks after it look at the state it leaves. A
        // message box during Connect counts as a failure even if the connection was made.
        return !Click(*m_pDlg, IDC_CONNECT).bSeen && ShowsConnected(*m_pDlg) && m_pDlg->m_connection.IsConnected();
    }
    // Whatever box the click shows is closed and dropped, so a refused login does not fail here. A
    // test sees it in what later calls return, as libVersion does with "(null)".
    void Authenticate(const char* strUser, const char* strPass) {
        Edit(*m_pDlg, IDC_USER)->setText(QString::fromUtf8(strUser));
        Edit(*m_pDlg, IDC_PASS)->setText(QString::fromUtf8(strPass));
        Click(*m_pDlg, IDC_AUTHENTICATE);
    }
    // Like Authenticate, this reports nothing: a database that did not open shows only in the
    // results of the calls that follow.
    void OpenDb(const std::string& strPath) {
        Edit(*m_pDlg, IDC_DBPATH)->setText(QString::fromStdString(strPath));
        Click(*m_pDlg, IDC_OPEN);
    }
    // SQL that fails goes unnoticed here too; the tests check its effect through changes,
    // last_insert, get_table or the file itself.
    void Execute(const char* strSql) {
        Edit(*m_pDlg, IDC_SQL)->setText(QString::fromUtf8(strSql));
        Click(*m_pDlg, IDC_EXECUTE);
    }
    QString Port() const { return QString::number(m_wPort); }

private slots:
    void initTestCase() {
        QApplication::setApplicationName(QStringLiteral("Tambrel"));
        m_pTemp = std::make_unique<testutil::TempDir>();
        // The user list and the port are set before StartListening, so that the first connection
        // already meets both. A failed QVERIFY in this function makes Qt Test skip all the tests,
        // so none runs without a server.
        m_server.m_pAuth = &m_auth;
        m_wPort = testutil::FreePort();
        QVERIFY(m_wPort != 0);
        m_server.SetPort(m_wPort);
        QVERIFY(m_server.StartListening());
    }
    void cleanupTestCase() {
        // Listening ends first, so that no new connection can come in after the existing ones were
        // killed.
        m_server.StopListening();
        m_server.KillConnections();
    }
    void init() {
        m_pDlg = std::make_unique<CTambrelDlg>();
        m_pDlg->show();
        // The tests check visibility, geometry and focus, which need a window that is really on
        // the screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_pDlg.get()));
    }
    void cleanup() {
        // Destroying the dialog drops its connection, but the server notices that in its own time,
        // hence the wait below. connectStates has already reset the pointer itself; a second reset
        // does nothing.
        m_pDlg.reset();
        // Every test leaves the server without connections, so the next one starts clean.
        QTRY_VERIFY_WITH_TIMEOUT(m_server.LiveSockets().empty(), 5000);
    }

    // One row per control. The kind also carries the expected state: only "default" is the default
    // button, only "disabled" starts out disabled, and "password" is an edit that hides its text.
    // The text column is compared for buttons only; edits must start empty.
    void controls_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("units");
        const struct {
            int id;
            const char* kind;
            const char* text;
            QRect units;
        } kRows[] = {
            {IDC_OK, "default", "OK", {263, 7, 50, 16}},
            {IDC_CANCEL, "button", "Cancel", {263, 25, 50, 16}},
            {IDC_HOST, "edit", "", {23, 20, 136, 15}},
            {IDC_PORT, "edit", "", {23, 54, 136, 15}},
            {IDC_CONNECT, "button", "Connect", {188, 36, 69, 16}},
            {IDC_DISCONNECT, "disabled", "Disconnect", {188, 52, 69, 16}},
            {IDC_DBPATH, "edit", "", {25, 117, 168, 16}},
            {IDC_OPEN, "button", "open", {198, 118, 46, 14}},
            {IDC_CLOSE, "button", "close", {244, 118, 46, 14}},
            {IDC_CHANGES, "button", "changes", {198, 135, 46, 12}},
            {IDC_LAST_INSERT, "button", "last_insert", {244, 135, 46, 12}},
            {IDC_SQL, "edit", "", {26, 172, 168, 16}},
            {IDC_EXECUTE, "button", "execute", {197, 174, 46, 14}},
            {IDC_GET_TABLE, "button", "get_table", {243, 174, 46, 14}},
            {IDC_USER, "edit", "", {43, 80, 67, 12}},
            {IDC_PASS, "password", "", {134, 80, 67, 12}},
            {IDC_AUTHENTICATE, "button", "Authenticate", {203, 80, 53, 13}},
            {IDC_LIBVERSION, "button", "libversion", {198, 149, 46, 12}},
        };
        for (const auto& r : kRows)
            QTest::newRow(qPrintable(TambrelControlName(r.id)))
                << r.id << QString::fromLatin1(r.kind) << QString::fromLatin1(r.text) << r.units;
    }
    void controls() {
        QFETCH(int, id);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QRect, units);
        QWidget* pControl = m_pDlg->Control(id);
        QVERIFY(pControl);
        // The name is "id" followed by the control's number. tabOrder depends on this form, since
        // it reads the number back from the name.
        QCOMPARE(pControl->objectName(), QStringLiteral("id%1").arg(id));
        if (kind == "edit" || kind == "password") {
            auto* pEdit = qobject_cast<QLineEdit*>(pControl);
            QVERIFY(pEdit);
            QCOMPARE(pEdit->text(), QString());
            QCOMPARE(pEdit->echoMode(), kind == "password" ? QLineEdit::Password : QLineEdit::Normal);
            QVERIFY(pEdit->hasFrame());
        } else {
            auto* pButton = qobject_cast<QPushButton*>(pControl);
            QVERIFY(pButton);
            QCOMPARE(pButton->text(), text);
            QCOMPARE(pButton->isDefault(), kind == "default");
        }
        QCOMPARE(pControl->isEnabled(), kind != "disabled");
        QVERIFY(pControl->isVisible());
        // Placed where the template puts it, scaled from its 320 x 200 dialog units.
        const double dX = m_pDlg->width() / 320.0, dY = m_pDlg->height() / 200.0;
        // The scale comes from the dialog's actual size, so the check holds for any font. In a
        // dialog of 640 x 400 pixels both factors are 2, and Connect at units (188, 36, 69, 16) is
        // expected at (376, 72) with a size of 138 x 32. Two pixels either way allow for rounding.
        const QRect g = pControl->geometry();
        QVERIFY2(qAbs(g.x() - units.x() * dX) <= 2 && qAbs(g.y() - units.y() * dY) <= 2 &&
                     qAbs(g.width() - units.width() * dX) <= 2 && qAbs(g.height() - units.height() * dY) <= 2,
                 qPrintable(QStringLiteral("geometry %1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())));
    }

    void labels() {
        // Each label sits just above or to the left of the edit it names, inside the dialog.
        const struct {
            const char* text;
            int edit;
        } kLabels[] = {{"IP:", IDC_HOST}, {"Port:", IDC_PORT}, {"db path:", IDC_DBPATH},
                       {"sql:", IDC_SQL}, {"User:", IDC_USER}, {"Pass:", IDC_PASS}};
        const QList<QLabel*> labels = m_pDlg->findChildren<QLabel*>();
        // Together with the search below this also rules out duplicates: six labels in all and six
        // different texts that must each be found leave no room for a second one.
        QCOMPARE(labels.size(), qsizetype(std::size(kLabels)));
        for (const auto& l : kLabels) {
            QLabel* pLabel = nullptr;
            for (QLabel* p : labels)
                if (p->text() == QLatin1String(l.text)) pLabel = p;
            QVERIFY2(pLabel, l.text);
            const QRect lr = pLabel->geometry(), er = m_pDlg->Control(l.edit)->geometry();
            QVERIFY2(m_pDlg->rect().contains(lr), l.text);
            // Above means ending no more than 2 pixels below the edit's top, with the left edges
            // less than a quarter of the edit's width apart: 68 pixels for an edit 272 wide. Left
            // means ending no more than 2 pixels past the edit's left edge, with the vertical
            // centres less than one edit height apart.
            const bool bAbove = lr.bottom() <= er.top() + 2 && qAbs(lr.left() - er.left()) < er.width() / 4;
            const bool bLeft = lr.right() <= er.left() + 2 && qAbs(lr.center().y() - er.center().y()) < er.height();
            QVERIFY2(bAbove || bLeft, l.text);
        }
    }

    void window() {
        QCOMPARE(m_pDlg->windowTitle(), QStringLiteral("Tambrel"));
        const Qt::WindowFlags flags = m_pDlg->windowFlags();
        // CustomizeWindowHint turns off the default title bar buttons, so the window has just the
        // parts asked for: a title, but no close button and no system menu.
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
        QVERIFY(!m_pDlg->windowIcon().isNull());
        QVERIFY(!m_pDlg->m_hIcon.isNull());
        // Equal minimum and maximum sizes mean that the user cannot resize the dialog, so the
        // controls keep their places.
        QCOMPARE(m_pDlg->minimumSize(), m_pDlg->maximumSize());
        // The port a new dialog holds before any Connect; connectStates shows that a click
        // replaces it with the edit's value.
        QVERIFY(m_pDlg->m_connection.m_wPort == 1278);
        QVERIFY(!m_pDlg->m_connection.IsConnected());
        // The dialog's own focusWidget names the child that has or will get the focus, so this
        // needs no active window, unlike QApplication::focusWidget in tabOrder.
        QCOMPARE(m_pDlg->focusWidget(), m_pDlg->Control(IDC_OK));
    }

    void tabOrder() {
        const int kOrder[] = {IDC_OK,      IDC_CANCEL,    IDC_HOST,  IDC_PORT,    IDC_CONNECT,      IDC_DISCONNECT,
                              IDC_DBPATH,  IDC_OPEN,      IDC_CLOSE, IDC_CHANGES, IDC_LAST_INSERT,  IDC_SQL,
                              IDC_EXECUTE, IDC_GET_TABLE, IDC_USER,  IDC_PASS,    IDC_AUTHENTICATE, IDC_LIBVERSION};
        QList<int> expected;
        for (int id : kOrder) expected << id;
        // The chain itself, from the first control round to where it started.
        QList<int> chain;
        QWidget* pStart = m_pDlg->Control(IDC_OK);
        QWidget* w = pStart;
        // The limit ends the walk even if the chain never comes back to OK; the comparison below
        // then fails instead of the test hanging.
        for (int i = 0; i < 100; ++i) {
            // The focus chain also holds widgets that are no controls of the template, such as the
            // labels. Only names starting with "id" are counted.
            if (w->objectName().startsWith("id")) chain << w->objectName().mid(2).toInt();
            w = w->nextInFocusChain();
            if (w == pStart) break;
        }
        QCOMPARE(chain, expected);
        // And the Tab key walks it, passing over the disabled Disconnect.
        m_pDlg->activateWindow();
        // Only an active window has an application-wide focus widget, and the loop below asks for
        // that one after each Tab.
        QVERIFY(QTest::qWaitForWindowActive(m_pDlg.get()));
        // The 18 controls less Disconnect, with OK once more at the end, make 18 entries. The walk
        // starts on OK and so takes 17 Tabs, the last of which must wrap round to OK.
        expected.removeOne(IDC_DISCONNECT);
        expected << IDC_OK;
        m_pDlg->Control(IDC_OK)->setFocus();
        QList<int> walked;
        walked << IDC_OK;
        for (int i = 1; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* pFocus = QApplication::focusWidget();
            // -1 is no control's number, so losing the focus shows up as a mismatch in the
            // comparison.
            walked << (pFocus ? pFocus->objectName().mid(2).toInt() : -1);
        }
        QCOMPARE(walked, expected);
    }

    void endsDialog_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("key");  // 0: a mouse click on the button
        QTest::addColumn<int>("result");
        QTest::newRow("click OK") << int(IDC_OK) << 0 << int(QDialog::Accepted);
        QTest::newRow("click Cancel") << int(IDC_CANCEL) << 0 << int(QDialog::Rejected);
        // Return in any edit must accept the dialog as if OK had been clicked, since OK is the
        // default button.
        for (int id : {IDC_HOST, IDC_PORT, IDC_DBPATH, IDC_SQL, IDC_USER, IDC_PASS})
            QTest::newRow(qPrintable("Enter in " + TambrelControlName(id)))
                << id << int(Qt::Key_Return) << int(QDialog::Accepted);
        QTest::newRow("keypad Enter in host") << int(IDC_HOST) << int(Qt::Key_Enter) << int(QDialog::Accepted);
        QTest::newRow("Escape in sql") << int(IDC_SQL) << int(Qt::Key_Escape) << int(QDialog::Rejected);
        QTest::newRow("Escape on OK") << int(IDC_OK) << int(Qt::Key_Escape) << int(QDialog::Rejected);
    }
    void endsDialog() {
        QFETCH(int, id);
        QFETCH(int, key);
        QFETCH(int, result);
        // The spy is set up before the click or key, because finished is emitted while that input
        // is still being handled.
        QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
        QWidget* pControl = m_pDlg->Control(id);
        if (key == 0) {
            QTest::mouseClick(qobject_cast<QPushButton*>(pControl), Qt::LeftButton);
        } else {
            // With text in the edit, the key must still end the dialog rather than be used up by
            // the edit.
            if (auto* pEdit = qobject_cast<QLineEdit*>(pControl)) pEdit->setText(QStringLiteral("x"));
            pControl->setFocus();
            QTest::keyClick(pControl, static_cast<Qt::Key>(key));
        }
        // Exactly one signal: an input handled twice, once by the edit and once by the default
        // button, would fail here. The dialog object outlives its closing, so its result can still
        // be read.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(m_pDlg->result(), result);
        QVERIFY(!m_pDlg->isVisible());
    }

    // The value is what the text reads as, held to the range of a 32-bit integer; the port is its
    // low 16 bits. So 65537 (0x10001) gives port 1, 65536 gives 0, -1 gives 65535, and the
    // smallest integer (0x80000000) gives 0.
    void parsePort_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("port");
        QTest::newRow("empty") << "" << 0 << 0;
        QTest::newRow("plain") << "1278" << 1278 << 1278;
        QTest::newRow("leading blanks") << "  \t80" << 80 << 80;
        QTest::newRow("plus sign") << "+80" << 80 << 80;
        QTest::newRow("minus one") << "-1" << -1 << 65535;
        QTest::newRow("trailing junk") << "12ab" << 12 << 12;
        QTest::newRow("trailing blank") << "443 " << 443 << 443;
        QTest::newRow("not a number") << "abc" << 0 << 0;
        // At most one sign, with a digit right after it; otherwise the number is 0, however the
        // text goes on.
        QTest::newRow("sign alone") << "-" << 0 << 0;
        QTest::newRow("blank after sign") << "- 1" << 0 << 0;
        QTest::newRow("two signs") << "+-1" << 0 << 0;
        QTest::newRow("above 16 bits") << "65536" << 65536 << 0;
        QTest::newRow("65537") << "65537" << 65537 << 1;
        QTest::newRow("int max") << "2147483647" << 2147483647 << 65535;
        QTest::newRow("overflow saturates") << "99999999999999999999" << 2147483647 << 65535;
        QTest::newRow("int min") << "-2147483648" << int(INT32_MIN) << 0;
        QTest::newRow("underflow saturates") << "-99999999999" << int(INT32_MIN) << 0;
        QTest::newRow("leading zeros") << "000080" << 80 << 80;
    }
    void parsePort() {
        QFETCH(QString, text);
        QFETCH(int, value);
        QFETCH(int, port);
        const std::int32_t iValue = ParsePortValue(text.toStdU16String());
        QCOMPARE(iValue, value);
        // The cut to 16 bits is done here by the test. That the dialog does the same is checked
        // through real connections in connectStates and portMinusOne.
        QCOMPARE(int(static_cast<std::uint16_t>(iValue & 0xFFFF)), port);
    }

    void connectStates() {
        QVERIFY(ShowsDisconnected(*m_pDlg));
        // An empty port is port 0: nothing listens there, nothing is shown, the state stays.
        Edit(*m_pDlg, IDC_HOST)->setText(QStringLiteral("127.0.0.1"));
        Edit(*m_pDlg, IDC_PORT)->setText(QString());
        QVERIFY(!Click(*m_pDlg, IDC_CONNECT).bSeen);
        QVERIFY(ShowsDisconnected(*m_pDlg));
        QVERIFY(!m_pDlg->m_connection.IsConnected());
        // The port is stored even though the connection failed: it was 1278 in the new dialog and
        // is 0 now.
        QCOMPARE(int(m_pDlg->m_connection.m_wPort), 0);

        // A port read like a C number: blanks, then digits, then anything.
        QVERIFY(ConnectDlg("  " + Port() + "x"));
        QCOMPARE(int(m_pDlg->m_connection.m_wPort), int(m_wPort));
        const sockio::Socket iSocket = m_pDlg->m_connection.Socket();
        // The client's connect can return before the server has listed the socket, so the count is
        // polled instead of read once.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.LiveSockets().size(), size_t(1), 5000);

        // Connect while connected changes nothing, not even the stored port.
        Edit(*m_pDlg, IDC_PORT)->setText(QStringLiteral("1"));
        // The handler is called directly because the Connect button is disabled now and would
        // ignore a click.
        m_pDlg->OnBnClickedConnect();
        // The same socket number and the old port show that the handler left before it read the
        // edit, which now says 1.
        QCOMPARE(m_pDlg->m_connection.Socket(), iSocket);
        QCOMPARE(int(m_pDlg->m_connection.m_wPort), int(m_wPort));
        QVERIFY(ShowsConnected(*m_pDlg));

        QVERIFY(!Click(*m_pDlg, IDC_DISCONNECT).bSeen);
        QVERIFY(ShowsDisconnected(*m_pDlg));
        QVERIFY(!m_pDlg->m_connection.IsConnected());
        QTRY_VERIFY_WITH_TIMEOUT(m_server.LiveSockets().empty(), 5000);

        // Connected again, then the dialog goes away: its connection goes with it.
        QVERIFY(ConnectDlg(Port()));
        QTRY_COMPARE_WITH_TIMEOUT(m_server.LiveSockets().size(), size_t(1), 5000);
        m_pDlg.reset();
        QTRY_VERIFY_WITH_TIMEOUT(m_server.LiveSockets().empty(), 5000);
    }

    void portMinusOne() {
        // "-1" keeps its low 16 bits: port 65535. A server of its own listens there when it can.
        const sockio::Socket probe = sockio::ListenTcp4(65535);
        if (probe == sockio::kNoSocket) QSKIP("port 65535 is in use on this machine");
        // The probe only finds out whether the port can be had; it must be closed before the
        // server can listen there itself.
        sockio::Close(probe);
        ServerContext high;
        high.m_pAuth = &m_auth;
        high.SetPort(65535);
        if (!high.StartListening()) QSKIP("could not listen on port 65535");
        // The outcome and the port are kept and checked at the end, so that a failed connection
        // check does not return from the test before the server has been told to stop listening.
        const bool bConnected = ConnectDlg(QStringLiteral("-1"));
        const int iPort = m_pDlg->m_connection.m_wPort;
        QTRY_COMPARE_WITH_TIMEOUT(high.LiveSockets().size(), size_t(1), 5000);
        m_pDlg->OnBnClickedDisconnect();
        QTRY_VERIFY_WITH_TIMEOUT(high.LiveSockets().empty(), 5000);
        high.StopListening();
        QVERIFY(bConnected);
        QCOMPARE(iPort, 65535);
    }

    // Without a connection the calls still answer, with fixed values: -1 for counts and row ids,
    // no rows or columns for a table, "(null)" for the version. The other buttons do nothing
    // visible.
    void whileDisconnected_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("message");  // empty: the button shows nothing
        QTest::newRow("get_table") << int(IDC_GET_TABLE) << "sqliteQuery2: rows 0, cols 0\n\n";
        QTest::newRow("changes") << int(IDC_CHANGES) << "Count of rows changed by the last SQL: -1";
        QTest::newRow("last_insert") << int(IDC_LAST_INSERT) << "RowID of the last row inserted using INSERT: -1";
        QTest::newRow("libversion") << int(IDC_LIBVERSION) << "SQLite Library Version on server: (null)";
        QTest::newRow("open") << int(IDC_OPEN) << "";
        QTest::newRow("close") << int(IDC_CLOSE) << "";
        QTest::newRow("execute") << int(IDC_EXECUTE) << "";
        QTest::newRow("Authenticate") << int(IDC_AUTHENTICATE) << "";
        QTest::newRow("Disconnect") << int(IDC_DISCONNECT) << "";
    }
    void whileDisconnected() {
        QFETCH(int, id);
        QFETCH(QString, message);
        // This query would give one row of two columns if it ran anywhere, so "rows 0, cols 0"
        // shows that it did not.
        Edit(*m_pDlg, IDC_SQL)->setText(QStringLiteral("SELECT 1 AS a, 2 AS b"));
        Edit(*m_pDlg, IDC_DBPATH)->setText(QString::fromStdString(*m_pTemp / "never.db"));
        // Disconnect is disabled here; its handler is called the way the connection check does.
        if (id == IDC_DISCONNECT) {
            m_pDlg->OnBnClickedDisconnect();
        } else {
            const BoxSeen box = Click(*m_pDlg, id);
            QCOMPARE(box.bSeen, !message.isEmpty());
            if (box.bSeen) QCOMPARE(box.strText, message);
        }
        QVERIFY(ShowsDisconnected(*m_pDlg));
        QVERIFY(m_pDlg->isVisible());
        // The path is one this process could create, so a database opened on the client's side by
        // mistake would leave a file here.
        QVERIFY(!QFileInfo::exists(QString::fromStdString(*m_pTemp / "never.db")));
    }

    void messageBox() {
        // The standard box: the application's title, no icon, one OK button, text taken literally.
        QApplication::setApplicationName(QStringLiteral("TambrelProbe"));
        const BoxSeen probe = Click(*m_pDlg, IDC_CHANGES);
        // The name is put back before the first check, because a failed QVERIFY returns at once
        // and would leave the wrong name to the later tests. Two boxes with two names show that
        // the title is taken when the box opens.
        QApplication::setApplicationName(QStringLiteral("Tambrel"));
        const BoxSeen box = Click(*m_pDlg, IDC_CHANGES);
        QVERIFY(probe.bSeen && box.bSeen);
        QCOMPARE(probe.strTitle, QStringLiteral("TambrelProbe"));
        QCOMPARE(box.strTitle, QStringLiteral("Tambrel"));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.format, Qt::PlainText);
    }

    // The message is a line with the counts, an empty line, the column names, an empty line, then
    // one line per row, with tabs between the cells. NULL and empty text both show as nothing, so
    // NULL, '' and 3 give "\t\t3". A query without rows loses its column names too and reads the
    // same as faulty SQL.
    void getTable_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("message");
        QTest::newRow("two columns, one row") << "SELECT 1 AS a, 2 AS b"
                                              << "sqliteQuery2: rows 1, cols 2\n\na\tb\n\n1\t2\n";
        QTest::newRow("one column, two rows") << "SELECT 'x' AS c UNION ALL SELECT 'y'"
                                              << "sqliteQuery2: rows 2, cols 1\n\nc\n\nx\ny\n";
        QTest::newRow("null and empty text") << "SELECT NULL AS n, '' AS e, 3 AS t"
                                             << "sqliteQuery2: rows 1, cols 3\n\nn\te\tt\n\n\t\t3\n";
        QTest::newRow("stored rows") << "SELECT x, y FROM t ORDER BY x"
                                     << "sqliteQuery2: rows 2, cols 2\n\nx\ty\n\n1\tone\n2\ttwo\n";
        QTest::newRow("no rows") << "SELECT x FROM t WHERE 0"
                                 << "sqliteQuery2: rows 0, cols 0\n\n";
        QTest::newRow("faulty SQL") << "SELEC 1"
                                    << "sqliteQuery2: rows 0, cols 0\n\n";
        QTest::newRow("non-ASCII text") << QString::fromUtf8("SELECT 'Grüße ✓ 漢字' AS \"ä\"")
                                        << QString::fromUtf8("sqliteQuery2: rows 1, cols 1\n\nä\n\nGrüße ✓ 漢字\n");
        QTest::newRow("markup stays text") << "SELECT '<b>x</b>' AS h"
                                           << "sqliteQuery2: rows 1, cols 1\n\nh\n\n<b>x</b>\n";
    }
    void getTable() {
        QFETCH(QString, sql);
        QFETCH(QString, message);
        QVERIFY(ConnectDlg(Port()));
        Authenticate("ann", "pw");
        OpenDb(*m_pTemp / "table.db");
        // table.db stays in the temporary folder from one data row to the next. IF NOT EXISTS here
        // and OR IGNORE below let the set-up run again and leave the same two rows each time.
        Execute("CREATE TABLE IF NOT EXISTS t(x INTEGER PRIMARY KEY, y TEXT)");
        Execute("INSERT OR IGNORE INTO t VALUES (1, 'one'), (2, 'two')");
        Edit(*m_pDlg, IDC_SQL)->setText(sql);
        const BoxSeen box = Click(*m_pDlg, IDC_GET_TABLE);
        QVERIFY(box.bSeen);
        QCOMPARE(box.strText, message);
        // Faulty SQL is an answer like any other and must not cost the connection.
        QVERIFY(ShowsConnected(*m_pDlg));
    }

    void getTableOfManyRowsFitsTheScreen_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("a few rows: the plain box") << 3 << false;
        QTest::newRow("2000 rows: the text scrolls") << 2000 << true;
    }
    void getTableOfManyRowsFitsTheScreen() {
        // The whole result is still the box's text; only the box keeps within the screen, so its
        // OK button can be reached.
        QFETCH(int, rows);
        QFETCH(bool, scrolls);
        QVERIFY(ConnectDlg(Port()));
        Authenticate("ann", "pw");
        OpenDb(*m_pTemp / "rows.db");
        // The rows are made by the query itself, so no table is needed. With 3 for %1 it starts at
        // 1 and adds one as long as i < 3, giving 1, 2 and 3.
        const QString strSql = QStringLiteral(
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                   "SELECT i, 'row number ' || i AS label FROM n")
                                   .arg(rows);
        QString strExpected = QStringLiteral("sqliteQuery2: rows %1, cols 2\n\ni\tlabel\n\n").arg(rows);
        // arg fills in both places of %1 at once, so row 3 becomes "3\trow number 3".
        for (int i = 1; i <= rows; ++i) strExpected += QStringLiteral("%1\trow number %1\n").arg(i);
        Edit(*m_pDlg, IDC_SQL)->setText(strSql);
        const BoxSeen box = Click(*m_pDlg, IDC_GET_TABLE);
        QVERIFY(box.bSeen);
        QCOMPARE(box.strText, strExpected);
        // Checked on its own first: an empty screen rectangle contains nothing, and the next check
        // would then blame the box's size.
        QVERIFY2(!box.screen.isEmpty(), "the box had no screen");
        QVERIFY2(box.screen.contains(box.frame), qPrintable(QStringLiteral("box %1x%2 on a screen of %3x%4")
                                                                .arg(box.frame.width())
                                                                .arg(box.frame.height())
                                                                .arg(box.screen.width())
                                                                .arg(box.screen.height())));
        QVERIFY(!box.okButton.isEmpty() && box.screen.contains(box.okButton));
        QCOMPARE(box.bScrolls, scrolls);
        QVERIFY(ShowsConnected(*m_pDlg));
    }

    void libVersion_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("not authenticated") << ""
                                           << "" << false;
        QTest::newRow("right password") << "ann"
                                        << "pw" << true;
        QTest::newRow("wrong password") << "ann"
                                        << "pW" << false;
        QTest::newRow("password of another user") << "nopass"
                                                  << "pw" << false;
        QTest::newRow("empty password digested too") << "nopass"
                                                     << "" << true;
        QTest::newRow("unknown user") << "bob"
                                      << "pw" << false;
    }
    void libVersion() {
        QFETCH(QString, user);
        QFETCH(QString, pass);
        QFETCH(bool, accepted);
        QVERIFY(ConnectDlg(Port()));
        // An empty user name stands for no login at all, not for a login with an empty name.
        if (!user.isEmpty()) Authenticate(user.toUtf8().constData(), pass.toUtf8().constData());
        const BoxSeen box = Click(*m_pDlg, IDC_LIBVERSION);
        QVERIFY(box.bSeen);
        // The server engine runs in this process, so the library version it reports is the one
        // linked here.
        const QString strVersion = accepted ? QString::fromLatin1(sqlite3_libversion()) : QStringLiteral("(null)");
        QCOMPARE(box.strText, "SQLite Library Version on server: " + strVersion);
        // A refused login leaves the connection open; only the answers are withheld.
        QVERIFY(ShowsConnected(*m_pDlg));
    }

    void changesAndLastInsert() {
        const std::string strDb = *m_pTemp / "changes.db";
        QVERIFY(ConnectDlg(Port()));
        Authenticate("ann", "pw");
        OpenDb(strDb);
        Execute("CREATE TABLE n(v)");
        Execute("INSERT INTO n VALUES (10), (20), (30)");
        // Three rows went into a new table, so the count is 3 and the last row id is 3 as well.
        QCOMPARE(Click(*m_pDlg, IDC_CHANGES).strText, QStringLiteral("Count of rows changed by the last SQL: 3"));
        QCOMPARE(Click(*m_pDlg, IDC_LAST_INSERT).strText, QStringLiteral("RowID of the last row inserted using INSERT: 3"));
        // Only 20 and 30 are above 10, so two rows change and the values become 10, 21 and 31,
        // which is what the file must hold at the end.
        Execute("UPDATE n SET v = v + 1 WHERE v > 10");
        QCOMPARE(Click(*m_pDlg, IDC_CHANGES).strText, QStringLiteral("Count of rows changed by the last SQL: 2"));

        // close: the server has no database any more, the connection stays.
        QVERIFY(!Click(*m_pDlg, IDC_CLOSE).bSeen);
        QCOMPARE(Click(*m_pDlg, IDC_CHANGES).strText, QStringLiteral("Count of rows changed by the last SQL: -1"));
        QCOMPARE(Click(*m_pDlg, IDC_LAST_INSERT).strText, QStringLiteral("RowID of the last row inserted using INSERT: -1"));
        QVERIFY(ShowsConnected(*m_pDlg));

        // What execute did is really in the file.
        sqlite3* pDb = nullptr;
        // The file is read with SQLite directly, past the dialog and the server, and only after
        // the server was told to close it.
        QCOMPARE(sqlite3_open_v2(strDb.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* pStmt = nullptr;
        QCOMPARE(sqlite3_prepare_v2(pDb, "SELECT group_concat(v) FROM n", -1, &pStmt, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_step(pStmt), SQLITE_ROW);
        // The text belongs to the statement and is gone once that is finalized, so it is copied
        // into a QString first. The statement goes before the database, since sqlite3_close
        // refuses while one is still open.
        const QString strValues = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0)));
        sqlite3_finalize(pStmt);
        sqlite3_close(pDb);
        QCOMPARE(strValues, QStringLiteral("10,21,31"));
    }

    void serverKillsConnection() {
        QVERIFY(ConnectDlg(Port()));
        Authenticate("ann", "pw");
        OpenDb(*m_pTemp / "killed.db");
        // The server must have listed the connection before it is told to kill them, or there
        // might be none to kill.
        QTRY_COMPARE_WITH_TIMEOUT(m_server.LiveSockets().size(), size_t(1), 5000);
        m_server.KillConnections();
        QTRY_VERIFY_WITH_TIMEOUT(m_server.LiveSockets().empty(), 5000);
        QVERIFY(ShowsConnected(*m_pDlg));  // nothing is noticed until the next call

        // This call is the first to meet the dead connection: it gives the same -1 as without a
        // connection, and the dialog switches its buttons back to the disconnected state.
        const BoxSeen box = Click(*m_pDlg, IDC_CHANGES);
        QCOMPARE(box.strText, QStringLiteral("Count of rows changed by the last SQL: -1"));
        QVERIFY(ShowsDisconnected(*m_pDlg));
        QVERIFY(!m_pDlg->m_connection.IsConnected());

        // The same host and port connect again.
        QVERIFY(!Click(*m_pDlg, IDC_CONNECT).bSeen);
        QVERIFY(ShowsConnected(*m_pDlg));
    }
};

// Creates the QApplication that widgets need before it runs the tests. The include after it is
// there because the class with Q_OBJECT is defined in a source file, so its generated code has to
// be compiled along with it.
QTEST_MAIN(TestTambrelDlg)
#include "tambrel_dlg_test.moc"
