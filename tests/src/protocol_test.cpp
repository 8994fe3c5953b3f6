/*
 * Checks the client's side of the protocol by running its request functions over a real socket
 * pair against a peer thread with a prepared answer. A frame is a 32-bit little-endian length and
 * a body; a reply body starts with a 32-bit status, followed by the results. The tests compare the
 * request bytes the peer received and the values decoded from its reply. They also check that a
 * failed exchange returns its status and leaves the caller's variables alone.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testutil.h"
#include "wire.h"

using testutil::B;
using testutil::Bytes;
using testutil::Cat;

namespace {

// A peer on the other end of a real socket pair: reads one request frame (length word and body),
// keeps it, and answers with the given raw bytes (or closes without answering when told to).
struct FakeServer {
    testutil::SocketPair sp;
    // Written by the thread, so a test may read it only after Join.
    Bytes request;
    std::thread thread;
    FakeServer(Bytes reply, bool bAnswer = true) {
        // The thread keeps a pointer to this object, which must therefore stay in place until the
        // thread is joined.
        thread = std::thread([this, reply = std::move(reply), bAnswer] {
            Bytes body;
            if (testutil::RecvFrame(sp.b, body)) {
                request = body;
                if (bAnswer) testutil::SendAll(sp.b, reply);
            }
            // After an answer the connection stays open, so the client has to find the end of a
            // reply by its length and not by a close.
            if (!bAnswer) sp.CloseB();
        });
    }
    ExchangeLink Link() const { return ExchangeLink{sp.a, true}; }
    void Join() {
        if (thread.joinable()) thread.join();
    }
    // A failed ASSERT leaves the test early, and destroying a thread that was not joined would end
    // the whole process.
    ~FakeServer() { Join(); }
};

using wire::Frame;

}  // namespace

TEST(Exchanges, AuthRequestBytes) {
    const std::string digest(128, 'f');
    // Length 4, then status 0 and no results.
    FakeServer srv(B({4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(RequestAuth(srv.Link(), "dba", digest.c_str()), STATUS_OK);
    srv.Join();
    // 01, then 04 'dba' 00, then 81 and 128 digits and 00: a 136-byte body.
    EXPECT_EQ(srv.request, Cat({B({0x01, 0x04, 'd', 'b', 'a', 0x00, 0x81}), Bytes(128, 'f'), B({0})}));
    // Each length byte counts the closing zero: 4 for "dba" and 0x81 = 129 for the digits. That
    // makes 1 + 5 + 130 = 136.
    EXPECT_EQ(srv.request.size(), 136u);
}

TEST(Exchanges, OpenRequestAndReply) {
    FakeServer srv(B({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::int32_t rc = 99;
    std::optional<std::string> err = "stale";
    EXPECT_EQ(RequestOpen(srv.Link(), "test.db", &rc, &err), STATUS_OK);
    srv.Join();
    // The server keeps only the body, so Frame puts the length word back: 1 command byte, 1 + 8
    // for the name and 4 for the integer make 14 = 0x0E.
    EXPECT_EQ(Frame(srv.request), B({0x0E, 0, 0, 0, 0x02, 0x08, 't', 'e', 's', 't', '.', 'd', 'b', 0x00, 0x06, 0, 0, 0}));
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(err.has_value());  // the null error text
}

TEST(Exchanges, LibVersionAndGetTableReplies) {
    {
        FakeServer srv(B({0x0B, 0, 0, 0, 0, 0, 0, 0, 0x06, '3', '.', '5', '.', '4', 0}));
        std::optional<std::string> v;
        EXPECT_EQ(RequestLibVersion(srv.Link(), &v), STATUS_OK);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, "3.5.4");
        EXPECT_EQ(srv.request, B({CMD_LIBVERSION}));
    }
    {
        // One row of one column named a holding 1: a 27-byte body.
        const Bytes body = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 'a', 0, 2, '1', 0});
        // Status 4, result code 4, null error text 1, rows, columns and item count 4 each, then
        // two texts of 3 bytes: 27. The count is 2 because the column name comes before the value.
        ASSERT_EQ(body.size(), 27u);
        FakeServer srv(Frame(body));
        std::int32_t rc = -5, rows = -5, cols = -5;
        StringArray arr;
        // No place for the error text: it must still be read so the counts land right.
        EXPECT_EQ(RequestGetTable(srv.Link(), "SELECT 1 AS a", &rc, nullptr, &rows, &cols, &arr), STATUS_OK);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rows, 1);
        EXPECT_EQ(cols, 1);
        ASSERT_EQ(arr.count, 2);
        EXPECT_STREQ(arr.items[0], "a");
        EXPECT_STREQ(arr.items[1], "1");
    }
}

TEST(Exchanges, FailuresLeaveOutValuesAlone) {
    // The over-long length is 0x00100001, one more than 1 MiB, and is refused although no body
    // follows. The cut reply promises 9 bytes and brings 2.
    struct Row {
        const char* name;
        Bytes reply;
        bool bAnswer;
        std::int32_t status;
    } rows[] = {
        {"refused", B({4, 0, 0, 0, 9, 0, 0, 0}), true, STATUS_NOT_AUTHORIZED},
        {"no database", B({4, 0, 0, 0, 8, 0, 0, 0}), true, STATUS_NO_DATABASE},
        {"peer closed without a reply", {}, false, STATUS_RECV_HEADER},
        {"reply cut inside the body", B({9, 0, 0, 0, 0, 0}), true, STATUS_RECV_BODY},
        {"reply length above the limit", B({0x01, 0x00, 0x10, 0x00}), true, STATUS_BAD_REQUEST},
        {"reply too short for its results", Frame(B({0, 0, 0, 0, 1, 0})), true, STATUS_BAD_REQUEST},
        {"error text not terminated", Frame(B({0, 0, 0, 0, 1, 0, 0, 0, 5, 'e', 'r', 'r', 'o', 'r'})), true,
         STATUS_BAD_REQUEST},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        testutil::SocketPair sp;
        std::thread peer([&] {
            Bytes body;
            if (testutil::RecvFrame(sp.b, body) && r.bAnswer) testutil::SendAll(sp.b, r.reply);
            // Closed after an answer too, so that the client waiting for the rest of a cut reply
            // meets the end of the stream.
            sp.CloseB();
        });
        std::int32_t rc = 123;
        std::optional<std::string> err = "kept";
        EXPECT_EQ(RequestExec(ExchangeLink{sp.a, true}, "x", &rc, &err), r.status);
        peer.join();
        // In the last row the result code 1 arrives intact before the bad text, yet 123 must
        // survive: results are handed over only once the whole reply has been decoded.
        EXPECT_EQ(rc, 123);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, "kept");
    }
}

TEST(Exchanges, NotConnectedSendsNothing) {
    testutil::SocketPair sp;
    std::int32_t count = 42;
    EXPECT_EQ(RequestChanges(ExchangeLink{sp.a, false}, &count), STATUS_NOT_CONNECTED);
    // Either half of the link is enough to refuse: the flag above, the missing socket here.
    EXPECT_EQ(RequestChanges(ExchangeLink{sockio::kNoSocket, true}, &count), STATUS_NOT_CONNECTED);
    EXPECT_EQ(count, 42);
    Bytes got;
    EXPECT_FALSE(testutil::RecvExactly(sp.b, 1, got, 100));
}

TEST(Exchanges, SendToAGonePeerFailsWithoutSignal) {
    testutil::SocketPair sp;
    sp.CloseB();
    // Writing to a closed peer raises SIGPIPE by default, which would end the test process before
    // the status could be compared.
    EXPECT_EQ(RequestClose(ExchangeLink{sp.a, true}), STATUS_SEND_FAILED);
}
