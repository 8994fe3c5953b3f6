// The control channel's pieces: its text format, its checks, its socket, the headless window
// thread's task queue, and the server side over a real engine, user store and Unix socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "admin_cli.h"
#include "control_protocol.h"
#include "control_server.h"
#include "digest.h"
#include "headless_ui.h"
#include "ini_auth.h"
#include "protocol.h"
#include "server_context.h"
#include "testutil.h"
#include "user_admin.h"

namespace {

using namespace std::chrono_literals;

// A field may hold the very characters that separate fields and lines, so they have to be escaped.
// Two empty fields must come back as two, not as none.
TEST(ControlProtocolTest, FieldsSurviveEscapingWhateverTheyHold) {
    const std::vector<std::vector<std::string>> cases = {
        {"users"}, {"adduser", "ann", std::string(128, 'a'), "7"}, {"a\tb", "line\nbreak", "back\\slash", "cr\r", ""},
        {"", ""},  {"\xc3\xa9t\xc3\xa9", "\\t is not a tab"},
    };
    for (const auto& fields : cases) {
        const std::string strLine = control::JoinFields(fields);
        // A line break left in the text would end the request early, as the channel reads one line
        // for each request.
        EXPECT_EQ(strLine.find_first_of("\n\r"), std::string::npos);
        EXPECT_EQ(control::SplitFields(strLine), fields) << strLine;
    }
    // A backslash at the end, or before a character that is no known escape, is refused rather
    // than taken literally.
    for (const char* bad : {"a\\", "a\\x", "\\0"}) EXPECT_FALSE(control::UnescapeField(bad)) << bad;
}

// A reply is a status line, its rows and a closing END line. The END line lets a reader tell a
// complete reply from one whose connection broke off.
TEST(ControlProtocolTest, RepliesReadBackWholeOrNotAtAll) {
    control::Reply ok;
    ok.m_rows = {{"ann", "7"}, {"b\tc", ""}};
    auto back = control::ParseReply(control::FormatReply(ok));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->m_bOk);
    EXPECT_EQ(back->m_rows, ok.m_rows);

    // The error text goes through the same escaping, so its tab and line break do not turn into
    // fields or rows.
    back = control::ParseReply(control::FormatReply(control::Reply::Error("no\tsuch\nuser")));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->m_bOk);
    EXPECT_EQ(back->m_strError, "no\tsuch\nuser");

    // Each text lacks one thing: everything, the END line, the last line break, the error text, a
    // known status, or a complete escape in a row.
    for (const char* cut : {"", "OK\n", "OK\nann\t7\n", "OK\nEND", "ERR\nEND\n", "MAYBE\nEND\n", "OK\nbad\\\nEND\n"})
        EXPECT_FALSE(control::ParseReply(cut)) << cut;
}

TEST(ControlProtocolTest, RightsAndNames) {
    // The digit is a sum of read 1, write 2 and create 4. Letters may come in any order and case,
    // but each only once: "cwr" is 4 + 2 + 1 = 7, while "rr" is refused. A lone "-" means no
    // rights.
    const struct {
        const char* strText;
        std::optional<std::int32_t> iRights;
    } rights[] = {{"0", 0},
                  {"7", 7},
                  {"5", 5},
                  {"r", 1},
                  {"RW", 3},
                  {"cwr", 7},
                  {"c", 4},
                  {"-", 0},
                  {"8", std::nullopt},
                  {"", std::nullopt},
                  {"rr", std::nullopt},
                  {"x", std::nullopt},
                  {"07", std::nullopt},
                  {"-1", std::nullopt},
                  {"rwcx", std::nullopt}};
    for (const auto& c : rights) EXPECT_EQ(control::ParseRights(c.strText), c.iRights) << c.strText;
    // The channel's own field takes the digit only.
    const struct {
        const char* strText;
        std::optional<std::int32_t> iRights;
    } numbers[] = {{"0", 0},
                   {"7", 7},
                   {"3", 3},
                   {"8", std::nullopt},
                   {"07", std::nullopt},
                   {"", std::nullopt},
                   {" 5", std::nullopt},
                   {"+5", std::nullopt},
                   {"r", std::nullopt},
                   {"-", std::nullopt}};
    for (const auto& c : numbers) EXPECT_EQ(control::RightsNumber(c.strText), c.iRights) << c.strText;

    // The limit is 31 UTF-16 units, not bytes: 30 letters and "é" take 32 bytes but 31 units, so
    // they pass. Blanks are allowed inside a name but not at its ends, and text that is not valid
    // UTF-8 is refused.
    const struct {
        std::string strName;
        bool bOk;
    } names[] = {{"ann", true},
                 {std::string(31, 'x'), true},
                 {std::string(32, 'x'), false},
                 {std::string(30, 'x') + "\xc3\xa9", true},           // 31 units
                 {std::string(30, 'x') + "\xf0\x9f\x98\x80", false},  // a pair makes 32
                 {"", false},
                 {" ann", false},
                 {"ann ", false},
                 {"an n", true},
                 {"a\tb", false},
                 {"a\nb", false},
                 {"\xff", false}};
    // The check returns a complaint, or nothing when the name is good, hence the negation.
    for (const auto& c : names) EXPECT_EQ(!control::CheckUserName(c.strName), c.bOk) << c.strName;

    // As with names, false means no complaint. A digest is exactly 128 characters long, and its
    // letters must be lower-case.
    EXPECT_FALSE(control::CheckDigest(PasswordDigestHex(u"pw")));
    EXPECT_TRUE(control::CheckDigest(std::string(127, 'a')));
    EXPECT_TRUE(control::CheckDigest(std::string(128, 'A')));
}

TEST(ControlProtocolTest, TheSocketIsNamedAfterTheSettingsFile) {
    auto place = control::SocketPlaceFor("/srv/q/Settings.ini", nullptr);
    EXPECT_EQ(place.m_strBeside, "/srv/q/Settings.ini.sock");
    EXPECT_EQ(place.m_strActual, place.m_strBeside);
    // An empty runtime folder counts the same as none: the socket stays beside the settings file.
    EXPECT_EQ(control::SocketPlaceFor("/srv/q/Settings.ini", "").m_strActual, place.m_strBeside);

    // Of a list separated by colons the first folder is used. The path beside the settings file is
    // still reported, so both places are known.
    auto inRun = control::SocketPlaceFor("/srv/q/Settings.ini", "/run/quorvel:/run/other");
    EXPECT_EQ(inRun.m_strBeside, "/srv/q/Settings.ini.sock");
    EXPECT_EQ(inRun.m_strActual.rfind("/run/quorvel/quorvel-", 0), 0u) << inRun.m_strActual;
    // After the prefix come 16 characters and a 5-character ending, so the name has the same
    // length for any settings path.
    EXPECT_EQ(inRun.m_strActual.size(), std::string("/run/quorvel/quorvel-").size() + 16 + 5);
    EXPECT_EQ(control::SocketPlaceFor("/srv/q/Settings.ini", "/run/quorvel/").m_strActual, inRun.m_strActual);
    // Another settings file gives another name, so servers sharing one runtime folder do not meet
    // on the same socket.
    EXPECT_NE(control::SocketPlaceFor("/srv/r/Settings.ini", "/run/quorvel").m_strActual, inRun.m_strActual);
}

TEST(ControlProtocolTest, ASocketInADeepFolderListensOnceAndReplacesOnlyAStaleOne) {
    testutil::TempDir dir;
    std::filesystem::path deep = dir.path;
    // Four names of 40 characters with their slashes add 164 bytes, so the path is too long
    // however short the temporary folder is.
    for (int i = 0; i < 4; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    const std::string strPath = (deep / "Settings.ini.sock").string();
    ASSERT_GT(strPath.size(), 108u);  // longer than a socket address holds

    std::string strWhy;
    const int fd = control::ListenUnix(strPath, strWhy);
    ASSERT_GE(fd, 0) << strWhy;
    struct stat st {};
    // lstat does not follow links, so this shows that the socket itself stands at the long path,
    // not a link to a shorter one.
    ASSERT_EQ(::lstat(strPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // On Linux, connecting needs write permission on the socket file, so this mode keeps other
    // ordinary accounts out.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No accept is needed for this: the kernel completes the connection into the listener's
    // backlog.
    const int client = control::ConnectUnix(strPath);
    EXPECT_GE(client, 0);
    if (client >= 0) ::close(client);

    // The first listener is still open here. Replacing its file would cut a running server off
    // from its clients.
    EXPECT_EQ(control::ListenUnix(strPath, strWhy), -1);  // somebody answers there
    EXPECT_NE(strWhy.find("another server answers"), std::string::npos) << strWhy;

    ::close(fd);  // the file stays, as after a crash
    EXPECT_EQ(control::ConnectUnix(strPath), -1);
    // A refused connection is what marks a file as stale. errno must be read before another call
    // can change it.
    EXPECT_EQ(errno, ECONNREFUSED);
    const int again = control::ListenUnix(strPath, strWhy);
    EXPECT_GE(again, 0) << strWhy;
    if (again >= 0) ::close(again);

    const std::string strFile = dir / "not-a-socket";
    // The temporary stream closes at the end of this statement, so the text is on file before
    // ListenUnix looks at it.
    std::ofstream(strFile) << "keep me";
    EXPECT_EQ(control::ListenUnix(strFile, strWhy), -1);
    EXPECT_NE(strWhy.find("is not a socket"), std::string::npos);
    // Reading the text back shows that the refusal neither removed nor emptied the file.
    std::ifstream in(strFile);
    std::string strKept;
    std::getline(in, strKept);
    EXPECT_EQ(strKept, "keep me");
}

TEST(HeadlessUiTest, PostedTasksRunInOrderOnTheLoopAndNotAfterIt) {
    CHeadlessUi ui;
    std::vector<int> order;
    std::thread::id loopThread;
    ASSERT_TRUE(ui.Post([&] { order.push_back(1); }));  // before the loop: waits for it
    std::thread loop([&] {
        loopThread = std::this_thread::get_id();
        ui.RunLoop();
    });
    std::promise<std::thread::id> ranOn;
    ASSERT_TRUE(ui.Post([&] { order.push_back(2); }));
    // Tasks run in the order posted, so once this one has run, the two before it have run as well.
    ASSERT_TRUE(ui.Post([&] { ranOn.set_value(std::this_thread::get_id()); }));
    auto f = ranOn.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ui.RequestQuit();
    loop.join();
    // loopThread and order are written on the loop's thread without a lock; the join before this
    // makes reading them here sound.
    EXPECT_EQ(f.get(), loopThread);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // The shared pointer shows what becomes of a refused task: if the queue still held its
    // closure, the use count would be 2.
    auto pHeld = std::make_shared<int>(0);
    EXPECT_FALSE(ui.Post([pHeld] { ++*pHeld; }));
    EXPECT_EQ(pHeld.use_count(), 1);  // dropped at once, never run
    EXPECT_EQ(*pHeld, 0);
}

// The server side over a real engine listening on loopback, a user store in a temporary folder
// and the headless window thread.
class ControlServerTest : public ::testing::Test {
protected:
    // One context serves all the fixture's tests and is deliberately never deleted. SetUp
    // therefore has to point it at the current test's user store and give it a port each time.
    static ServerContext& Server() {
        static ServerContext* s_pServer = new ServerContext;  // outlives every handler thread
        return *s_pServer;
    }
    // The store is loaded and handed to the engine before listening starts, so the first client
    // already finds its user. The control server comes last, as it works on all the others. The
    // window thread's loop is left to each test.
    void SetUp() override {
        m_strSettings = m_dir / "Settings.ini";
        // The file is written and closed within this statement, before LoadUsers reads it. It
        // holds one user, dba, with password "pw" and all rights.
        std::ofstream(m_strSettings) << "[Quorvel]\nNumUsers=1\n\n[Quorvel_User0]\nUserName=dba\nPassWord="
                                     << PasswordDigestHex(u"pw") << "\nRights=7\n";
        // Each byte becomes one UTF-16 unit, which is right as long as the temporary path is plain
        // ASCII.
        const std::u16string w(m_strSettings.begin(), m_strSettings.end());
        m_auth.SetIniPath(w.c_str());
        m_auth.LoadUsers();
        Server().m_pAuth = &m_auth;
        Server().SetPort(testutil::FreePort());
        Server().SetListenAddress("127.0.0.1");
        ASSERT_TRUE(Server().StartListening());
        m_pControl = std::make_unique<CControlServer>(Server(), m_auth, m_ui, m_strSettings);
        // With no runtime folder given, the socket lies beside the settings file, where Ask
        // connects.
        ASSERT_TRUE(m_pControl->Start(nullptr));
    }
    // Listening stops before the connections are killed, so no new one can slip in after the kill.
    void TearDown() override {
        StopLoop();
        m_pControl->Stop();
        Server().StopListening();
        Server().KillConnections();
        // Handler threads end on their own; the store must outlive their last Authenticate.
        for (int i = 0; i < 500 && !Server().LiveSockets().empty(); ++i) std::this_thread::sleep_for(10ms);
        // A socket may leave the list shortly before its thread is done, so a little more time is
        // given before m_auth is destroyed.
        std::this_thread::sleep_for(50ms);
    }
    void StartLoop() {
        m_loop = std::thread([this] { m_ui.RunLoop(); });
    }
    // TearDown calls this even when a test has already stopped the loop or never started it; the
    // joinable check covers both.
    void StopLoop() {
        m_ui.RequestQuit();
        if (m_loop.joinable()) m_loop.join();
    }
    // The whole reply text to one request line (sent as it is), read until the server closes.
    std::string Ask(const std::string& strLine) {
        const int fd = control::ConnectUnix(m_strSettings + ".sock");
        // This text has no reply status, so a caller that parses it sees a failure.
        if (fd < 0) return "no connection";
        testutil::SendAll(fd, testutil::Text(strLine));
        std::string strIn;
        char buf[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Each wait is bounded by 10 seconds. On a timeout the text received so far is
            // returned, and a missing END line then shows it as incomplete.
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is the server closing after its reply, the normal end; an error ends the
            // reading in the same way.
            if (n <= 0) break;
            strIn.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return strIn;
    }
    // A reply that does not parse turns into an error reply, so callers need to look only at m_bOk
    // and the error text.
    control::Reply AskFields(const std::vector<std::string>& fields) {
        return control::ParseReply(Ask(control::JoinFields(fields) + "\n")).value_or(control::Reply::Error("cut short"));
    }

    testutil::TempDir m_dir;
    std::string m_strSettings;
    CINIAuth m_auth;
    CHeadlessUi m_ui;
    // Declared after m_auth and m_ui, which it is given, so it is destroyed before them.
    std::unique_ptr<CControlServer> m_pControl;
    // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
    // the process; StopLoop does that.
    std::thread m_loop;
};

TEST_F(ControlServerTest, RefusesWhatIsNotARequest) {
    StartLoop();
    // The lines go out raw rather than through JoinFields, so that malformed ones can be sent: an
    // empty line, a bad escape, and one of 5000 characters. The other rows are well-formed lines
    // with a wrong command, argument count or value.
    const struct {
        std::string strLine;
        const char* strError;
    } cases[] = {
        {"\n", "the request is not one line of fields"},
        {"users\\q\n", "the request is not one line of fields"},
        {std::string(5000, 'u') + "\n", "the request is not one line of fields"},
        {"shutdown\n", "unknown command or wrong arguments: shutdown"},
        {"users\textra\n", "users takes no arguments"},
        {"adduser\tann\tnot-a-digest\t7\n", "128 hexadecimal digits"},
        {"adduser\tann\t" + PasswordDigestHex(u"x") + "\t8\n", "rights are a number from 0 to 7"},
        {"adduser\t ann\t" + PasswordDigestHex(u"x") + "\t7\n", "begin or end with a blank"},
        {"rights\tghost\t7\n", "there is no user named ghost"},
        {"kill\t-1\n", "a socket is a number"},
        {"listen\tpause\n", "unknown command"},
    };
    for (const auto& c : cases) {
        auto reply = control::ParseReply(Ask(c.strLine));
        // Even a refused line gets a complete reply; the connection is not just dropped.
        ASSERT_TRUE(reply) << c.strLine;
        EXPECT_FALSE(reply->m_bOk) << c.strLine;
        EXPECT_NE(reply->m_strError.find(c.strError), std::string::npos) << c.strLine << ": " << reply->m_strError;
    }
    // Only dba is left, so none of the refused adduser lines got as far as the store.
    EXPECT_EQ(m_auth.Users().size(), 1u);
}

TEST_F(ControlServerTest, ListsWhatEachConnectionDidAndChangesUsersAsTheWindowDoes) {
    StartLoop();
    const std::uint16_t port = Server().m_wPort.load();
    const std::string strDigest = PasswordDigestHex(u"pw");
    const std::string strDb = m_dir / "x.db";
    ExchangeLink link;
    link.m_iSocket = testutil::ConnectLoopback(port);
    link.m_bConnected = link.m_iSocket >= 0;
    // The store has the user as "dba": names match in any case.
    ASSERT_EQ(RequestAuth(link, "DBA", strDigest.c_str()), STATUS_OK);
    // Starts at a value other than success, so the 0 checked below must have come from the reply.
    std::int32_t iResult = -1;
    std::optional<std::string> strErr;
    ASSERT_EQ(RequestOpen(link, strDb.c_str(), &iResult, &strErr), STATUS_OK);
    ASSERT_EQ(iResult, 0);

    // A request is counted once its reply has gone out, so the count may trail the client by a
    // moment: asked again until it shows both (bounded).
    control::Reply r = AskFields({"conns"});
    // The sizes are tested before the row is indexed, so a reply of another shape ends the loop
    // and fails in the checks below. It asks up to 500 times, 20 ms apart, for a count of 2: the
    // authentication and the open.
    for (int i = 0; i < 500 && r.m_bOk && r.m_rows.size() == 1 && r.m_rows[0].size() == 8 && r.m_rows[0][6] != "2"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = AskFields({"conns"});
    }
    ASSERT_TRUE(r.m_bOk) << r.m_strError;
    ASSERT_EQ(r.m_rows.size(), 1u);
    const auto& row = r.m_rows[0];
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(row[7], "") << "a plain connection carries no tls mark";
    // The number is the server's end of the connection, not link.m_iSocket. With one client there
    // is one live socket; the control connection itself is not listed.
    EXPECT_EQ(row[0], std::to_string(Server().LiveSockets().front()));
    EXPECT_EQ(row[1], "127.0.0.1");
    EXPECT_EQ(row[3], "DBA");  // as the client sent it
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The time is in seconds since the epoch. A minute of tolerance leaves room for a slow
    // machine.
    EXPECT_LE(std::abs(std::stoll(row[4]) - now.count()), 60);
    EXPECT_EQ(row[5], strDb);
    EXPECT_EQ(row[6], "2");

    // A refused authentication takes the name away; closing takes the path away.
    EXPECT_EQ(RequestAuth(link, "dba", PasswordDigestHex(u"wrong").c_str()), STATUS_NOT_AUTHORIZED);
    r = AskFields({"conns"});
    for (int i = 0; i < 500 && r.m_bOk && r.m_rows.size() == 1 && r.m_rows[0].size() == 8 && r.m_rows[0][6] != "3"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = AskFields({"conns"});
    }
    ASSERT_EQ(r.m_rows.size(), 1u);
    EXPECT_EQ(r.m_rows[0][3], "");
    EXPECT_EQ(r.m_rows[0][6], "3");

    r = AskFields({"adduser", "Zed", PasswordDigestHex(u"zz"), "5"});
    ASSERT_TRUE(r.m_bOk) << r.m_strError;
    // Asks the very store the engine uses: the new user can log in at once, without a reload. The
    // return value is the user's rights.
    EXPECT_EQ(m_auth.Authenticate("zed", PasswordDigestHex(u"zz").c_str()), 5);
    // The change must also be on disk, or it would be lost at the next start.
    std::ifstream in(m_strSettings);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_NE(file.str().find("UserName=Zed"), std::string::npos) << file.str();

    r = AskFields({"rights", "ZED", "2"});
    ASSERT_TRUE(r.m_bOk) << r.m_strError;
    EXPECT_EQ(m_auth.Authenticate("zed", PasswordDigestHex(u"zz").c_str()), 2);
    r = AskFields({"users"});
    ASSERT_TRUE(r.m_bOk);
    // The rights command found the user as "ZED", but the name keeps the spelling it was added
    // with.
    EXPECT_EQ(r.m_rows, (std::vector<std::vector<std::string>>{{"dba", "7"}, {"Zed", "2"}}));

    // The status tells the address the server listens on, not the default.
    r = AskFields({"status"});
    ASSERT_TRUE(r.m_bOk) << r.m_strError;
    // Looks for a whole row anywhere in the reply, so the order of the status rows does not
    // matter.
    const auto has = [&r](const std::vector<std::string>& want) {
        return std::find(r.m_rows.begin(), r.m_rows.end(), want) != r.m_rows.end();
    };
    EXPECT_TRUE(has({"address", "127.0.0.1"}));
    EXPECT_TRUE(has({"listening", "yes"}));
    EXPECT_TRUE(has({"port", std::to_string(port)}));
    // The client's link is still open and is the one counted; the control connection that asks is
    // not.
    EXPECT_TRUE(has({"connections", "1"}));
    ::close(link.m_iSocket);
}

TEST_F(ControlServerTest, ACommandWaitingForTheWindowThreadIsAnsweredWhenTheServerStops) {
    // No loop runs: the command waits for the window thread, as during a long shutdown.
    std::future<std::string> answer = std::async(std::launch::async, [this] { return Ask("users\n"); });
    // Still unanswered after 300 ms, so the command really is waiting when Stop is called.
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    // Stop has to wake the waiting handler and let it answer; otherwise the client would sit until
    // its own timeout and get no reply.
    m_pControl->Stop();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto reply = control::ParseReply(answer.get());
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->m_bOk);
    EXPECT_EQ(reply->m_strError, "the server is stopping");
    // A clean stop removes the socket file, so the next start has no stale one to deal with.
    EXPECT_FALSE(std::filesystem::exists(m_strSettings + ".sock"));
    // The task it left behind does nothing once the loop runs after all.
    StartLoop();
    StopLoop();
}

TEST(UserAdminTest, WithoutAServerAFailedSaveChangesNothing) {
    testutil::TempDir dir;
    // The folder does not exist, so every attempt to save fails.
    const std::string strPath = dir / "missing-folder/Settings.ini";
    CINIAuth auth;
    const std::u16string w(strPath.begin(), strPath.end());
    auth.SetIniPath(w.c_str());
    bool bChanged = false;
    // With false as the third argument a failed save takes the change back, and the message says
    // so.
    control::Reply r = RunUserCommand(auth, {"adduser", "ann", PasswordDigestHex(u"a"), "7"}, false, bChanged);
    EXPECT_FALSE(r.m_bOk);
    EXPECT_EQ(r.m_strError.rfind("Settings.ini could not be written", 0), 0u) << r.m_strError;
    EXPECT_NE(r.m_strError.find("; nothing was changed"), std::string::npos) << r.m_strError;
    // The same name can be added again, which shows that the first attempt left nothing behind.
    // With true the change stays in memory although saving failed, and bChanged reports it.
    r = RunUserCommand(auth, {"adduser", "ann", PasswordDigestHex(u"a"), "7"}, true, bChanged);
    EXPECT_FALSE(r.m_bOk);
    EXPECT_NE(r.m_strError.find("the change is in effect"), std::string::npos);
    EXPECT_TRUE(bChanged);
    // 6 is write and create without read, yet it is labelled as full: write brings reading with
    // it.
    EXPECT_EQ(std::string(RightsLabelText(6)), "Full Permissions");
    EXPECT_EQ(std::string(RightsLabelText(5)), "Create DB / Read");
    EXPECT_EQ(std::string(RightsLabelText(3)), "Read/Write Permissions");
    EXPECT_EQ(std::string(RightsLabelText(0)), "No Permissions!");
}

// With no server, a command on a file that cannot be read, or not kept as it is, fails and
// leaves it alone: even "/users", which would save nothing, does not answer "No users.".
TEST(UserAdminTest, WithoutAServerAFileThatCannotBeKeptIsRefused) {
    testutil::TempDir dir;
    const std::string strUtf32 = dir / "utf32/Settings.ini";
    std::filesystem::create_directory(dir / "utf32");
    // A UTF-32 byte order mark and one "[" in four bytes. The length is given because the zero
    // bytes would otherwise end the string early.
    const std::string strBytes("\xFF\xFE\0\0[\0\0\0", 8);
    std::ofstream(strUtf32, std::ios::binary) << strBytes;
    // Here the settings path itself is a folder, which exists but cannot be read as a file.
    const std::string strFolder = dir / "folder/Settings.ini";
    std::filesystem::create_directories(strFolder);
    for (const std::string& strPath : {strUtf32, strFolder}) {
        // One command that only lists, one that changes and one that deletes: all must stop at the
        // unreadable file, before looking for a user.
        for (const std::vector<std::string_view>& args :
             std::vector<std::vector<std::string_view>>{{"/users"}, {"/setrights:ann", "/rights:r"}, {"/deluser:ann"}}) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const int iExit = RunAdminCommand(args, strPath);
            // Both captures are ended before the checks, since a new one can begin in the next
            // round only after the last has ended.
            const std::string strOut = testing::internal::GetCapturedStdout();
            const std::string strErr = testing::internal::GetCapturedStderr();
            EXPECT_EQ(iExit, 1) << strPath << " " << args[0];
            // Nothing may reach standard output, so a script reading it cannot take the failure
            // for an empty list of users.
            EXPECT_EQ(strOut, "") << strPath << " " << args[0];
            EXPECT_NE(strErr.find("no server runs for " + strPath + ", and the file cannot be read"), std::string::npos)
                << strErr;
        }
    }
    std::ifstream in(strUtf32, std::ios::binary);
    // Compares the bytes themselves, so a rewrite in another encoding would show too.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), strBytes);
    EXPECT_TRUE(std::filesystem::is_directory(strFolder));
}

}  // namespace
