/*
 * Runs process-level setup for real inside the test process: it closes descriptor 0, lowers the
 * descriptor limit and sends itself signals, then checks what the setup functions made of that.
 * Such state is shared by the whole process, so the descriptor test puts the old descriptor back
 * and the unblocking test works in a thread of its own. The remaining tests cover quit requests to
 * the headless UI, the conversion of message text to UTF-16 and the reading of a port number from
 * text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "headless_ui.h"
#include "process_setup.h"
#include "service_main.h"

namespace {

TEST(ProcessSetupTest, ClosedStandardDescriptorGetsDevNull) {
    // This copy is the only way back to the original standard input once descriptor 0 is closed.
    int iSaved = ::dup(0);
    ASSERT_GE(iSaved, 0);
    ::close(0);
    EXPECT_TRUE(EnsureStandardDescriptors());
    struct stat stFd {
    }, stNull{};
    // st_rdev identifies the device itself, whatever path opened it. The answer is taken while
    // descriptor 0 is still the replacement; the expectation waits until the saved one is back.
    const bool bStat = ::fstat(0, &stFd) == 0 && ::stat("/dev/null", &stNull) == 0;
    const bool bIsNull = bStat && stFd.st_rdev == stNull.st_rdev && S_ISCHR(stFd.st_mode);
    ::dup2(iSaved, 0);
    ::close(iSaved);
    EXPECT_TRUE(bIsNull);
}

TEST(ProcessSetupTest, DescriptorLimitRaisedToHard) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlimit lower = lim;
    // With a hard limit of 64 or less the soft limit stays as it is, because setrlimit refuses a
    // soft limit above the hard one.
    if (lim.rlim_max > 64) lower.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    EXPECT_EQ(RaiseDescriptorLimit(), static_cast<unsigned long>(lim.rlim_max));
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lower), 0);
    EXPECT_EQ(lower.rlim_cur, lim.rlim_max);
}

TEST(ProcessSetupTest, StopSignalsReachTheWatcher) {
    // Must come before the first kill: an unblocked SIGTERM would by default end the test process.
    BlockStopSignals();
    std::atomic<int> iCalls{0};
    CHeadlessUi ui;
    {
        CStopSignalWatcher watcher([&] {
            ++iCalls;
            ui.RequestQuit();
        });
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ui.RunLoop();  // returns only once the watcher asked it to
        EXPECT_EQ(iCalls.load(), 1);
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        // The loop has already returned, so nothing waits for the second signal. Polling gives it
        // up to 500 * 10 ms, about 5 seconds.
        for (int i = 0; i < 500 && iCalls.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(iCalls.load(), 2);
    }
    // The watcher has ended; its own wake-up did not count as a stop request.
    EXPECT_EQ(iCalls.load(), 2);
}

// An administration command undoes the server's mask for exactly the three stop signals.
TEST(ProcessSetupTest, UnblockStopSignalsUndoesTheBlock) {
    // The signal mask belongs to a thread, so the changes made here end with this one.
    std::thread([] {
        sigset_t other;
        sigemptyset(&other);
        sigaddset(&other, SIGUSR1);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &other, nullptr), 0);
        BlockStopSignals();
        sigset_t now;
        // With a null new set the call changes nothing and only reads the current mask.
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(sigismember(&now, sig), 1) << sig;
        UnblockStopSignals();
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(sigismember(&now, sig), 0) << sig;
        EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    }).join();
}

// A path or a library's reason may hold any bytes; the box shows the rest of it all the same.
TEST(HeadlessUiTest, BoxTextReplacesWhatIsNotUtf8) {
    EXPECT_EQ(BoxText("/srv/caf\xC3\xA9.ini"), u"/srv/caf\u00E9.ini");
    EXPECT_EQ(BoxText("/srv/a\xFF\xC3z"), u"/srv/a\uFFFD\uFFFDz");
    EXPECT_EQ(BoxText(""), u"");
}

TEST(HeadlessUiTest, QuitBeforeTheLoopAndFromAnotherThread) {
    CHeadlessUi early;
    early.RequestQuit();
    early.RunLoop();  // must not wait
    EXPECT_FALSE(early.PortEditText().has_value());
    EXPECT_EQ(early.ConnectionMonitor(), nullptr);

    CHeadlessUi late;
    std::thread t([&] { late.RequestQuit(); });
    late.RunLoop();
    t.join();
}

TEST(ServiceMainTest, PortEditText) {
    struct Case {
        std::u16string_view text;
        std::uint32_t port;
    } cases[] = {
        {u"", 0},           {u"1278", 1278}, {u" 80 ", 80},     {u"8 0", 0},
        {u"-1", 0},         {u"12x", 0},     {u"70000", 70000}, {u"4294967295", 4294967295u},
        {u"4294967296", 0}, {u"\uff11", 0},  // a full-width digit is not a decimal digit here
    };
    // A result of 0 means the text was refused. 70000 passes, so the function's bound is 32 bits
    // and not the highest port number.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(PortFromEditText(c.text), c.port);
    }
}

}  // namespace
