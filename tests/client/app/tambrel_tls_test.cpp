// The dialog's "tls://" prefix in the IP field, against a real engine with a TLS port in this
// process: the prefix asks for TLS, the trust comes from TAMBREL_TLS_CA or the system's store,
// and a host without the prefix is a plain connection as before.
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <cstdlib>
#include <memory>

#include "server_context.h"
#include "tambrel_dlg.h"
#include "testutil.h"
#include "tls_certs.h"
#include "tls_stream.h"

// Runs one server with a plain and a TLS port for the whole class and drives a real dialog against
// it. initTestCase makes the certificates and starts listening. Each data row then sets or leaves
// out the CA variable, connects a new dialog through ConnectDlg and compares the outcome. cleanup
// clears the variable between rows, so no row inherits the trust of the one before.
class TestTambrelTls : public QObject {
    Q_OBJECT
private:
    ServerContext m_server;
    std::unique_ptr<testutil::TempDir> m_pTemp;
    testtls::Certs m_certs;
    std::uint16_t m_wPlain = 0, m_wTls = 0;

    // Types host and port into a new dialog and presses Connect; whether it shows connected.
    bool ConnectDlg(CTambrelDlg& dlg, const QString& strHost, std::uint16_t wPort) {
        dlg.show();
        qobject_cast<QLineEdit*>(dlg.Control(IDC_HOST))->setText(strHost);
        qobject_cast<QLineEdit*>(dlg.Control(IDC_PORT))->setText(QString::number(wPort));
        QTest::mouseClick(qobject_cast<QPushButton*>(dlg.Control(IDC_CONNECT)), Qt::LeftButton);
        // Read straight after the click with no waiting, so this relies on the click handler
        // finishing the attempt before it returns. Button and connection must agree.
        return !qobject_cast<QPushButton*>(dlg.Control(IDC_CONNECT))->isEnabled() && dlg.m_connection.IsConnected();
    }

private slots:
    void initTestCase() {
        m_pTemp = std::make_unique<testutil::TempDir>();
        m_certs = testtls::Make(m_pTemp->path);
        m_server.SetTls(tlsstream::ServerTls::Load(m_certs.good.strCert, m_certs.good.strKey, nullptr));
        QVERIFY(m_server.Tls());
        m_wPlain = testutil::FreePort();
        m_wTls = testutil::FreePort();
        // Both ports are picked before either is listened on, so the same number could come back
        // twice.
        QVERIFY(m_wPlain != m_wTls);
        m_server.SetPort(m_wPlain);
        m_server.m_wTlsPort = m_wTls;
        QVERIFY(m_server.StartListening());
    }
    void cleanupTestCase() {
        // Listening ends first, so no new connection can arrive while the open ones are being
        // closed.
        m_server.StopListening();
        m_server.KillConnections();
    }
    void cleanup() { ::unsetenv("TAMBREL_TLS_CA"); }

    void prefixAsksForTls_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ca");  // "file", "folder" or "" (the system's store)
        QTest::addColumn<bool>("tlsPort");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<bool>("tls");
        QTest::newRow("tls:// with the CA file") << "tls://127.0.0.1"
                                                 << "file" << true << true << true;
        QTest::newRow("TLS:// and a name, CA folder") << "TLS://localhost"
                                                      << "folder" << true << true << true;
        QTest::newRow("system store does not know the CA") << "tls://127.0.0.1"
                                                           << "" << true << false << false;
        // The CA is right here, but the port speaks no TLS: the attempt must fail and not fall
        // back to plain.
        QTest::newRow("tls:// to the plain port") << "tls://127.0.0.1"
                                                  << "file" << false << false << false;
        // The CA variable is set here too, which shows that it does not switch TLS on by itself.
        QTest::newRow("no prefix: plain, as before") << "127.0.0.1"
                                                     << "file" << false << true << false;
    }
    void prefixAsksForTls() {
        QFETCH(QString, host);
        QFETCH(QString, ca);
        QFETCH(bool, tlsPort);
        QFETCH(bool, connects);
        QFETCH(bool, tls);
        // An empty ca matches neither line, so the variable stays unset.
        if (ca == "file") ::setenv("TAMBREL_TLS_CA", m_certs.strCaFile.c_str(), 1);
        if (ca == "folder") ::setenv("TAMBREL_TLS_CA", m_certs.strCaFolder.c_str(), 1);
        CTambrelDlg dlg;
        QCOMPARE(ConnectDlg(dlg, host, tlsPort ? m_wTls : m_wPlain), connects);
        QCOMPARE(dlg.m_connection.IsTls(), tls);
        if (connects) {
            QVERIFY(dlg.m_connection.Authenticate(std::string_view("nobody"), std::string_view("x")) == false);
            QVERIFY(dlg.m_connection.IsConnected());  // a refused user, yet an answer over this transport
        } else if (host.startsWith("tls", Qt::CaseInsensitive)) {
            // The specific code tells a TLS failure from an ordinary refused connection.
            QCOMPARE(dlg.m_connection.LastError(), CSQLiteConnection::kErrorTls);
            QVERIFY(qobject_cast<QPushButton*>(dlg.Control(IDC_CONNECT))->isEnabled());
        }
    }

    void prefixIsMatchedOnlyAtTheStart() {
        QVERIFY(HasTlsPrefix(u"tls://h"));
        // The prefix alone counts, even with no host behind it.
        QVERIFY(HasTlsPrefix(u"Tls://"));
        QVERIFY(!HasTlsPrefix(u"tls:/h"));
        QVERIFY(!HasTlsPrefix(u" tls://h"));
        // Shorter than the prefix, so the comparison must cope with text that ends early.
        QVERIFY(!HasTlsPrefix(u"tl"));
    }
};

// The dialog needs an application object, which this main creates before running the slots.
QTEST_MAIN(TestTambrelTls)
#include "tambrel_tls_test.moc"
