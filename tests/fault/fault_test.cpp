// Faults from peers, files and signals against the real server program: whatever one connection
// does, the others keep being served, the offending one alone ends, and the server neither
// crashes nor hangs, keeps its users and port, and leaves its settings file whole.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "server_process.h"

using namespace testserver;
using testutil::Cat;
using testutil::TempDir;

namespace {

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = FreePort();
        m_server = std::make_unique<ServerProcess>(m_dir.path, OneUserSettings(m_port));
        ASSERT_TRUE(m_server->Start(m_port)) << m_server->Output();
    }
    void TearDown() override {
        if (m_server) {
            const int rc = m_server->Stop();
            EXPECT_EQ(rc, 0) << "server output:\n" << m_server->Output();
        }
    }
    // A client that authenticated and opened a database of its own in the test folder.
    RawClient Worker(const std::string& name) {
        RawClient c(m_port);
        EXPECT_TRUE(c.Auth());
        EXPECT_TRUE(c.Open(m_dir / (name + ".db")));
        return c;
    }

    TempDir m_dir;
    std::uint16_t m_port = 0;
    std::unique_ptr<ServerProcess> m_server;
};

TEST_F(FaultTest, ClientVanishingMidFrameEndsOnlyItsConnection) {
    RawClient other = Worker("other");
    ASSERT_TRUE(other.Exec("create table t(a)"));
    struct Row {
        const char* name;
        Bytes bytes;
    };
    const Row rows[] = {
        {"inside the length word", {0x10, 0x00}},
        {"inside the body", Cat({Int(40), Bytes{8}, Str("insert into t")})},
        {"inside a long string", Cat({Int(300), Bytes{8, 0xFF}, Int(290), Bytes(20, 'a')})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool reset : {false, true}) {
            RawClient c(m_port);
            ASSERT_TRUE(c.Auth());
            ASSERT_TRUE(c.Send(row.bytes));
            reset ? c.Abort() : c.Close();
            EXPECT_TRUE(other.Exec("insert into t values(1)"));
        }
    }
    EXPECT_EQ(other.RowCount("select a from t"), 6);
}

TEST_F(FaultTest, LengthWordWithoutBodyDoesNotHoldUpOthers) {
    std::vector<RawClient> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.emplace_back(m_port);
        ASSERT_TRUE(stalled.back().Send(Int(100 + i)));  // the body never comes
    }
    std::atomic<int> served{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 4; ++t)
        others.emplace_back([&, t] {
            RawClient c(m_port, 5000);
            for (int i = 0; i < 25; ++i)
                if (c.Ping()) ++served;
            if (c.Auth() && c.Open(m_dir / ("o" + std::to_string(t) + ".db")) && c.Exec("create table x(a)")) ++served;
        });
    for (auto& th : others) th.join();
    EXPECT_EQ(served.load(), 4 * 26);
    // The stalled connections are still open and still waiting for their bodies: finishing one
    // with a whole request gets its reply.
    ASSERT_TRUE(stalled[0].Send(Cat({Bytes{0}, Bytes(99, 0)})));
    Bytes body;
    EXPECT_TRUE(testutil::RecvFrame(stalled[0].Fd(), body));
    EXPECT_EQ(IntAt(body, 0), 0);
}

TEST_F(FaultTest, BadFramesEndTheirConnectionWithoutReply) {
    RawClient other = Worker("other");
    struct Row {
        const char* name;
        Bytes bytes;
    };
    const Row rows[] = {
        {"length 1,048,577", Cat({Int(1048577), Bytes(64, 0)})},
        {"length -1", Cat({Int(-1), Bytes(64, 0)})},
        {"length INT32_MIN", Int(INT32_MIN)},
        {"length INT32_MAX", Int(INT32_MAX)},
        {"empty body", Int(0)},
        {"request code 10", Request(10)},
        {"request code 255", Request(255, Bytes(8, 1))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient c(m_port);
        ASSERT_TRUE(c.Auth());
        ASSERT_TRUE(c.Send(row.bytes));
        EXPECT_TRUE(c.EndedWithoutReply());
        EXPECT_TRUE(other.Ping());
    }
    // A length of exactly 1,048,576 is a request like any other.
    RawClient big(m_port);
    EXPECT_EQ(big.Status(Frame(Cat({Bytes{0}, Bytes(1048575, 0)}))), 0);
    // A malformed argument is answered with STATUS_EXCEPTION and the connection goes on.
    EXPECT_EQ(other.Status(Frame(Bytes{8, 0xFF, 0x10, 0, 0, 0, 'a'})), 7);
    EXPECT_TRUE(other.Exec("create table still_here(a)"));
}

TEST_F(FaultTest, ConnectStormWithConnectionsEndingMidWayLeavesNothingBehind) {
    RawClient probe(m_port);
    ASSERT_TRUE(probe.Ping());
    const long idleFds = OpenDescriptors(m_server->Pid());
    const long idleThreads = ProcStatus(m_server->Pid(), "Threads");

    constexpr int kThreads = 8, kRounds = 60;
    std::atomic<int> served{0}, failures{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < kThreads; ++t)
        storm.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                RawClient c(m_port, 5000);
                if (!c.IsOpen()) {
                    ++failures;
                    continue;
                }
                // clang-format off
                switch ((t + i) % 5) {
                    case 0: c.Close(); break;                    // connect and go
                    case 1: c.Send({0x05, 0x00}); c.Abort(); break;  // half a length word, reset
                    case 2:                                          // served, then ended by the server
                        if (c.Ping() && c.Send(Request(10)) && c.EndedWithoutReply()) ++served;
                        else ++failures;
                        break;
                    case 3:
                        if (c.Auth() && c.Status(Request(7)) == 0) ++served;
                        else ++failures;
                        c.Abort();
                        break;
                    default: c.Send(Cat({Request(0), Request(0), Int(7)})); c.Close(); break;
                }
                // clang-format on
            }
        });
    for (auto& th : storm) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(served.load(), kThreads * kRounds * 2 / 5);
    EXPECT_TRUE(probe.Ping());
    // Every ended connection gave back its descriptor and its thread.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors(m_server->Pid()) <= idleFds; }, 10000))
        << "descriptors: idle " << idleFds << ", now " << OpenDescriptors(m_server->Pid());
    EXPECT_TRUE(WaitFor([&] { return ProcStatus(m_server->Pid(), "Threads") <= idleThreads; }, 10000))
        << "threads: idle " << idleThreads << ", now " << ProcStatus(m_server->Pid(), "Threads");
}

TEST_F(FaultTest, SigtermWhileClientsAreBusySavesUsersAndPort) {
    std::atomic<bool> stop{false};
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 6; ++t)
        busy.emplace_back([&, t] {
            RawClient c = Worker("busy" + std::to_string(t));
            if (!c.Exec("create table t(a)")) return;
            while (!stop && c.Exec("insert into t values(1)")) ++acknowledged;
        });
    RawClient stalled(m_port);
    ASSERT_TRUE(stalled.Send(Int(50)));  // mid-frame when the stop comes
    ASSERT_TRUE(WaitFor([&] { return acknowledged.load() > 60; }, 20000));

    EXPECT_EQ(m_server->Stop(SIGTERM), 0) << m_server->Output();
    stop = true;
    for (auto& th : busy) th.join();  // their connections ended: no request waits for ever
    m_server.reset();

    // The users and the port were written back, and a new start serves the same user.
    const std::string saved = ReadFile(m_dir / "Settings.ini");
    EXPECT_NE(saved.find("ServerPort=" + std::to_string(m_port)), std::string::npos) << saved;
    ServerProcess again(m_dir.path, saved);
    ASSERT_TRUE(again.Start(m_port)) << again.Output();
    RawClient c(m_port);
    EXPECT_TRUE(c.Auth());
    // Every write the server acknowledged before the stop is in the files.
    std::int32_t rows = 0;
    for (int t = 0; t < 6; ++t) {
        ASSERT_TRUE(c.Open(m_dir / ("busy" + std::to_string(t) + ".db")));
        rows += c.RowCount("select a from t");
    }
    EXPECT_GE(rows, acknowledged.load());
    EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Output();
}

// The settings file lies beside the program, so the program goes on the small file system too.
TEST(FaultDisk, FullDiskAtShutdownKeepsTheOldSettingsWhole) {
    TempDir dir;
    const auto exeSize = std::filesystem::file_size(QV_QUORVEL_PATH);
    // Room for the program and a little more; the test then fills the rest itself.
    const std::string opts = "size=" + std::to_string((exeSize / 4096 + 512) * 4096);
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, opts.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{dir.path.string()};

    const std::uint16_t port = FreePort();
    // Spelled unlike the way the server writes it, so any rewrite would show.
    const std::string original = "; kept as it is\n[Quorvel]\nServerPort=" + std::to_string(port) +
                                 "\nNumUsers=1\n[Quorvel_User0]\nUserName=" + kUser + "\nPassWord=" + kDigest +
                                 "\nRights=7\n";
    {
        std::optional<ServerProcess> pServer;
        try {
            pServer.emplace(dir.path, original);
        } catch (const std::filesystem::filesystem_error& e) {
            GTEST_SKIP() << "the program cannot be copied onto the small disk here: " << e.what();
        }
        ServerProcess& server = *pServer;
        ASSERT_TRUE(server.Start(port)) << server.Output();
        RawClient c(port);
        ASSERT_TRUE(c.Auth());

        // Fill what is left of the disk.
        FILE* f = std::fopen((dir / "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        FILE* g = std::fopen((dir / "probe").c_str(), "wb");
        const bool bFull = !g || std::fputc('x', g) == EOF || std::fflush(g) != 0;
        if (g) std::fclose(g);
        ASSERT_TRUE(bFull) << "the disk did not fill";

        // The save that could not be made is the exit status, and the log says so.
        EXPECT_EQ(server.Stop(SIGTERM), 1) << server.Output();
        EXPECT_TRUE(testutil::FindEvent(testutil::ParseLog(server.Output()), "settings not saved")) << server.Output();
    }
    EXPECT_EQ(ReadFile(dir / "Settings.ini"), original);
    std::filesystem::remove(dir / "filler");
    // With room again the kept file still starts the server with its user.
    ServerProcess again(dir.path, original);
    ASSERT_TRUE(again.Start(port)) << again.Output();
    EXPECT_TRUE(RawClient(port).Auth());
    EXPECT_EQ(again.Stop(SIGTERM), 0);
}

TEST(FaultSettings, DamagedSettingsStillServeTheValidUsers) {
    const std::string dba = std::string("UserName=") + kUser + "\nPassWord=" + kDigest + "\nRights=7\n";
    struct Row {
        const char* name;
        std::string body;  // after the [Quorvel] line with the port
        bool bDbaValid;    // dba/pw authenticates
        bool bQValid;      // q/q authenticates
    };
    const std::string q = std::string("UserName=q\nPassWord=") + kDigestQ + "\nRights=1\n";
    const Row rows[] = {
        {"garbage lines",
         "NumUsers=2\n\x01\x02 junk ]]] [[[\n=\n==x\n[Quorvel_User0]\n" + dba + "this is no key\n[Quorvel_User1]\nnoise\n" +
             q,
         true, true},
        {"huge NumUsers", "NumUsers=99999999999999999999\n[Quorvel_User0]\n" + dba + "[Quorvel_User4000000000]\n" + q, true,
         true},
        {"negative NumUsers", "NumUsers=-3\n[Quorvel_User0]\n" + dba, false, false},
        {"NumUsers not a number", "NumUsers=lots\n[Quorvel_User0]\n" + dba, false, false},
        {"duplicate names",
         "NumUsers=3\n[Quorvel_User0]\nUserName=DBA\nPassWord=wrong\nRights=7\n[Quorvel_User1]\n" + q + "[Quorvel_User2]\n" +
             dba,
         true, true},
        {"missing keys",
         "NumUsers=4\n[Quorvel_User0]\nUserName=dba\nRights=7\n[Quorvel_User1]\nPassWord=x\n"
         "[Quorvel_User2]\n" +
             q + "[Quorvel_User3]\n" + dba,
         true, true},
        {"no rights key",
         "NumUsers=2\n[Quorvel_User0]\nUserName=dba\nPassWord=" + std::string(kDigest) + "\n[Quorvel_User1]\n" + q, false,
         true},
        {"overlong values",
         "NumUsers=2\n[Quorvel_User0]\nUserName=" + std::string(5000, 'n') + "\nPassWord=" + std::string(100000, 'd') +
             "\nRights=7\n[Quorvel_User1]\n" + dba,
         true, false},
        // Regression (found by fuzz_ini_users): a comment line ended by a lone CR was put back at
        // the end of the file on save, and the next load read what followed the CR as keys of the
        // last user section, losing that user after one restart.
        {"comment ended by lone CRs", "NumUsers=1\n[Quorvel_User0]\n" + dba + "[Quorvel]\n; old note\rUserName=\rRights=0\r",
         true, false},
        {"binary and bad UTF-8",
         std::string("NumUsers=2\n[Quorvel_User0]\nUserName=\xff\xfe\xc3\nPassWord=\xed\xa0\x80\n"
                     "Rights=7\n[Quorvel_User1]\n") +
             dba + std::string(300, '\0'),
         true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::uint16_t port = FreePort();
        const std::string settings = "[Quorvel]\nServerPort=" + std::to_string(port) + "\n" + row.body;
        for (int start = 0; start < 2; ++start) {  // and again from the file the first run saved
            SCOPED_TRACE(start == 0 ? "first start" : "after its own save");
            ServerProcess server(dir.path, start == 0 ? settings : ReadFile(dir / "Settings.ini"));
            ASSERT_TRUE(server.Start(port)) << server.Output();
            RawClient c(port);
            EXPECT_TRUE(c.Ping());
            EXPECT_EQ(c.Auth(), row.bDbaValid);
            EXPECT_EQ(c.Auth("q", kDigestQ), row.bQValid);
            EXPECT_FALSE(c.Auth("nobody", kDigest));
            EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
        }
    }
}

}  // namespace

namespace {

TEST(FaultCommandLine, GarbageArgumentsNeitherStopNorHangTheServer) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool bServes;  // listening (else it ends by itself, having only shown a box)
    };
    const Row rows[] = {
        {"unknown and odd arguments", {"/start", "/nonsense", "", "-x", "/port", "/port:", "\xff\xfe\xc3", "/start"}, true},
        {"port numbers out of range", {"/PORT:99999999999999999999", "/port:-70000", "/port: +12ab", "/start"}, true},
        {"a very long argument", {std::string(100000, 'a'), "/start", "/port:" + std::string(5000, '9')}, true},
        {"many arguments",
         [] {
             std::vector<std::string> v(5000, "/minimize");
             v.push_back("/start");
             return v;
         }(),
         true},
        {"help among garbage", {"/start", "/?", "\x01\x02", "/HELP"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::uint16_t port = FreePort();
        const std::string settings = OneUserSettings(port);
        ServerProcess server(dir.path, settings);
        std::vector<std::string> args = row.args;
        if (!row.bServes) {
            // Nothing listens: the program must end by itself, as a command-line tool does.
            ASSERT_FALSE(server.Start(port, args, 1500));
            EXPECT_EQ(server.WaitExit(20000), 0) << server.Output();
            continue;
        }
        ASSERT_TRUE(server.Start(port, args)) << server.Output();
        RawClient c(port);
        EXPECT_TRUE(c.Auth());
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
        // "ServerPort" in the file wins over "/port:", and the users are kept.
        const std::string saved = ReadFile(dir / "Settings.ini");
        EXPECT_NE(saved.find("ServerPort=" + std::to_string(port)), std::string::npos) << saved;
        EXPECT_NE(saved.find(kDigest), std::string::npos) << saved;
    }
}

TEST(FaultCommandLine, RepeatedStopSignalsStillEndCleanly) {
    TempDir dir;
    const std::uint16_t port = FreePort();
    ServerProcess server(dir.path, OneUserSettings(port));
    ASSERT_TRUE(server.Start(port)) << server.Output();
    RawClient busy(port);
    ASSERT_TRUE(busy.Auth());
    ::kill(server.Pid(), SIGINT);
    ::kill(server.Pid(), SIGTERM);
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    EXPECT_NE(ReadFile(dir / "Settings.ini").find(kDigest), std::string::npos);
}

// Settings.ini that is not a plain readable file: the server still starts (with no users),
// serves, and leaves whatever is there as it was. One it could not read it says so at start, and
// its stop ends with status 1, since the settings could not be written back.
TEST(FaultSettings, SettingsThatAreNoFileStillLetTheServerRun) {
    struct Row {
        const char* name;
        void (*make)(const std::string& path);
        const char* unreadable;  // the reason logged at start, or null when the file was read
    };
    const Row rows[] = {
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "it is a directory"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
        {"a dangling link", [](const std::string& p) { std::filesystem::create_symlink(p + ".nowhere", p); }, nullptr},
        {"empty", [](const std::string& p) { WriteFile(p, ""); }, nullptr},
        {"larger than a settings file can be",
         [](const std::string& p) { std::filesystem::resize_file((WriteFile(p, OneUserSettings(1)), p), 70u << 20); },
         "it is larger than 64 MiB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::uint16_t port = FreePort();
        ServerProcess server(dir.path, "");
        std::filesystem::remove(server.SettingsPath());
        row.make(server.SettingsPath());
        const auto kindBefore = std::filesystem::symlink_status(server.SettingsPath()).type();
        const auto sizeBefore =
            kindBefore == std::filesystem::file_type::regular ? std::filesystem::file_size(server.SettingsPath()) : 0;
        ASSERT_TRUE(server.Start(port, {"/start", "/port:" + std::to_string(port)})) << server.Output();
        RawClient c(port);
        EXPECT_TRUE(c.Ping());
        EXPECT_FALSE(c.Auth());
        EXPECT_EQ(server.Stop(SIGTERM), row.unreadable ? 1 : 0) << server.Output();
        const auto log = testutil::ParseLog(server.Output());
        const auto unreadable = testutil::FindEvent(log, "settings unreadable");
        EXPECT_EQ(unreadable.has_value(), row.unreadable != nullptr) << server.Output();
        if (unreadable && row.unreadable) {
            EXPECT_EQ(unreadable->priority, 3);
            EXPECT_EQ(unreadable->fields.at("reason"), row.unreadable);
            EXPECT_TRUE(testutil::FindEvent(log, "settings not saved", {{"reason", "it could not be read at start"}}))
                << server.Output();
        }
        // A directory or FIFO stays what it is (a missing target may be created as a file).
        if (kindBefore == std::filesystem::file_type::directory || kindBefore == std::filesystem::file_type::fifo) {
            EXPECT_EQ(std::filesystem::symlink_status(server.SettingsPath()).type(), kindBefore);
        }
        if (kindBefore == std::filesystem::file_type::regular && sizeBefore > 0) {
            EXPECT_EQ(std::filesystem::file_size(server.SettingsPath()), sizeBefore);
        }
    }
}

}  // namespace
