/*
 * Pins down the frame format byte by byte and the way the reader copes with bad input. Pushed
 * values are compared with literal bytes and with the tests' own encoder, then rewound and popped
 * back. Receiving tests send raw bytes through a socket pair, so malformed frames can be built
 * that the push methods would not write. After a successful Receive the position stands at 4, just
 * behind the length word, and pops move it from there. One position serves both writing and
 * reading, which is why a stream must be rewound before its own pushes can be popped.
 */
#include "socketstream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "testutil.h"
#include "wire.h"

using testutil::B;
using testutil::Bytes;
using testutil::Cat;

namespace {

// Copies from the start of the buffer to the current position, so it gives the written bytes only
// before Rewind; afterwards it covers just what has been popped.
Bytes Used(const CSocketStream& s) { return Bytes(s.Data(), s.Data() + s.Used()); }

Bytes Repeat(char c, size_t n) { return Bytes(n, static_cast<std::uint8_t>(c)); }

// Feeds raw bytes to a stack through a real socket pair and runs Receive on them.
struct Received {
    CSocketStack stack;
    std::int32_t status = -1;
    explicit Received(const Bytes& wire) {
        testutil::SocketPair sp;
        // Sending needs its own thread because a large frame can exceed what the socket buffers
        // hold, and SendAll would then block until Receive drains it. Closing the end afterwards
        // turns a truncated frame into an end of stream instead of an endless wait.
        std::thread writer([&] {
            testutil::SendAll(sp.b, wire);
            sp.CloseB();
        });
        status = stack.Receive(sp.a);
        writer.join();
    }
};

using wire::Frame;

}  // namespace

TEST(SocketStream, IntegersAreLittleEndianTwosComplement) {
    struct Row {
        std::int32_t v;
        Bytes bytes;
    } rows[] = {
        {0, B({0, 0, 0, 0})},
        {1, B({1, 0, 0, 0})},
        {-1, B({0xFF, 0xFF, 0xFF, 0xFF})},
        {0x12345678, B({0x78, 0x56, 0x34, 0x12})},
        {INT32_MIN, B({0, 0, 0, 0x80})},
        {INT32_MAX, B({0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.v);
        CSocketStream s;
        s.PushInt(r.v);
        EXPECT_EQ(Used(s), r.bytes);
        EXPECT_EQ(wire::Int(r.v), r.bytes);  // the tests' own encoder writes the same
        s.Rewind();
        EXPECT_EQ(s.PopInt(), r.v);
    }
}

TEST(SocketStream, StringsTakeTheShortAndLongForms) {
    // The count includes the terminator. 252 characters give 253, which fits the single byte 0xFD;
    // 253 give 254, which is already written as 0xFF plus a four-byte count. For 300 the count is
    // 301, or 0x12D, hence 2D 01 00 00.
    const std::string t252(252, 'a'), t253(253, 'b'), t300(300, 'c');
    struct Row {
        const char* name;
        const char* text;
        Bytes bytes;
    } rows[] = {
        {"null", nullptr, B({0x00})},
        {"empty", "", B({0x01, 0x00})},
        {"abc", "abc", B({0x04, 'a', 'b', 'c', 0x00})},
        {"252 bytes", t252.c_str(), Cat({B({0xFD}), Repeat('a', 252), B({0})})},
        {"253 bytes", t253.c_str(), Cat({B({0xFF, 0xFE, 0, 0, 0}), Repeat('b', 253), B({0})})},
        {"300 bytes", t300.c_str(), Cat({B({0xFF, 0x2D, 0x01, 0, 0}), Repeat('c', 300), B({0})})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CSocketStream s;
        s.PushString(r.text);
        EXPECT_EQ(Used(s), r.bytes);
        if (r.text) {
            EXPECT_EQ(wire::Str(r.text), r.bytes);  // the tests' own encoder writes the same
        }
        s.Rewind();
        const char* back = s.PopString();
        if (!r.text) {
            EXPECT_EQ(back, nullptr);
        } else {
            ASSERT_NE(back, nullptr);
            EXPECT_STREQ(back, r.text);
        }
        // The pop must consume the terminator as well, or the next value would start one byte
        // early.
        EXPECT_EQ(s.Used(), static_cast<std::int32_t>(r.bytes.size()));
    }
}

// The writer uses the long form for a count of 254, but the reader must also accept it as a plain
// count byte. The trailing 0x07 shows that the pop ended exactly behind the terminator.
TEST(SocketStream, ReaderTakesCountByteFEAs254) {
    Received rx(Frame(Cat({B({0xFE}), Repeat('z', 253), B({0}), B({0x07})})));
    ASSERT_EQ(rx.status, 0);
    const char* s = rx.stack.PopString();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), 253u);
    EXPECT_EQ(rx.stack.PopByte(), 0x07);
}

TEST(SocketStream, StringArrays) {
    CSocketStream s;
    s.PushStringArray(nullptr, 0);
    EXPECT_EQ(Used(s), B({0, 0, 0, 0}));

    const char* items[] = {"a", nullptr, ""};
    CSocketStream t;
    t.PushStringArray(items, 3);
    // A null element takes one byte, 0x00, while an empty string takes two, 0x01 0x00, so the two
    // stay distinct after the round trip.
    EXPECT_EQ(Used(t), B({3, 0, 0, 0, 0x02, 'a', 0, 0x00, 0x01, 0}));
    t.Rewind();
    std::int32_t n = -1;
    auto back = t.PopStringArray(&n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(back[0], "a");
    EXPECT_EQ(back[1], nullptr);
    EXPECT_STREQ(back[2], "");
}

TEST(SocketStream, GrowsIn32ByteStepsOnlyWhenNeeded) {
    CSocketStream s;
    EXPECT_EQ(s.Capacity(), 32);
    // Leaves 2 of the 32 bytes free: Grow(2) fits exactly, and zero or negative requests ask for
    // nothing.
    for (int i = 0; i < 30; ++i) s.PushByte(1);
    s.Grow(2);
    s.Grow(0);
    s.Grow(-7);
    EXPECT_EQ(s.Capacity(), 32);
    s.Grow(40);  // 2 free, then 34, then 66: two steps
    EXPECT_EQ(s.Capacity(), 96);
    EXPECT_EQ(s.Used(), 30);
    EXPECT_EQ(Used(s), Bytes(30, 1));  // contents moved with the buffer

    CSocketStack st;
    for (int i = 0; i < 33; ++i) st.PushByte(static_cast<std::uint8_t>(i));
    EXPECT_EQ(st.Capacity(), 64);
    EXPECT_EQ(st.Frame().Capacity(), 32);
    st.PrepareSend();  // a 37-byte frame is assembled in the frame stream, which grows on its own
    EXPECT_EQ(st.Frame().Capacity(), 64);
    EXPECT_EQ(st.Used(), 37);
}

TEST(SocketStack, PrepareSendFramesTheBody) {
    CSocketStack st;
    st.PushByte(0);
    st.PrepareSend();
    // The length word counts the body only, not its own four bytes, and PrepareSend leaves the
    // finished frame in the stack itself.
    EXPECT_EQ(Used(st), B({1, 0, 0, 0, 0}));

    CSocketStack reply;
    reply.PushInt(9);
    reply.PrepareSend();
    EXPECT_EQ(Used(reply), B({4, 0, 0, 0, 9, 0, 0, 0}));
}

TEST(SocketStack, ReceivesAFrameArrivingInPieces) {
    const Bytes body = Cat({B({0x09}), Repeat('q', 600)});
    struct Row {
        const char* name;
        // Offsets into the whole frame, length word included: a cut at 2 halves the length word,
        // one at 7 falls three bytes into the body. An empty list means a cut at every offset.
        std::vector<size_t> cuts;
    } rows[] = {
        {"byte by byte", {}},
        {"small then large", {3}},
        {"split inside the length word and the body", {2, 7, 300}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes wire = Frame(body);
        testutil::SocketPair sp;
        std::thread writer([&] {
            std::vector<size_t> cuts = r.cuts;
            if (cuts.empty())
                for (size_t i = 1; i < wire.size(); ++i) cuts.push_back(i);
            size_t from = 0;
            cuts.push_back(wire.size());
            for (size_t to : cuts) {
                testutil::SendAll(sp.b, Bytes(wire.begin() + long(from), wire.begin() + long(to)));
                from = to;
                std::this_thread::yield();
            }
        });
        CSocketStack st;
        EXPECT_EQ(st.Receive(sp.a), 0);
        writer.join();
        EXPECT_EQ(st.MsgSize(), 601);
        EXPECT_EQ(st.PopByte(), 0x09);  // the first pop reads the body, not the length word
        // Offset 5 skips the four length bytes and the one byte already popped.
        EXPECT_EQ(std::memcmp(st.Data() + 5, body.data() + 1, 600), 0);
    }
}

// An end of stream gives 2 within the length word and 3 within the body; a length out of range
// gives 6. A zero length is a valid frame.
TEST(SocketStack, ReceiveStatuses) {
    struct Row {
        const char* name;
        Bytes wire;
        std::int32_t status;
    } rows[] = {
        {"closed before the length word", {}, 2},
        {"closed inside the length word", B({5, 0}), 2},
        {"closed inside the body", B({5, 0, 0, 0, 1, 2}), 3},
        {"empty body", B({0, 0, 0, 0}), 0},
        {"length 1,048,577", B({0x01, 0x00, 0x10, 0x00}), 6},
        {"negative length", B({0xFF, 0xFF, 0xFF, 0xFF}), 6},
        {"length INT32_MIN", B({0, 0, 0, 0x80}), 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Received rx(r.wire);
        EXPECT_EQ(rx.status, r.status);
        if (r.status != 0) {
            EXPECT_THROW(rx.stack.PopByte(), CFrameError);  // nothing of a failed frame is readable
        }
    }
}

TEST(SocketStack, AcceptsTheLargestFrameAndRefusesOneMoreUnread) {
    {
        Received rx(Frame(Bytes(kMaxFrameBody, 0xAB)));
        ASSERT_EQ(rx.status, 0);
        EXPECT_EQ(rx.stack.MsgSize(), kMaxFrameBody);
    }
    // One byte more: refused on the length word alone, the body is left in the socket.
    testutil::SocketPair sp;
    // Few enough bytes to sit in the socket buffer, so no writer thread is needed here.
    testutil::SendAll(sp.b, B({0x01, 0x00, 0x10, 0x00, 'N', 'E', 'X', 'T'}));
    CSocketStack st;
    EXPECT_EQ(st.Receive(sp.a), 6);
    EXPECT_EQ(st.Capacity(), 32);  // nothing was grown for the announced body
    Bytes rest;
    ASSERT_TRUE(testutil::RecvExactly(sp.a, 4, rest, 2000));
    EXPECT_EQ(rest, B({'N', 'E', 'X', 'T'}));
}

// A refused pop must leave both position and contents alone. In the second row the count 0x10 asks
// for 16 bytes where 3 remain; a long-form count of zero is refused because a count includes the
// terminator.
TEST(SocketStack, PopsPastTheFrameFailWithoutMoving) {
    struct Row {
        const char* name;
        Bytes body;
        int okBytes;
    } rows[] = {
        // okBytes: how many single bytes can be popped before the failing pop.
        {"int after a one-byte body", B({0x07}), 1},
        {"string count runs past the frame", B({0x09, 0x10, 'a', 'b', 0}), 1},
        {"string not terminated where its count says", B({0x09, 0x03, 'a', 'b', 'c'}), 1},
        {"long-form count cut short", B({0x09, 0xFF, 0x05, 0x00}), 1},
        {"long-form count negative", B({0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}), 1},
        {"long-form count of zero", B({0x09, 0xFF, 0, 0, 0, 0, 0}), 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Received rx(Frame(r.body));
        ASSERT_EQ(rx.status, 0);
        for (int i = 0; i < r.okBytes; ++i) rx.stack.PopByte();
        // Snapshots the full capacity, so a stray write beyond the current position would show
        // too.
        const Bytes before = Bytes(rx.stack.Data(), rx.stack.Data() + rx.stack.Capacity());
        const std::int32_t pos = rx.stack.Used();
        // With four or more bytes left PopInt would succeed and move the position, spoiling the
        // checks below. The unterminated row has 5 - 1 = 4 left and skips this.
        if (r.body.size() - size_t(r.okBytes) < 4) {
            EXPECT_THROW(rx.stack.PopInt(), CFrameError);
        }
        EXPECT_THROW(rx.stack.PopString(), CFrameError);
        EXPECT_EQ(rx.stack.Used(), pos);
        EXPECT_EQ(Bytes(rx.stack.Data(), rx.stack.Data() + rx.stack.Capacity()), before);
    }
}

TEST(SocketStack, StringArrayCountsFromThePeerAreBounded) {
    struct Row {
        const char* name;
        Bytes body;
    } rows[] = {
        {"negative count", B({0xFF, 0xFF, 0xFF, 0xFF})},
        {"count larger than the frame", B({0x00, 0x00, 0x00, 0x40, 0x01, 0x00})},
        {"third string missing", B({3, 0, 0, 0, 0x02, 'x', 0, 0x00})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Received rx(Frame(r.body));
        ASSERT_EQ(rx.status, 0);
        std::int32_t n = 77;
        EXPECT_THROW(rx.stack.PopStringArray(&n), CFrameError);
        // The caller's count is untouched on failure, and the position returns to the start even
        // when, as in the last row, the count and two strings were already read.
        EXPECT_EQ(n, 77);
        EXPECT_EQ(rx.stack.Used(), 4);  // back at the first body byte
    }
}

// A frame that fills its buffer to the last byte, then random garbage: every pop either
// succeeds inside the frame or is refused; none may reach the buffer's own consistency check.
TEST(SocketStack, HostileFramesNeverReachTheConsistencyCheck) {
    // A fixed seed makes each run produce the same frames and pops, so a failure can be repeated.
    std::mt19937 rng(1278);
    for (int round = 0; round < 3000; ++round) {
        // 28 body bytes plus the length word make 32, the initial capacity.
        const size_t len = round == 0 ? 28 : rng() % 80;
        Bytes body(len);
        // About a quarter of the bytes are 0xFF and the rest 0 to 7, so long-form markers and
        // small counts that partly fit come up often.
        for (auto& b : body) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng() % 8);
        Received rx(Frame(body));
        ASSERT_EQ(rx.status, 0);
        for (int k = 0; k < 40; ++k) {
            try {
                switch (rng() % 4) {
                    case 0: rx.stack.PopByte(); break;
                    case 1: rx.stack.PopInt(); break;
                    case 2: rx.stack.PopString(); break;
                    default: {
                        std::int32_t n;
                        rx.stack.PopStringArray(&n);
                    }
                }
            } catch (const CFrameError&) {
            }
            ASSERT_LE(rx.stack.Used(), 4 + static_cast<std::int32_t>(len));
        }
    }
}
