// Handler threads authenticating while the window thread edits the list.
#include "ini_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounts_test_util.h"

using namespace accounts_test;

namespace {

TEST(UserStoreThreads, AuthenticateWhileUsersChange) {
    CINIAuth auth;
    const std::u16string digest = U16(kDigestAbc);
    auth.AddUser(u"steady", digest.c_str(), 5, false);
    auth.AddUser(u"swap", digest.c_str(), 1, false);

    constexpr int kEdits = 1000;
    constexpr int kReaders = 4;
    std::atomic<bool> bDone{false};
    std::atomic<int> iBad{0};
    std::atomic<long> iChecks{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            const std::string transient = "temp" + std::to_string(t % 3);
            long n = 0;
            // Keeps going until the writer is done, and at least a fixed number of rounds.
            while (!bDone.load() || n < 2000) {
                // Always present, never touched by the writer.
                if (auth.Authenticate("STEADY", kDigestAbc.c_str()) != 5) ++iBad;
                // Replaced over and over: a reader must see the old or the new record, never
                // a moment where it is gone.
                const auto r = auth.Authenticate("Swap", kDigestAbc.c_str());
                if (r != 1 && r != 2) ++iBad;
                // Added and deleted: either absent or with its one rights value.
                const auto x = auth.Authenticate(transient.c_str(), kDigestAbc.c_str());
                if (x != 0 && x != 3) ++iBad;
                if (auth.Authenticate("steady", kDigestEmpty.c_str()) != 0) ++iBad;
                ++n;
            }
            iChecks += n;
        });
    }

    for (int i = 0; i < kEdits; ++i) {
        const std::u16string name = u"temp" + std::u16string(1, static_cast<char16_t>(u'0' + i % 3));
        auth.AddUser(u"SWAP", digest.c_str(), 1 + i % 2, false);
        auth.AddUser(name.c_str(), digest.c_str(), 3, false);
        if (i % 2) auth.DeleteUser(name.c_str());
        (void)auth.FindUser(u"swap");
    }
    bDone = true;
    for (auto& th : readers) th.join();

    EXPECT_EQ(iBad.load(), 0);
    EXPECT_GE(iChecks.load(), kReaders * 2000L);
    // The writer's last rounds: temp2 stays (i = 998, even); SWAP is re-added with rights 2
    // (i = 999) and so comes last; temp0 (999) and temp1 (997) were deleted in odd rounds.
    std::vector<std::u16string> names;
    for (const auto& r : auth.Users()) names.push_back(r.m_strName);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"steady", u"temp2", u"SWAP"}));
    EXPECT_EQ(auth.Authenticate("swap", kDigestAbc.c_str()), 2);
}

}  // namespace
