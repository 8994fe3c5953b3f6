// The client library against the real quorvel program: separate connections on separate threads
// at once, and UTF-8 texts through the whole road (library, wire, server, SQLite and back).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "real_server.h"
#include "sqlite_connection.h"

namespace {

using cliente2e::RealServer;

class ClientE2e : public RealServer {
protected:
    void SetUp() override {
        RealServer::SetUp();
        sockio::Startup();
    }
    void Login(CSQLiteConnection& c, const std::string& strDb) {
        c.SetHost("127.0.0.1");
        c.m_wPort = m_wPort;
        ASSERT_TRUE(c.Connect());
        const auto digest = PasswordDigestUtf8("pw");
        ASSERT_TRUE(digest);
        ASSERT_EQ(*digest, testserver::kDigest);
        ASSERT_TRUE(c.Authenticate("dba", *digest));
        ASSERT_TRUE(c.Open(strDb)) << c.LastErrorTextUtf8();
    }
};

// Each thread drives a connection of its own, all at the same time, with texts and numbers that
// belong to that thread alone: a buffer shared between connections would mix them up (and the
// ThreadSanitizer run would report the race).
TEST_F(ClientE2e, EightThreadsEachDriveTheirOwnConnectionAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::barrier start(kThreads);
    std::atomic<int> iFailures{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            auto fail = [&](const std::string& what) {
                if (errors[k].empty()) errors[k] = what;
                ++iFailures;
            };
            CSQLiteConnection c;
            c.SetHost("127.0.0.1");
            c.m_wPort = m_wPort;
            c.SetTimeouts(20000, 60000);  // a hang fails the test instead of holding it
            start.arrive_and_wait();
            if (!c.Connect() || !c.Authenticate("dba", testserver::kDigest) ||
                !c.Open(Db("t" + std::to_string(k) + ".db")) || !c.Exec("create table t(id integer primary key, v)"))
                return fail("set-up");
            const std::string mine = "thread " + std::to_string(k) + " · ";
            for (int i = 1; i <= kRounds; ++i) {
                const std::string text =
                    mine + std::to_string(i) + std::string(static_cast<std::size_t>(k * 40 + i % 7), 'x');
                if (!c.Exec("insert into t(v) values ('" + text + "')")) return fail("insert " + std::to_string(i));
                if (c.Changes() != 1 || c.LastInsertRowid() != i) return fail("counts " + std::to_string(i));
                CSQLiteTablePtr t = c.GetTable("select v, (select count(*) from t) from t where id = " + std::to_string(i));
                if (t->GetRowCount() != 1 || t->GetColCount() != 2) return fail("shape " + std::to_string(i));
                if (std::string_view(t->GetValueUtf8(0)) != text ||
                    std::string_view(t->GetValueUtf8(1)) != std::to_string(i))
                    return fail("value " + std::to_string(i) + ": " + t->GetValueUtf8(0));
                if (i % 50 == 0) {
                    const auto v = c.LibVersionUtf8();
                    if (!v || v->empty()) return fail("version");
                }
            }
            CSQLiteTablePtr all = c.GetTable("select count(*) from t");
            if (std::string_view(all->GetValueUtf8(0)) != std::to_string(kRounds)) fail("total");
        });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(errors[k], "") << "thread " << k;
    EXPECT_EQ(iFailures.load(), 0);
}

struct TextCase {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

const std::vector<TextCase>& Texts() {
    static const std::vector<TextCase> cases = {
        {"ascii", "plain", u"plain"},
        {"2-byte", "Grüße, señor", u"Grüße, señor"},
        {"3-byte", "日本語のテキスト", u"日本語のテキスト"},
        {"4-byte", "😀 𝄞 𠜎", u"😀 𝄞 𠜎"},
        {"empty", "", u""},
        {"long mixed",
         [] {
             std::string s;
             for (int i = 0; i < 120; ++i) s += "é😀";
             return s;
         }(),
         [] {
             std::u16string s;
             for (int i = 0; i < 120; ++i) s += u"é😀";
             return s;
         }()},
    };
    return cases;
}

TEST_F(ClientE2e, Utf8TextsRoundTripInBothForms) {
    CSQLiteConnection c;
    Login(c, Db("u.db"));
    ASSERT_TRUE(c.Exec("create table t(name, v)"));
    for (const auto& tc : Texts()) {
        SCOPED_TRACE(tc.name);
        // In as UTF-8, out as both.
        ASSERT_TRUE(c.Exec("insert into t values ('" + std::string(tc.name) + "', '" + tc.utf8 + "')"));
        CSQLiteTablePtr t = c.GetTable("select v, length(v) from t where name = '" + std::string(tc.name) + "'");
        ASSERT_EQ(t->GetRowCount(), 1);
        EXPECT_EQ(std::string(t->GetValueUtf8(0)), tc.utf8);
        EXPECT_EQ(std::u16string(t->GetValue(0)), tc.utf16);
        EXPECT_FALSE(t->IsNull(0));
        // SQLite counted characters, so it got the text whole: UTF-16 code units less surrogates.
        std::size_t chars = 0;
        for (char16_t u : tc.utf16) chars += (u >= 0xDC00 && u <= 0xDFFF) ? 0 : 1;
        EXPECT_EQ(std::string(t->GetValueUtf8(1)), std::to_string(chars));
        // In as UTF-16, out as UTF-8.
        CSQLiteTablePtr back = c.GetTable(u"select '" + tc.utf16 + u"' as \"列😀\"");
        ASSERT_EQ(back->GetRowCount(), 1);
        EXPECT_EQ(std::string(back->GetValueUtf8(0)), tc.utf8);
        EXPECT_EQ(std::string(back->GetColNameUtf8(0)), "列😀");
        EXPECT_EQ(std::u16string(back->GetColName(0)), u"列😀");
    }
    // Error texts in both forms.
    EXPECT_FALSE(c.Exec("select * from 表😀"));
    EXPECT_EQ(std::string(c.LastErrorTextUtf8()), "no such table: 表😀");
    EXPECT_EQ(std::u16string(c.LastErrorText()), u"no such table: 表😀");
    EXPECT_EQ(c.LastResult(), 1);
    // The version text in both forms.
    const auto v8 = c.LibVersionUtf8();
    const auto v16 = c.LibVersion();
    ASSERT_TRUE(v8);
    ASSERT_TRUE(v16);
    EXPECT_EQ(std::u16string(v16.get()), std::u16string(v8->begin(), v8->end()));
}

TEST_F(ClientE2e, NullAndEmptyTextStayApart) {
    CSQLiteConnection c;
    Login(c, Db("n.db"));
    CSQLiteTablePtr t = c.GetTable("select NULL, '', 'x'");
    ASSERT_EQ(t->GetRowCount(), 1);
    EXPECT_TRUE(t->IsNull(0));
    EXPECT_FALSE(t->IsNull(1));
    EXPECT_FALSE(t->IsNull(2));
    EXPECT_FALSE(t->IsNull(3));  // out of range
    EXPECT_EQ(std::string(t->GetValueUtf8(0)), "");
    EXPECT_EQ(std::string(t->GetValueUtf8(1)), "");
    EXPECT_EQ(std::u16string(t->GetValue(0)), u"");
    EXPECT_EQ(t->GetValueUtf8(3), nullptr);
}

TEST_F(ClientE2e, InvalidUtf8IsNeverSentAndInvalidRepliesReadEmpty) {
    CSQLiteConnection c;
    Login(c, Db("i.db"));
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"bad lead byte", "select '\xFF'"},
        {"truncated", "select 'ab\xC3"},
        {"encoded surrogate", "select '\xED\xA0\x80'"},
        {"overlong", "select '\xC0\xAF'"},
        {"above U+10FFFF", "select '\xF4\x90\x80\x80'"},
    };
    for (const auto& [name, sql] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(c.Exec(sql));
        EXPECT_EQ(c.LastError(), CSQLiteConnection::kErrorInvalidUtf8);
        EXPECT_EQ(c.LastResult(), CSQLiteConnection::kErrorInvalidUtf8);
        EXPECT_NE(std::string(c.LastErrorTextUtf8()).find("UTF-8"), std::string::npos);
        CSQLiteTablePtr t = c.GetTable(sql);
        EXPECT_EQ(t->GetColCount(), 0);
        EXPECT_EQ(c.LastResult(), CSQLiteConnection::kErrorInvalidUtf8);
        EXPECT_FALSE(c.Open(sql));
        EXPECT_TRUE(c.IsConnected());  // nothing was sent, so the conversation is in step
    }
    EXPECT_FALSE(c.Authenticate("dba\xFF", testserver::kDigest));
    EXPECT_TRUE(c.IsConnected());
    // Nothing reached the server: the database is still the one opened, and it still answers.
    EXPECT_TRUE(c.Exec("create table ok(a)"));
    EXPECT_EQ(c.LastResult(), 0);
    CSQLiteTablePtr names = c.GetTable("select name from sqlite_master");
    ASSERT_EQ(names->GetRowCount(), 1);
    EXPECT_EQ(std::string(names->GetValueUtf8(0)), "ok");

    // Text that SQLite holds but that is not UTF-8 reads as the empty text in both forms; valid
    // bytes made the same way read whole.
    CSQLiteTablePtr t = c.GetTable("select CAST(x'ff41' AS TEXT), CAST(x'f09f9880' AS TEXT)");
    ASSERT_EQ(t->GetRowCount(), 1);
    EXPECT_EQ(std::string(t->GetValueUtf8(0)), "");
    EXPECT_EQ(std::u16string(t->GetValue(0)), u"");
    EXPECT_EQ(std::string(t->GetValueUtf8(1)), "😀");
    EXPECT_EQ(std::u16string(t->GetValue(1)), u"😀");

    // The digest helper refuses what it cannot read, and agrees with the UTF-16 digest elsewhere.
    EXPECT_FALSE(PasswordDigestUtf8("p\xFF"));
    EXPECT_EQ(*PasswordDigestUtf8("Grüße 😀"), PasswordDigestHex(u"Grüße 😀"));
    EXPECT_EQ(*PasswordDigestUtf8(std::string_view("pw\0tail", 7)), testserver::kDigest);
}

}  // namespace
