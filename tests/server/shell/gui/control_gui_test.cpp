// The window follows what the control channel does: the users list after a user command, the
// connections list after a kill, the Start and Stop buttons after listening changes. A real
// dialog (offscreen), a real engine on loopback, a real store and the real channel socket; the
// commands come from another thread, as from another process, while the window thread runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include "control_protocol.h"
#include "control_server.h"
#include "desktop_shell.h"
#include "digest.h"
#include "gui_testing.h"
#include "ini_auth.h"
#include "main_dialog.h"
#include "server_context.h"
#include "sockio.h"
#include "testutil.h"

namespace {

constexpr int kWaitMs = 10000;

using guitest::Lines;
using guitest::Server;

// One request over the channel, on a thread of its own so the window thread stays free to
// carry it out; the reply once it came.
std::future<std::optional<control::Reply>> Send(const std::string& strSocket, std::vector<std::string> fields) {
    return std::async(std::launch::async, [strSocket, fields = std::move(fields)]() -> std::optional<control::Reply> {
        const int fd = control::ConnectUnix(strSocket);
        if (fd < 0) return std::nullopt;
        testutil::SendAll(fd, testutil::Text(control::JoinFields(fields) + "\n"));
        std::string strIn;
        char buf[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            strIn.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return control::ParseReply(strIn);
    });
}

using sockio::LocalPort;

}  // namespace

class TestControlFollows : public QObject, guitest::Desktop {
    Q_OBJECT

    std::unique_ptr<CControlServer> m_pControl;
    std::string m_strSocket;

    template <class W>
    W* Ctl(const char* strId) const {
        return guitest::FindControl<W>(Dlg(), strId);
    }
    // Sends and waits for the reply while the window thread runs its events.
    bool Command(std::vector<std::string> fields) {
        auto f = Send(m_strSocket, std::move(fields));
        if (!QTest::qWaitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWaitMs))
            return false;
        const std::optional<control::Reply> r = f.get();
        if (!r || !r->m_bOk) qWarning("command failed: %s", r ? r->m_strError.c_str() : "no reply");
        return r && r->m_bOk;
    }

private slots:
    void init() {
        Create(testutil::FreePort(), true);
        m_pControl = std::make_unique<CControlServer>(Server(), *m_pAuth, *m_pUi, SettingsPath());
        QVERIFY(m_pControl->Start(nullptr));
        m_strSocket = m_pControl->Place().m_strActual;
        m_pUi->ShowMainDialog();
    }

    void cleanup() {
        m_pControl->Stop();
        m_pControl.reset();
        DestroyFace();
        Server().StopListening();
        Server().KillConnections();
        QTRY_VERIFY_WITH_TIMEOUT(Server().LiveSockets().empty(), kWaitMs);
        ReleaseStore();
    }

    void usersListFollowsUserCommands() {
        auto* list = Ctl<QListWidget>("id1003");
        QCOMPARE(list->count(), 0);
        QVERIFY(Command({"adduser", "zed", PasswordDigestHex(u"z"), "5"}));
        QCOMPARE(Lines(list), QStringList{"zed\tCreate DB / Read"});
        QVERIFY(Command({"adduser", "amy", PasswordDigestHex(u"a"), "4"}));
        QVERIFY(Command({"rights", "ZED", "7"}));
        QCOMPARE(Lines(list), (QStringList{"amy\tCreate DB", "zed\tFull Permissions"}));
        QVERIFY(Command({"deluser", "amy"}));
        QCOMPARE(Lines(list), QStringList{"zed\tFull Permissions"});
        // A refused command leaves the list as it was.
        QVERIFY(!Command({"deluser", "amy"}));
        QCOMPARE(Lines(list), QStringList{"zed\tFull Permissions"});
    }

    void connectionsListAndButtonsFollowConnectionAndListeningCommands() {
        auto* start = Ctl<QPushButton>("id1000");
        auto* stop = Ctl<QPushButton>("id1001");
        QVERIFY(start->isEnabled() && !stop->isEnabled());
        QVERIFY(Command({"listen", "start"}));
        QVERIFY(!start->isEnabled() && stop->isEnabled());

        auto* list = Ctl<QListWidget>("id1016");
        const int a = testutil::ConnectLoopback(Server().m_wPort.load());
        const int b = testutil::ConnectLoopback(Server().m_wPort.load());
        QVERIFY(a >= 0 && b >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 2, kWaitMs);
        // Which client is which: the listing's peer port is the client's own port.
        const std::vector<ConnectionInfo> conns = Server().Connections();
        QCOMPARE(conns.size(), std::size_t{2});
        const int killedFd = conns.front().m_wPeerPort == LocalPort(a) ? a : b;
        const int keptFd = killedFd == a ? b : a;
        QVERIFY(Command({"kill", std::to_string(conns.front().m_iSocket)}));
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, kWaitMs);
        QCOMPARE(list->item(0)->data(Qt::UserRole).toInt(), conns.back().m_iSocket);
        QVERIFY(testutil::ClosedWithoutData(killedFd));
        pollfd p{keptFd, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 100), 0);  // the other one is still open

        QVERIFY(Command({"killall"}));
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 0, kWaitMs);
        QVERIFY(Command({"listen", "stop"}));
        QVERIFY(start->isEnabled() && !stop->isEnabled());
        ::close(a);
        ::close(b);
    }
};

QTEST_MAIN(TestControlFollows)
#include "control_gui_test.moc"
