// The main dialog on a real X desktop: the xcb platform inside Xvfb with a window manager
// (openbox), started by run_under_wm.sh. What the offscreen platform cannot show is checked here
// through the X server itself: whether the window is on screen (mapped) and whether the window
// manager still lists it as a client (the taskbar's list, _NET_CLIENT_LIST).
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>

#include "desktop_shell.h"
#include "gui_testing.h"
#include "ini_auth.h"
#include "main_dialog.h"
#include "server_context.h"
#include "testutil.h"
#include "tray.h"

namespace {

constexpr int kWaitMs = 10000;

using guitest::Server;

xcb_connection_t* Connection() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t Root() { return xcb_setup_roots_iterator(xcb_get_setup(Connection())).data->root; }

xcb_atom_t Atom(const char* strName) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        Connection(), xcb_intern_atom(Connection(), 0, static_cast<std::uint16_t>(std::strlen(strName)), strName), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

std::vector<xcb_window_t> WindowProperty(xcb_window_t w, const char* strName) {
    std::vector<xcb_window_t> out;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        Connection(), xcb_get_property(Connection(), 0, w, Atom(strName), XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (r && r->format == 32) {
        const auto* p = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
        out.assign(p, p + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
}

// The window manager has put its check window on the root.
bool WindowManagerRuns() { return !WindowProperty(Root(), "_NET_SUPPORTING_WM_CHECK").empty(); }

// Listed by the window manager as one of its clients (what a taskbar shows).
bool Managed(xcb_window_t w) {
    const std::vector<xcb_window_t> clients = WindowProperty(Root(), "_NET_CLIENT_LIST");
    return std::find(clients.begin(), clients.end(), w) != clients.end();
}

// On screen: mapped, and so are all its ancestors (the frame the window manager put around it).
bool Viewable(xcb_window_t w) {
    xcb_get_window_attributes_reply_t* r =
        xcb_get_window_attributes_reply(Connection(), xcb_get_window_attributes(Connection(), w), nullptr);
    const bool b = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(r);
    return b;
}

// What the title bar's minimise button (or a taskbar) asks of the window manager: ICCCM's
// WM_CHANGE_STATE to IconicState, sent to the root.
void IconifyThroughWindowManager(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = Atom("WM_CHANGE_STATE");
    ev.data.data32[0] = 3;  // IconicState
    xcb_send_event(Connection(), 0, Root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(Connection());
}

// Lets whatever was queued on either side happen: the window thread's events, the X server's and
// the window manager's answers to them.
void Settle() {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 750) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::free(xcb_get_input_focus_reply(Connection(), xcb_get_input_focus(Connection()), nullptr));
    }
}

}  // namespace

class TestDialogOnXcb : public QObject, guitest::Desktop {
    Q_OBJECT

    xcb_window_t Window() const { return static_cast<xcb_window_t>(Dlg()->winId()); }

    // Shown, framed and listed by the window manager.
    bool OnScreen(xcb_window_t w) const { return Dlg()->isVisible() && Viewable(w) && Managed(w); }
    // Gone from the screen and from the taskbar's list.
    bool Gone(xcb_window_t w) const { return !Dlg()->isVisible() && !Viewable(w) && !Managed(w); }

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(Connection());
        QVERIFY2(WindowManagerRuns(), "no window manager on this display (run through run_under_wm.sh)");
    }

    void init() {
        Create(std::nullopt, false);
        Dlg()->m_fnTrayShown = [] { return true; };  // a tray to come back by
    }

    void cleanup() {
        DestroyFace();
        ReleaseStore();
    }

    // Minimised in any way, the dialog leaves the screen and the taskbar, every time; the tray's
    // "Show" brings it back, normal.
    void minimisedDialogIsHidden_data() {
        QTest::addColumn<int>("way");
        QTest::newRow("the window manager's minimise (title bar)") << 0;
        QTest::newRow("minimised by the program") << 1;
        QTest::newRow("Minimize To Tray") << 2;
    }
    void minimisedDialogIsHidden() {
        QFETCH(int, way);
        for (int round = 0; round < 3; ++round) {
            m_pUi->ShowMainDialog();
            QVERIFY(QTest::qWaitForWindowExposed(Dlg(), kWaitMs));
            const xcb_window_t w = Window();
            QTRY_VERIFY_WITH_TIMEOUT(OnScreen(w), kWaitMs);
            QVERIFY(!Dlg()->isMinimized());

            switch (way) {
                case 0: IconifyThroughWindowManager(w); break;
                case 1: Dlg()->showMinimized(); break;
                case 2: Dlg()->findChild<QPushButton*>(QStringLiteral("id1010"))->click(); break;
            }
            QTRY_VERIFY_WITH_TIMEOUT(Gone(w), kWaitMs);
            Settle();  // and it stays gone: nothing maps it again behind the program's back
            QVERIFY2(!Viewable(w), qPrintable(QStringLiteral("round %1: back on screen").arg(round)));
            QVERIFY2(!Managed(w), qPrintable(QStringLiteral("round %1: back in the taskbar").arg(round)));
            QVERIFY(!Dlg()->isVisible());
            // Nor under another window of its own: the window manager lists no client at all.
            QVERIFY(WindowProperty(Root(), "_NET_CLIENT_LIST").empty());

            m_pUi->Tray()->Menu()->findChild<QAction*>(QStringLiteral("id32776"))->trigger();  // "Show"
            QTRY_VERIFY_WITH_TIMEOUT(OnScreen(Window()), kWaitMs);
            QVERIFY(!Dlg()->isMinimized());
            QVERIFY(QTest::qWaitForWindowExposed(Dlg(), kWaitMs));
        }
    }
};

QTEST_MAIN(TestDialogOnXcb)
#include "gui_xcb_test.moc"
