// Fuzzes the client's reply decoding: the input is the whole byte stream a server sends back.
// Every exchange (RequestAuth .. RequestGetTable) reads it from a fake peer on a socket pair, once
// with a place for every out-value and once with none; an accepted get-table reply fills a result
// table, which is walked. The client library's own GetTable then reads the same bytes over a
// loopback connection, since a CSQLiteConnection makes its socket itself.
//
// Built with QV_FUZZ_TLS (the target fuzz_tls_replies), it does only the last step, inside TLS:
// the peer answers on a TLS session the client library opened, so the TLS layer's receive path
// and the exchanges above it see every shape of reply. A target of its own, since a handshake per
// input is far slower than the plain exchanges.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "protocol.h"
#if QV_FUZZ_HAVE_CLIENT
#include "sockio.h"
#include "sqlite_connection.h"
#include "sqlite_table.h"
#include "tls_certs.h"
#include "tls_stream.h"
#endif

namespace {

using fuzzsupport::WriteAll;

// Runs one exchange against a peer that answers with the input and then closes its side.
template <class Run>
std::int32_t AgainstPeer(const std::uint8_t* data, size_t size, Run&& run) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    WriteAll(fds[0], data, size);
    ::shutdown(fds[0], SHUT_WR);
    ExchangeLink link;
    link.m_iSocket = fds[1];
    link.m_bConnected = true;
    const std::int32_t status = run(link);
    ::close(fds[0]);
    ::close(fds[1]);
    return status;
}

#if QV_FUZZ_HAVE_CLIENT
int g_listen = -1;
std::uint16_t g_port = 0;

#if QV_FUZZ_TLS
std::shared_ptr<const tlsstream::ServerTls> g_pTls;
std::string g_strCaFile;

// The TLS peer's certificate, made once in a folder of its own.
void MakeTlsPeer() {
    char tmpl[] = "/tmp/qvfuzz-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const testtls::Certs certs = testtls::Make(tmpl);
    g_strCaFile = certs.strCaFile;
    g_pTls = tlsstream::ServerTls::Load(certs.good.strCert, certs.good.strKey, nullptr);
    if (!g_pTls) std::abort();
}
#endif

void StartListener() {
    g_listen = sockio::ListenTcp("127.0.0.1", 0, nullptr);
    g_port = g_listen == sockio::kNoSocket ? 0 : sockio::LocalPort(g_listen);
    if (g_port == 0) std::abort();
}

// A cell reads as the same text in both forms: either both are empty (no text, SQL NULL, or
// bytes that are not UTF-8) or neither is.
void CheckSameText(const char16_t* strUtf16, const char* strUtf8) {
    if (!strUtf16 || !strUtf8 || (*strUtf16 == 0) != (*strUtf8 == 0)) std::abort();
}

void WalkTable(CSQLiteTable& t) {
    for (std::int32_t c = -1; c <= t.GetColCount(); ++c) {
        const char16_t* name = t.GetColName(c);
        const bool bInRange = c >= 0 && c < t.GetColCount();
        if ((name != nullptr) != bInRange || (t.GetColNameUtf8(c) != nullptr) != bInRange) std::abort();
        if (bInRange) CheckSameText(name, t.GetColNameUtf8(c));
    }
    if (!t.MoveFirst()) {
        if (t.GetRowCount() > 0) std::abort();
        return;
    }
    std::int32_t iRows = 1;
    do {
        for (std::int32_t c = 0; c < t.GetColCount(); ++c) {
            CheckSameText(t.GetValue(c), t.GetValueUtf8(c));
            if (t.IsNull(c) && *t.GetValueUtf8(c) != 0) std::abort();
        }
        if (t.IsNull(-1) || t.IsNull(t.GetColCount())) std::abort();
    } while (t.MoveNext() && ++iRows);
    if (iRows != t.GetRowCount()) std::abort();
}

// One get_table over the connection, its result walked. A second call must not decode leftovers:
// after any failure the library has disconnected, and then nothing is sent and the table is empty.
void GetTableAndAgain(CSQLiteConnection& conn) {
    CSQLiteTablePtr t = conn.GetTable(u"select 1");
    if (!t) std::abort();
    WalkTable(*t);
    if (!conn.IsConnected()) {
        CSQLiteTablePtr again = conn.GetTable(u"select 1");
        if (!again || again->GetRowCount() != 0 || again->GetColCount() != 0) std::abort();
    }
}

void ThroughConnection(const std::uint8_t* data, size_t size) {
    CSQLiteConnection conn;
    conn.SetHost(u"127.0.0.1");
    conn.m_wPort = g_port;
    if (!conn.Connect()) std::abort();
    const int peer = ::accept(g_listen, nullptr, nullptr);
    if (peer < 0) std::abort();
    // Closing with unread bytes resets the connection, so no port is left waiting in TIME_WAIT
    // however many inputs run.
    linger off{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    WriteAll(peer, data, size);
    ::shutdown(peer, SHUT_WR);
    GetTableAndAgain(conn);
    ::close(peer);
    conn.Disconnect();
}

#if QV_FUZZ_TLS
// The same, with the reply sent inside a TLS session that the client library opened.
void ThroughTlsConnection(const std::uint8_t* data, size_t size) {
    CSQLiteConnection conn;
    conn.SetHost(u"127.0.0.1");
    conn.m_wPort = g_port;
    conn.SetTls(true);
    conn.SetTlsCa(g_strCaFile);
    int peer = -1;
    std::thread server([&] {
        peer = ::accept(g_listen, nullptr, nullptr);
        if (peer < 0) std::abort();
        linger off{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        if (tlsstream::Accept(peer, *g_pTls, 10000, nullptr) != tlsstream::Handshake::kOk) std::abort();
        if (size > 0 && sockio::Send(peer, data, static_cast<int>(size)) != static_cast<int>(size)) std::abort();
        ::shutdown(peer, SHUT_WR);  // the end of the stream right after the reply, as above
    });
    const bool bConnected = conn.Connect();
    server.join();
    if (!bConnected || !conn.IsTls()) std::abort();
    GetTableAndAgain(conn);
    sockio::Close(peer);
    conn.Disconnect();
}
#endif
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#if QV_FUZZ_HAVE_CLIENT
    StartListener();
#if QV_FUZZ_TLS
    MakeTlsPeer();
#endif
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > 65536) return -1;
#if QV_FUZZ_TLS
    ThroughTlsConnection(data, size);
    return 0;
#endif
    for (int withPlaces = 0; withPlaces < 2; ++withPlaces) {
        const bool b = withPlaces != 0;
        std::int32_t iResult = -12345, iCount = -12345, iRows = -12345, iCols = -12345;
        std::optional<std::string> text, version;
        StringArray arr;

        AgainstPeer(data, size, [&](const ExchangeLink& l) { return RequestAuth(l, "u", "d"); });
        AgainstPeer(data, size, [&](const ExchangeLink& l) {
            return RequestOpen(l, "p.db", b ? &iResult : nullptr, b ? &text : nullptr);
        });
        AgainstPeer(data, size, [&](const ExchangeLink& l) { return RequestClose(l); });
        AgainstPeer(data, size, [&](const ExchangeLink& l) { return RequestChanges(l, b ? &iCount : nullptr); });
        AgainstPeer(data, size, [&](const ExchangeLink& l) { return RequestLastInsertRowid(l, b ? &iCount : nullptr); });
        AgainstPeer(data, size, [&](const ExchangeLink& l) { return RequestLibVersion(l, b ? &version : nullptr); });
        AgainstPeer(data, size,
                    [&](const ExchangeLink& l) { return RequestExec(l, "x", b ? &iResult : nullptr, b ? &text : nullptr); });
        const std::int32_t st = AgainstPeer(data, size, [&](const ExchangeLink& l) {
            return RequestGetTable(l, "s", b ? &iResult : nullptr, b ? &text : nullptr, b ? &iRows : nullptr,
                                   b ? &iCols : nullptr, b ? &arr : nullptr);
        });
        if (st == STATUS_OK && b) {
            if (arr.count < 0 || (arr.count > 0 && !arr.items)) std::abort();
            for (std::int32_t i = 0; i < arr.count; ++i)
                if (arr.items[i]) (void)std::char_traits<char>::length(arr.items[i]);
#if QV_FUZZ_HAVE_CLIENT
            CSQLiteTable t;
            const bool bFilled = t.Fill(iRows, iCols, arr.items.get(), arr.count);
            if (!bFilled && (t.GetRowCount() != 0 || t.GetColCount() != 0)) std::abort();
            WalkTable(t);
#endif
        } else if (st != STATUS_OK && (arr.count != 0 || iRows != -12345)) {
            std::abort();  // a failed exchange must leave the caller's places alone
        }
    }
#if QV_FUZZ_HAVE_CLIENT
    ThroughConnection(data, size);
#endif
    return 0;
}
