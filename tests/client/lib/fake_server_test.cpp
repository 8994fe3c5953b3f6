// The library against a fake server: the exact request bytes it sends, and what it makes of
// replies, well-formed or not, that the real server would never send.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol.h"
#include "sqlite_connection.h"
#include "test_server.h"
#include "testutil.h"
#include "wire.h"

namespace {

using clienttest::CFakeServer;
using testutil::B;
using testutil::Bytes;
using testutil::Cat;
using wire::Frame;
using wire::Int;
using wire::Str;

// Runs the client library against a scripted fake server on the loopback address, first with
// replies it can parse and then with broken ones. Each case holds the reply bytes and the call to
// make; a loop gives them a new fake and a new client, makes the call and checks both the result
// and the connection. After a reply that can be parsed, even a refusal, the connection must stay
// open and the request bytes must match. After a broken one the client must have disconnected and
// kept no error code or text. The fake's records are read only after waiting for it.
std::u16string Text(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

// Host and port have to be set before Connect, which reads them. No time-outs are set here, so a
// client that waited for bytes that never come would hang the test instead of failing it.
bool ConnectTo(CSQLiteConnection& c, const CFakeServer& fake) {
    c.SetHost(u"127.0.0.1");
    c.m_wPort = fake.Port();
    return c.Connect();
}

TEST(ClientRequests, SentAsTheProtocolSaysAndRepliesReadInStep) {
    // With its closing zero this text takes 129 bytes, which is the count 0x81 in the expected
    // request. The 0x00 before that count closes "dba".
    const std::string digest(128, 'a');
    struct Case {
        const char* name;
        // Body only: the loop wraps it in Frame, which adds the length word. The body opens with a
        // status, and a refusal ends right there.
        Bytes replyBody;
        // Also without a length word. It starts with the operation's byte, and a string follows as
        // a count that includes its closing zero: "test.db" is 0x08, seven letters and 0x00. The
        // number 6 then travels as four bytes, lowest first.
        Bytes expectedRequest;
        std::function<void(CSQLiteConnection&)> callAndCheck;
    } cases[] = {
        {"open of test.db asks for flags 6", Cat({Int(0), Int(0), B({0})}),
         Cat({B({0x02, 0x08}), testutil::Text("test.db"), B({0x00, 0x06, 0, 0, 0})}),
         [](CSQLiteConnection& c) { EXPECT_TRUE(c.Open(u"test.db")); }},
        {"authenticate with nulls sends empty strings", Int(0), B({0x01, 0x01, 0x00, 0x01, 0x00}),
         [](CSQLiteConnection& c) { EXPECT_TRUE(c.Authenticate(nullptr, nullptr)); }},
        {"authenticate dba with a digest", Int(STATUS_NOT_AUTHORIZED),
         Cat({B({0x01, 0x04}), testutil::Text("dba"), B({0x00, 0x81}), testutil::Text(digest), B({0})}),
         [&](CSQLiteConnection& c) { EXPECT_FALSE(c.Authenticate(u"dba", std::u16string(128, u'a'))); }},
        {"close", Int(0), B({0x03}), [](CSQLiteConnection& c) { EXPECT_TRUE(c.Close()); }},
        {"changes", Cat({Int(0), Int(42)}), B({0x04}), [](CSQLiteConnection& c) { EXPECT_EQ(c.Changes(), 42); }},
        {"changes refused with exception", Int(STATUS_EXCEPTION), B({0x04}),
         [](CSQLiteConnection& c) { EXPECT_EQ(c.Changes(), -1); }},
        {"last insert rowid", Cat({Int(0), Int(-7)}), B({0x05}),
         [](CSQLiteConnection& c) { EXPECT_EQ(c.LastInsertRowid(), -7); }},
        {"libversion 3.5.4", Cat({Int(0), Str("3.5.4")}), B({0x07}),
         [](CSQLiteConnection& c) {
             // The null check has to stop the lambda before a string is built from the pointer. A
             // count byte of 0 stands for the null string, unlike the empty string, which is count
             // 1 and a zero byte; the next case shows it arriving as nullptr.
             auto v = c.LibVersion();
             ASSERT_NE(v, nullptr);
             EXPECT_EQ(std::u16string(v.get()), u"3.5.4");
         }},
        {"libversion as the null string", Cat({Int(0), B({0})}), B({0x07}),
         [](CSQLiteConnection& c) { EXPECT_EQ(c.LibVersion(), nullptr); }},
        {"exec error code without a text", Cat({Int(0), Int(5), B({0})}),
         Cat({B({0x08, 0x09}), testutil::Text("select 1"), B({0})}),
         [](CSQLiteConnection& c) {
             // Status 0 says only that the request was carried out. The SQLite code 5 behind it
             // makes Exec fail and is kept, even though its text is null.
             EXPECT_FALSE(c.Exec(u"select 1"));
             EXPECT_EQ(c.LastError(), 5);
             EXPECT_EQ(c.LastErrorText(), nullptr);
         }},
        {"exec null sql sends the empty string", Cat({Int(0), Int(0), B({0})}), B({0x08, 0x01, 0x00}),
         [](CSQLiteConnection& c) { EXPECT_TRUE(c.Exec(static_cast<const char16_t*>(nullptr))); }},
        {"exec refused: last error untouched", Int(STATUS_NO_DATABASE), Cat({B({0x08, 0x02}), testutil::Text("x"), B({0})}),
         [](CSQLiteConnection& c) {
             // The status itself is the refusal and no SQLite code follows it, so LastError keeps
             // the 0 of a new connection.
             EXPECT_FALSE(c.Exec(u"x"));
             EXPECT_EQ(c.LastError(), 0);
         }},
        {"get table of one cell", Cat({Int(0), Int(0), B({0}), Int(1), Int(1), Int(2), Str("a"), Str("1")}),
         Cat({B({0x09, 0x02}), testutil::Text("q"), B({0})}),
         [](CSQLiteConnection& c) {
             // After status, code and text the reply gives rows, columns and the number of
             // strings, then the strings with the column names first. One row of one column needs
             // (1 + 1) * 1 = 2 strings, here "a" and "1".
             CSQLiteTablePtr t = c.GetTable(u"q");
             ASSERT_EQ(t->GetRowCount(), 1);
             ASSERT_EQ(t->GetColCount(), 1);
             EXPECT_EQ(Text(t->GetColName(0)), u"a");
             EXPECT_EQ(Text(t->GetValue(0)), u"1");
         }},
        {"get table with an SQLite error", Cat({Int(0), Int(1), Str("boom"), Int(0), Int(0), Int(0)}),
         Cat({B({0x09, 0x02}), testutil::Text("q"), B({0})}),
         [](CSQLiteConnection& c) {
             // An SQLite error still yields a table that can be dereferenced, with no rows. The
             // reason has to be read from the connection.
             CSQLiteTablePtr t = c.GetTable(u"q");
             EXPECT_EQ(t->GetRowCount(), 0);
             EXPECT_EQ(c.LastError(), 1);
             EXPECT_EQ(Text(c.LastErrorText()), u"boom");
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new fake and a new client for each case, so that no error or leftover byte carries
        // over from the case before.
        CFakeServer fake(Frame(k.replyBody), CFakeServer::Mode::kAnswer);
        ASSERT_NE(fake.Port(), 0);
        CSQLiteConnection c;
        ASSERT_TRUE(ConnectTo(c, fake));
        k.callAndCheck(c);
        // The fake must have finished with the request before its bytes are compared; reading them
        // earlier could see only part of them.
        ASSERT_TRUE(fake.WaitAnswered());
        EXPECT_EQ(fake.Request(), k.expectedRequest);
        // Holds for the refused calls too: a status other than 0 is a complete reply, so the
        // stream is still in step and the connection stays usable.
        EXPECT_TRUE(c.IsConnected());
    }
}

// Replies that cannot be trusted: each call gives its failure value, believes nothing of the
// reply, and leaves the connection closed so that no later call reads its leftovers.
TEST(ClientMalformedReplies, RefusedAndDisconnected) {
    enum class Op { kGetTable, kExec, kOpen, kChanges, kLibVersion };
    // A sound beginning with SQLite code 1 and a text. The damage comes after it, so a client that
    // stored values while still parsing would be left with code 1 and "boom", which the checks on
    // LastError and LastErrorText would catch.
    const Bytes okCodeText = Cat({Int(0), Int(1), Str("boom")});
    // For tables the number of strings must be (rows + 1) * columns. One row of two columns needs
    // 4, so an announced 2 is too few; no rows and one column need 1, so 3 is too many.
    struct Case {
        const char* name;
        Op op;
        // Sent as it stands, so a case can lie in the length word itself or stop halfway through
        // it, as B({0x10, 0x00}) does with two of its four bytes.
        Bytes reply;  // raw bytes, length word included
        CFakeServer::Mode mode;
    } cases[] = {
        {"frame too short for its results", Op::kGetTable, Frame(Cat({okCodeText, Int(1)})), CFakeServer::Mode::kAnswer},
        {"fewer strings than announced", Op::kGetTable, Frame(Cat({okCodeText, Int(1), Int(2), Int(2), Str("a"), Str("b")})),
         CFakeServer::Mode::kAnswer},
        {"more strings than announced", Op::kGetTable,
         Frame(Cat({okCodeText, Int(0), Int(1), Int(3), Str("a"), Str("b"), Str("c")})), CFakeServer::Mode::kAnswer},
        {"array count beyond the strings sent", Op::kGetTable,
         Frame(Cat({okCodeText, Int(1), Int(1), Int(5), Str("a"), Str("b")})), CFakeServer::Mode::kAnswer},
        {"negative array count", Op::kGetTable, Frame(Cat({okCodeText, Int(0), Int(0), Int(-1)})),
         CFakeServer::Mode::kAnswer},
        {"negative rows", Op::kGetTable, Frame(Cat({okCodeText, Int(-1), Int(1), Int(0)})), CFakeServer::Mode::kAnswer},
        {"negative cols", Op::kGetTable, Frame(Cat({okCodeText, Int(1), Int(-1), Int(0)})), CFakeServer::Mode::kAnswer},
        {"rows without columns", Op::kGetTable, Frame(Cat({okCodeText, Int(1000000), Int(0), Int(0)})),
         CFakeServer::Mode::kAnswer},
        // The length word alone: a client that went on to read a body would wait for it.
        {"length word 1,048,577", Op::kGetTable, Int(1048577), CFakeServer::Mode::kAnswer},
        {"negative length word", Op::kGetTable, Int(-1), CFakeServer::Mode::kAnswer},
        {"long-form string running past the frame", Op::kGetTable,
         Frame(Cat({Int(0), Int(0), B({0xFF}), Int(1000), testutil::Text("abc")})), CFakeServer::Mode::kAnswer},
        {"string not terminated where counted", Op::kGetTable,
         Frame(Cat({Int(0), Int(0), B({0}), Int(1), Int(1), Int(2), B({0x02, 'a', 'b'}), Str("x")})),
         CFakeServer::Mode::kAnswer},
        {"body cut short", Op::kGetTable, Cat({Int(40), Int(0), Int(0)}), CFakeServer::Mode::kAnswerAndClose},
        {"length word cut short", Op::kGetTable, B({0x10, 0x00}), CFakeServer::Mode::kAnswerAndClose},
        {"no reply at all", Op::kGetTable, {}, CFakeServer::Mode::kAnswerAndClose},
        {"empty body", Op::kChanges, Frame({}), CFakeServer::Mode::kAnswer},
        {"exec reply without its text", Op::kExec, Frame(Cat({Int(0), Int(1)})), CFakeServer::Mode::kAnswer},
        {"open reply with a broken text", Op::kOpen, Frame(Cat({Int(0), Int(14), B({0x09, 'x'})})),
         CFakeServer::Mode::kAnswer},
        {"changes reply without its count", Op::kChanges, Frame(Int(0)), CFakeServer::Mode::kAnswer},
        {"libversion text past the frame", Op::kLibVersion, Frame(Cat({Int(0), B({0x20, '3', '.'})})),
         CFakeServer::Mode::kAnswer},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CFakeServer fake(k.reply, k.mode);
        ASSERT_NE(fake.Port(), 0);
        CSQLiteConnection c;
        ASSERT_TRUE(ConnectTo(c, fake));
        switch (k.op) {
            case Op::kGetTable: {
                CSQLiteTablePtr t = c.GetTable(u"select 1");
                // GetTable hands back an empty table on failure, not a null handle, so callers can
                // use the result without a check. The lines below rely on that.
                ASSERT_TRUE(t);
                EXPECT_EQ(t->GetRowCount(), 0);
                EXPECT_EQ(t->GetColCount(), 0);
                EXPECT_EQ(t->GetColName(0), nullptr);
                EXPECT_EQ(t->GetValue(0), nullptr);
                EXPECT_FALSE(t->MoveFirst());
                break;
            }
            case Op::kExec: EXPECT_FALSE(c.Exec(u"select 1")); break;
            case Op::kOpen: EXPECT_FALSE(c.Open(u"x.db")); break;
            case Op::kChanges: EXPECT_EQ(c.Changes(), -1); break;
            case Op::kLibVersion: EXPECT_EQ(c.LibVersion(), nullptr); break;
        }
        // From here on the state must be the same whichever operation met the bad reply.
        EXPECT_FALSE(c.IsConnected());
        EXPECT_EQ(c.Socket(), -1);
        EXPECT_FALSE(c.HasAddressList());
        // The code inside the reply, 1 in most table cases and 14 in the open case, must not show
        // up here. A broken reply is no time-out either, so no code of the client's own is set.
        EXPECT_EQ(c.LastError(), 0);
        EXPECT_EQ(c.LastErrorText(), nullptr);
        // Nothing more is sent on a connection that could not be trusted.
        EXPECT_EQ(c.Changes(), -1);
        // Has to come before ClientEnded is asked, because the fake notices the client's end only
        // after it has sent its reply.
        ASSERT_TRUE(fake.WaitDone());
        // The client took the reply as it came and ended the connection, waiting for nothing more.
        if (k.mode == CFakeServer::Mode::kAnswer) {
            // Checked only where the fake leaves the connection open after its reply. In the other
            // mode it closes by itself, so the end would say nothing about the client.
            EXPECT_TRUE(fake.ClientEnded());
        }
    }
}

}  // namespace
