// The TLS port of the real server program, used through the real client library: the whole flow
// inside TLS beside an unchanged plain port, which trust connects to which certificate, peers on
// the wrong port, TlsOnly, set-up errors at start, kills and SIGTERM during a handshake and during
// a long query, and a certificate renewed on SIGHUP while connections stay up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "server_process.h"
#include "sqlite_connection.h"
#include "testutil.h"
#include "tls_certs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testserver::RawClient;
using testserver::ServerProcess;
using testserver::WaitFor;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A query that runs until it is stopped.
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

using testserver::Outcome;

// Runs a program (by default the server program's copy in dir, for an administration command)
// with args, its output in dir, bounded in time.
Outcome RunCommand(const fs::path& dir, const std::vector<std::string>& args, std::string exe = "") {
    std::vector<std::string> argv{exe.empty() ? (dir / "quorvel").string() : exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return testserver::RunCommand(dir, argv);
}

class TlsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pCertDir = new testutil::TempDir;
        s_certs = testtls::Make(s_pCertDir->path);
    }
    static void TearDownTestSuite() {
        delete s_pCertDir;
        s_pCertDir = nullptr;
    }

    // Settings.ini of one user with a TLS port serving kp, plus extra lines for [Quorvel].
    std::string Settings(const testtls::KeyPair& kp, const std::string& strExtra = "") const {
        return testserver::OneUserSettings(m_port, "TlsPort=" + std::to_string(m_tlsPort) + "\nTlsCertificate=" +
                                                       kp.strCert + "\nTlsKey=" + kp.strKey + "\n" + strExtra);
    }

    bool StartServer(const std::string& strSettings) {
        m_pServer = std::make_unique<ServerProcess>(m_dir.path, strSettings);
        return m_pServer->Start(m_port);
    }

    // A client for the TLS port trusting the test CA (or as told), not yet connected.
    std::unique_ptr<CSQLiteConnection> Client(const std::string& strHost = "127.0.0.1",
                                              const std::string& strCa = s_certs.strCaFile, bool bVerify = true) const {
        auto c = std::make_unique<CSQLiteConnection>();
        c->SetHost(std::string_view(strHost));
        c->m_wPort = m_tlsPort;
        c->SetTls(true);
        c->SetTlsCa(strCa);
        c->SetTlsVerify(bVerify);
        c->SetTimeouts(10000, 20000);
        return c;
    }

    static bool Authenticate(CSQLiteConnection& c) {
        return c.Authenticate(std::string_view(testserver::kUser), std::string_view(testserver::kDigest));
    }

    static std::string Reason(const CSQLiteConnection& c) { return c.LastErrorTextUtf8() ? c.LastErrorTextUtf8() : ""; }

    static testutil::TempDir* s_pCertDir;
    static testtls::Certs s_certs;
    testutil::TempDir m_dir;
    std::uint16_t m_port = testutil::FreePort();
    std::uint16_t m_tlsPort = testutil::FreePort();
    std::unique_ptr<ServerProcess> m_pServer;
};

testutil::TempDir* TlsE2E::s_pCertDir = nullptr;
testtls::Certs TlsE2E::s_certs;

TEST_F(TlsE2E, TheWholeFlowRunsInsideTlsAndThePlainPortIsUnchanged) {
    ASSERT_NE(m_port, m_tlsPort);
    ASSERT_TRUE(StartServer(Settings(s_certs.good))) << m_pServer->Output();
    for (const char* strHost : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(strHost);
        auto c = Client(strHost);
        ASSERT_TRUE(c->Connect()) << Reason(*c);
        EXPECT_TRUE(c->IsTls());
        EXPECT_TRUE(Authenticate(*c));
        const std::string strDb = m_dir / (std::string("flow-") + strHost + ".db");
        ASSERT_TRUE(c->Open(std::string_view(strDb)));
        EXPECT_TRUE(c->Exec(std::string_view("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'one'), (2, 'two')")));
        EXPECT_EQ(c->Changes(), 2);
        EXPECT_EQ(c->LastInsertRowid(), 2);
        CSQLiteTablePtr t = c->GetTable(std::string_view("SELECT a, b FROM t ORDER BY a"));
        ASSERT_EQ(t->GetRowCount(), 2);
        ASSERT_EQ(t->GetColCount(), 2);
        ASSERT_TRUE(t->MoveFirst());
        EXPECT_STREQ(t->GetValueUtf8(1), "one");
        const std::string strBig(200000, 'z');  // a reply of many TLS records
        t = c->GetTable(std::string_view("SELECT '" + strBig + "'"));
        ASSERT_TRUE(t->MoveFirst());
        EXPECT_EQ(std::string(t->GetValueUtf8(0)), strBig);
        EXPECT_FALSE(c->Exec(std::string_view("SELECT * FROM missing")));
        EXPECT_TRUE(Contains(Reason(*c), "no such table")) << Reason(*c);
        auto v = c->LibVersionUtf8();
        ASSERT_TRUE(v);
        EXPECT_TRUE(std::regex_match(*v, std::regex("3\\.[0-9.]+")));
        EXPECT_TRUE(c->Close());
        EXPECT_TRUE(c->IsConnected());
    }
    // The plain port serves as it always did, at the same time.
    RawClient plain(m_port);
    EXPECT_TRUE(plain.Auth());
    EXPECT_TRUE(plain.Ping());
    EXPECT_EQ(m_pServer->Stop(SIGTERM), 0) << m_pServer->Output();
}

// Client settings x server certificate: connects, or fails with the reason.
TEST_F(TlsE2E, ClientSettingsAgainstServerCertificates) {
    struct Server {
        const char* strName;
        const testtls::KeyPair testtls::Certs::*pKeys;
    };
    struct Case {
        const char* strClient;
        std::string strHost, strCa;
        bool bVerify;
        // For the good, the expired and the other-name certificate: null connects, else the reason.
        const char* aReason[3];
    };
    const Server servers[] = {
        {"good", &testtls::Certs::good}, {"expired", &testtls::Certs::expired}, {"other name", &testtls::Certs::otherName}};
    const Case cases[] = {
        {"CA file, address", "127.0.0.1", s_certs.strCaFile, true, {nullptr, "certificate has expired", "mismatch"}},
        {"CA file, name", "localhost", s_certs.strCaFile, true, {nullptr, "certificate has expired", "mismatch"}},
        {"CA folder", "localhost", "", true, {nullptr, "certificate has expired", "mismatch"}},
        {"another CA",
         "localhost",
         s_certs.strOtherCaFile,
         true,
         {"unable to get local issuer", "unable to get local issuer", "unable to get local issuer"}},
        {"verification off", "localhost", s_certs.strCaFile, false, {nullptr, nullptr, nullptr}},
    };
    testutil::TempDir dirs[3];
    std::unique_ptr<ServerProcess> procs[3];
    std::uint16_t tlsPorts[3];
    for (int i = 0; i < 3; ++i) {
        m_port = testutil::FreePort();
        tlsPorts[i] = m_tlsPort = testutil::FreePort();
        procs[i] = std::make_unique<ServerProcess>(dirs[i].path, Settings(s_certs.*(servers[i].pKeys)));
        ASSERT_TRUE(procs[i]->Start(m_port)) << procs[i]->Output();
    }
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.strClient) + " against the " + servers[i].strName + " certificate");
            m_tlsPort = tlsPorts[i];
            auto conn = Client(c.strHost, c.strCa, c.bVerify);
            if (c.strCa.empty()) conn->SetTlsCa("", s_certs.strCaFolder);
            const bool bOk = conn->Connect();
            if (!c.aReason[i]) {
                ASSERT_TRUE(bOk) << Reason(*conn);
                EXPECT_TRUE(Authenticate(*conn));
            } else {
                EXPECT_FALSE(bOk);
                EXPECT_FALSE(conn->IsConnected());
                EXPECT_EQ(conn->Socket(), -1);
                EXPECT_EQ(conn->LastError(), CSQLiteConnection::kErrorTls);
                EXPECT_TRUE(Contains(Reason(*conn), c.aReason[i])) << Reason(*conn);
            }
        }
    }
    // The system's trust store is the default, and it does not know the test CA.
    m_tlsPort = tlsPorts[0];
    auto conn = Client("localhost", "");
    EXPECT_FALSE(conn->Connect());
    EXPECT_TRUE(Contains(Reason(*conn), "does not verify")) << Reason(*conn);
    for (auto& p : procs) EXPECT_EQ(p->Stop(SIGTERM), 0);
}

TEST_F(TlsE2E, APeerOnTheWrongPortFailsFast) {
    ASSERT_TRUE(StartServer(Settings(s_certs.good))) << m_pServer->Output();
    // A plain client's first request on the TLS port: no reply, the connection ends at once.
    RawClient plain(m_tlsPort, 10000);
    auto t0 = Clock::now();
    EXPECT_FALSE(plain.Auth());
    EXPECT_LT(Clock::now() - t0, 5s);

    // A TLS client on the plain port: Connect says no, fast, with a reason, and leaves nothing open.
    auto c = Client();
    c->m_wPort = m_port;
    c->SetTimeouts(0, 0);  // no time-out of the caller's: the bound is the library's own
    t0 = Clock::now();
    EXPECT_FALSE(c->Connect());
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(c->LastError(), CSQLiteConnection::kErrorTls);
    EXPECT_TRUE(Contains(Reason(*c), "during the handshake")) << Reason(*c);
    EXPECT_EQ(c->Socket(), -1);

    // The server is none the worse for either.
    EXPECT_TRUE(RawClient(m_port).Auth());
    auto ok = Client();
    EXPECT_TRUE(ok->Connect()) << Reason(*ok);
    EXPECT_TRUE(Authenticate(*ok));
}

TEST_F(TlsE2E, TlsOnlyServesNoPlainPort) {
    m_pServer = std::make_unique<ServerProcess>(m_dir.path, Settings(s_certs.good, "TlsOnly=1\n"));
    m_pServer->Start(m_port, {"/start"}, 0);  // nothing listens there: no wait for it
    auto c = Client();
    ASSERT_TRUE(WaitFor([&] { return c->Connect(); }, 20000)) << Reason(*c) << m_pServer->Output();
    EXPECT_TRUE(Authenticate(*c));
    EXPECT_EQ(testutil::ConnectLoopback(m_port), -1) << "no plain listener";
    Outcome o = RunCommand(m_dir.path, {"/status"});
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("\ntls port +" + std::to_string(m_tlsPort) + "\n"))) << o.strOut;
    EXPECT_EQ(m_pServer->Stop(SIGTERM), 0) << m_pServer->Output();
}

TEST_F(TlsE2E, ACertificateOrKeyThatCannotBeLoadedStopsTheStart) {
    const std::string strMissing = m_dir / "missing.crt";
    const std::string strGarbage = m_dir / "garbage.key";
    testserver::WriteFile(strGarbage, "not a key\n");
    struct Case {
        const char* strName;
        std::string strSettings;
        std::vector<std::string> aSays;
    };
    const Case cases[] = {
        {"missing certificate",
         Settings({strMissing, s_certs.good.strKey}),
         {"cannot load the TLS certificate " + strMissing, "No such file"}},
        {"a key that is no key", Settings({s_certs.good.strCert, strGarbage}), {"cannot load the TLS key " + strGarbage}},
        {"another certificate's key",
         Settings({s_certs.good.strCert, s_certs.expired.strKey}),
         {"TLS key " + s_certs.expired.strKey, "key values mismatch"}},
        {"no key named", Settings({s_certs.good.strCert, ""}), {"needs both TlsCertificate and TlsKey"}},
        {"TlsOnly without a port",
         "[Quorvel]\nServerPort=" + std::to_string(m_port) + "\nTlsOnly=1\n",
         {"TlsOnly=1 needs a TlsPort"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strName);
        ServerProcess p(m_dir.path, c.strSettings);
        p.Start(m_port, {"/start"}, 0);
        ASSERT_TRUE(WaitFor([&] { return p.Exited(); }, 20000));
        EXPECT_EQ(p.Stop(), 1);
        for (const std::string& s : c.aSays) EXPECT_TRUE(Contains(p.Output(), s)) << p.Output();
    }
}

// A handshake that never completes holds its connection until a kill or the shutdown ends it.
TEST_F(TlsE2E, KillAndSigtermEndAHandshakeInProgress) {
    ASSERT_TRUE(StartServer(Settings(s_certs.good))) << m_pServer->Output();
    RawClient silent(m_tlsPort, 10000);
    ASSERT_TRUE(silent.IsOpen());
    Outcome o;
    ASSERT_TRUE(WaitFor([&] { return Contains((o = RunCommand(m_dir.path, {"/conns"})).strOut, " tls "); }, 10000))
        << o.strOut;
    EXPECT_TRUE(std::regex_search(o.strOut, std::regex("127\\.0\\.0\\.1:[0-9]+ tls "))) << o.strOut;
    o = RunCommand(m_dir.path, {"/conns", "/json"});
    EXPECT_TRUE(Contains(o.strOut, "\"tls\":true")) << o.strOut;
    auto t0 = Clock::now();
    o = RunCommand(m_dir.path, {"/killall"});
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(silent.EndedWithoutReply());
    EXPECT_LT(Clock::now() - t0, 10s);

    RawClient silent2(m_tlsPort, 10000);
    ASSERT_TRUE(WaitFor([&] { return Contains(RunCommand(m_dir.path, {"/conns"}).strOut, " tls "); }, 10000));
    t0 = Clock::now();
    EXPECT_EQ(m_pServer->Stop(SIGTERM), 0) << m_pServer->Output();
    EXPECT_LT(Clock::now() - t0, 15s);
    EXPECT_TRUE(silent2.EndedWithoutReply());
}

TEST_F(TlsE2E, KillAndSigtermEndALongQueryOverTls) {
    ASSERT_TRUE(StartServer(Settings(s_certs.good))) << m_pServer->Output();
    auto run = [this](CSQLiteConnection& c) {
        EXPECT_TRUE(c.Connect()) << Reason(c);
        EXPECT_TRUE(Authenticate(c));
        EXPECT_TRUE(c.Open(std::string_view(m_dir / "long.db")));
        return std::async(std::launch::async, [&c] { return c.Exec(std::string_view(kEndlessQuery)); });
    };
    auto c1 = Client();
    c1->SetTimeouts(10000, 0);
    auto f1 = run(*c1);
    Outcome o;
    std::smatch m;
    ASSERT_TRUE(WaitFor(
        [&] {
            o = RunCommand(m_dir.path, {"/conns"});
            return std::regex_search(o.strOut, m, std::regex("\n([0-9]+) +127\\.0\\.0\\.1:[0-9]+ tls +dba "));
        },
        10000))
        << o.strOut;
    std::this_thread::sleep_for(300ms);  // the query is running
    EXPECT_EQ(f1.wait_for(0s), std::future_status::timeout);
    o = RunCommand(m_dir.path, {"/kill:" + m[1].str()});
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    ASSERT_EQ(f1.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(f1.get());
    EXPECT_FALSE(c1->IsConnected());

    auto c2 = Client();
    c2->SetTimeouts(10000, 0);
    auto f2 = run(*c2);
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    EXPECT_EQ(m_pServer->Stop(SIGTERM), 0) << m_pServer->Output();
    EXPECT_LT(Clock::now() - t0, 15s);
    ASSERT_EQ(f2.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(f2.get());
}

// A renewed certificate is taken on SIGHUP: new connections get it, live ones go on, and a file
// that cannot be loaded leaves the old one in use.
TEST_F(TlsE2E, SighupReloadsTheCertificateWithoutDroppingConnections) {
    const std::string strCert = m_dir / "server.crt", strKey = m_dir / "server.key";
    fs::copy_file(s_certs.good.strCert, strCert);
    fs::copy_file(s_certs.good.strKey, strKey);
    ASSERT_TRUE(StartServer(Settings({"server.crt", "server.key"}))) << m_pServer->Output();  // beside Settings.ini

    auto live = Client();
    ASSERT_TRUE(live->Connect()) << Reason(*live);
    ASSERT_TRUE(Authenticate(*live));
    ASSERT_TRUE(live->Open(std::string_view(m_dir / "live.db")));
    EXPECT_FALSE(Client("127.0.0.1", s_certs.strOtherCaFile)->Connect()) << "not yet the second CA's";

    // The renewal: the second CA's certificate under the same file names.
    fs::copy_file(s_certs.byOtherCa.strCert, strCert, fs::copy_options::overwrite_existing);
    fs::copy_file(s_certs.byOtherCa.strKey, strKey, fs::copy_options::overwrite_existing);
    ::kill(m_pServer->Pid(), SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return Client("127.0.0.1", s_certs.strOtherCaFile)->Connect(); }, 10000))
        << m_pServer->Output();
    EXPECT_FALSE(Client()->Connect()) << "the old certificate is no longer served";
    EXPECT_TRUE(live->Exec(std::string_view("CREATE TABLE kept(x)"))) << "the live connection goes on";
    EXPECT_TRUE(Contains(m_pServer->Output(), "tls certificate reloaded")) << m_pServer->Output();

    // A broken renewal keeps the certificate in use.
    testserver::WriteFile(strKey, "broken\n");
    ::kill(m_pServer->Pid(), SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return Contains(m_pServer->Output(), "tls certificate not reloaded"); }, 10000))
        << m_pServer->Output();
    auto after = Client("127.0.0.1", s_certs.strOtherCaFile);
    EXPECT_TRUE(after->Connect()) << Reason(*after);
    EXPECT_TRUE(Authenticate(*after));
    EXPECT_TRUE(live->Exec(std::string_view("INSERT INTO kept VALUES (1)")));
    EXPECT_EQ(m_pServer->Stop(SIGTERM), 0) << m_pServer->Output();
}

#ifdef QV_SHELL_PATH
// The terminal shell on the TLS port: --tls with a CA, the reason of a failed handshake, and
// plain as before without it.
TEST_F(TlsE2E, TheTerminalShellSpeaksTls) {
    ASSERT_TRUE(StartServer(Settings(s_certs.good))) << m_pServer->Output();
    const std::string strPw = m_dir / "pw.txt";
    testserver::WriteFile(strPw, "pw\n");
    auto shell = [&](std::vector<std::string> extra, std::uint16_t port) {
        std::vector<std::string> args{
            "-h",  "127.0.0.1",         "-p",    std::to_string(port), "-U",   testserver::kUser, "--password-file",
            strPw, "--connect-timeout", "10000", "--timeout",          "20000"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-d", m_dir / "shell.db", "-c", "select 40 + 2 as answer;"});
        return RunCommand(m_dir.path, args, QV_SHELL_PATH);
    };
    Outcome o = shell({"--tls-ca", s_certs.strCaFile}, m_tlsPort);
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(o.strOut, "answer\n------\n42\n(1 row)\n")) << o.strOut;
    o = shell({"--tls-ca", s_certs.strCaFolder}, m_tlsPort);
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    o = shell({"--tls-ca", s_certs.strOtherCaFile}, m_tlsPort);
    EXPECT_EQ(o.iExit, 2);
    EXPECT_TRUE(Contains(o.strErr, "certificate does not verify")) << o.strErr;
    o = shell({"--tls-no-verify"}, m_tlsPort);
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    o = shell({"--tls-ca", s_certs.strCaFile}, m_port);  // TLS to the plain port
    EXPECT_EQ(o.iExit, 2);
    EXPECT_TRUE(Contains(o.strErr, "TLS handshake failed")) << o.strErr;
    o = shell({}, m_port);
    EXPECT_EQ(o.iExit, 0) << o.strErr;
    EXPECT_TRUE(Contains(o.strOut, "answer\n------\n42\n(1 row)\n")) << o.strOut;
}
#endif

}  // namespace
