#include "sqlite_connection.h"

#include <climits>
#include <cstring>
#include <cuchar>
#include <cwchar>
#include <limits>
#include <new>
#include <string>

#include "protocol.h"
#include "utf_convert.h"

// ---------------------------------------------------------------------------------------------
// Text conversions

UTF8MBSTR::UTF8MBSTR(const char16_t* str)
    : UTF8MBSTR(str ? std::u16string_view(str) : std::u16string_view()) {}

UTF8MBSTR::UTF8MBSTR(std::u16string_view str) : m_iLength(0) {
    if (str.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::bad_alloc();  // no wire string could carry it
    m_iLength = static_cast<std::int32_t>(str.size());
    const std::int64_t iBytes = utfconv::Utf8Size(str.data(), str.size());
    // The size of the whole text with its terminator, then the first byte zeroed before the
    // conversion, so a text that cannot be converted is the empty text.
    const std::size_t iAlloc = iBytes < 0 ? 1 : static_cast<std::size_t>(iBytes) + 1;
    m_strUtf8.reset(new char[iAlloc]);
    m_strUtf8[0] = '\0';
    if (iBytes > 0) {
        utfconv::Utf16ToUtf8(str.data(), str.size(), m_strUtf8.get());
        m_strUtf8[static_cast<std::size_t>(iBytes)] = '\0';
    }
}

UTF8MBSTR::~UTF8MBSTR() = default;

std::unique_ptr<char16_t[]> Utf8ToUtf16(const char* str) {
    if (!str) return nullptr;
    const std::size_t n = std::strlen(str);
    std::unique_ptr<char16_t[]> p(new char16_t[n + 1]());
    utfconv::Utf8ToUtf16Into(str, n, p.get());
    return p;
}

namespace {

std::unique_ptr<char16_t[]> CopyText(std::u16string_view str) {
    std::unique_ptr<char16_t[]> p(new char16_t[str.size() + 1]);
    std::char_traits<char16_t>::copy(p.get(), str.data(), str.size());
    p[str.size()] = u'\0';
    return p;
}

// The C runtime's conversion of the current locale, unit by unit. Host names and dotted
// addresses are ASCII; a text the locale cannot express gives false, and no connection.
bool ToLocaleMultibyte(const char16_t* str, std::string& out) {
    out.clear();
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (const char16_t* p = str; *p; ++p) {
        const std::size_t r = std::c16rtomb(buf, *p, &state);
        if (r == static_cast<std::size_t>(-1)) return false;
        out.append(buf, r);
    }
    return true;
}

// Statuses after which the byte stream cannot be trusted: nothing (or not all) was sent, or the
// reply did not arrive whole or could not be read. The next call must not decode its leftovers.
bool EndsConnection(std::int32_t iStatus) {
    return iStatus == STATUS_SEND_FAILED || iStatus == STATUS_NOT_CONNECTED ||
           iStatus == STATUS_RECV_HEADER || iStatus == STATUS_RECV_BODY ||
           iStatus == STATUS_BAD_REQUEST;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

CSQLiteConnection::CSQLiteConnection()
    : m_iSocket(sockio::kNoSocket),
      m_pAddrInfo(nullptr),
      m_wPort(1278),
      m_bConnected(false),
      m_iLastError(0) {}

CSQLiteConnection::~CSQLiteConnection() {
    m_strHost.reset();
    Disconnect();
    m_strLastError.reset();
    m_iLastError = 0;
}

void CSQLiteConnection::SetHost(const char16_t* strHost) {
    if (!strHost) {
        m_strHost.reset();
        return;
    }
    SetHost(std::u16string_view(strHost));
}

void CSQLiteConnection::SetHost(std::u16string_view strHost) { m_strHost = CopyText(strHost); }

bool CSQLiteConnection::Connect() {
    if (m_bConnected) return false;
    if (m_pAddrInfo) {
        sockio::FreeAddrs(m_pAddrInfo);
        m_pAddrInfo = nullptr;
    }
    const std::string strPort = std::to_string(m_wPort);
    std::string strNode;
    if (m_strHost && !ToLocaleMultibyte(m_strHost.get(), strNode)) return false;

    if (sockio::Resolve(m_strHost ? strNode.c_str() : nullptr, strPort.c_str(), &m_pAddrInfo) != 0) {
        m_pAddrInfo = nullptr;
        return false;
    }
    m_iSocket = sockio::CreateTcp4();
    if (m_iSocket == sockio::kNoSocket) return false;  // the list stays until Connect or Disconnect
    if (!sockio::ConnectFirst(m_iSocket, m_pAddrInfo)) {
        sockio::Close(m_iSocket);
        m_iSocket = sockio::kNoSocket;
        sockio::FreeAddrs(m_pAddrInfo);
        m_pAddrInfo = nullptr;
        return false;
    }
    m_strLastError.reset();
    m_iLastError = 0;
    m_bConnected = true;
    return true;
}

void CSQLiteConnection::Disconnect() {
    if (m_iSocket != sockio::kNoSocket) {
        sockio::Close(m_iSocket);
        m_iSocket = sockio::kNoSocket;
    }
    if (m_pAddrInfo) {
        sockio::FreeAddrs(m_pAddrInfo);
        m_pAddrInfo = nullptr;
    }
    m_bConnected = false;
}

void CSQLiteConnection::AfterExchange(std::int32_t iStatus) {
    if (EndsConnection(iStatus)) Disconnect();
}

void CSQLiteConnection::TakeLastError(std::int32_t iResult, const std::optional<std::string>& strErrText) {
    if (iResult != 0) {
        m_iLastError = iResult;
        m_strLastError.reset();
    }
    if (strErrText) m_strLastError = Utf8ToUtf16(strErrText->c_str());
}

namespace {
ExchangeLink LinkOf(sockio::Socket iSocket, bool bConnected) {
    ExchangeLink link;
    link.m_iSocket = iSocket;
    link.m_bConnected = bConnected;
    return link;
}
}  // namespace

bool CSQLiteConnection::AuthenticateUtf8(const UTF8MBSTR& user, const UTF8MBSTR& digest) {
    const std::int32_t iStatus = RequestAuth(LinkOf(m_iSocket, m_bConnected), user, digest);
    AfterExchange(iStatus);
    return iStatus == STATUS_OK;
}

bool CSQLiteConnection::Authenticate(const char16_t* strUser, const char16_t* strDigest) {
    return AuthenticateUtf8(UTF8MBSTR(strUser), UTF8MBSTR(strDigest));
}

bool CSQLiteConnection::Authenticate(std::u16string_view strUser, std::u16string_view strDigest) {
    return AuthenticateUtf8(UTF8MBSTR(strUser), UTF8MBSTR(strDigest));
}

bool CSQLiteConnection::OpenUtf8(const UTF8MBSTR& path) {
    std::int32_t iResult = 0;
    std::optional<std::string> strErr;
    const std::int32_t iStatus = RequestOpen(LinkOf(m_iSocket, m_bConnected), path, &iResult, &strErr);
    AfterExchange(iStatus);
    TakeLastError(iResult, strErr);
    return iStatus == STATUS_OK && iResult == 0;
}

bool CSQLiteConnection::Open(const char16_t* strPath) { return OpenUtf8(UTF8MBSTR(strPath)); }
bool CSQLiteConnection::Open(std::u16string_view strPath) { return OpenUtf8(UTF8MBSTR(strPath)); }

bool CSQLiteConnection::Close() {
    const std::int32_t iStatus = RequestClose(LinkOf(m_iSocket, m_bConnected));
    AfterExchange(iStatus);
    return iStatus == STATUS_OK;
}

std::int32_t CSQLiteConnection::Changes() {
    std::int32_t iCount = 0;
    const std::int32_t iStatus = RequestChanges(LinkOf(m_iSocket, m_bConnected), &iCount);
    AfterExchange(iStatus);
    return iStatus == STATUS_OK ? iCount : -1;
}

std::int32_t CSQLiteConnection::LastInsertRowid() {
    std::int32_t iRowid = 0;
    const std::int32_t iStatus = RequestLastInsertRowid(LinkOf(m_iSocket, m_bConnected), &iRowid);
    AfterExchange(iStatus);
    return iStatus == STATUS_OK ? iRowid : -1;
}

std::unique_ptr<char16_t[]> CSQLiteConnection::LibVersion() {
    std::optional<std::string> strVersion;
    const std::int32_t iStatus = RequestLibVersion(LinkOf(m_iSocket, m_bConnected), &strVersion);
    AfterExchange(iStatus);
    if (iStatus != STATUS_OK || !strVersion) return nullptr;
    return Utf8ToUtf16(strVersion->c_str());
}

bool CSQLiteConnection::ExecUtf8(const UTF8MBSTR& sql) {
    std::int32_t iResult = 0;
    std::optional<std::string> strErr;
    const std::int32_t iStatus = RequestExec(LinkOf(m_iSocket, m_bConnected), sql, &iResult, &strErr);
    AfterExchange(iStatus);
    TakeLastError(iResult, strErr);
    return iStatus == STATUS_OK && iResult == 0;
}

bool CSQLiteConnection::Exec(const char16_t* strSql) { return ExecUtf8(UTF8MBSTR(strSql)); }
bool CSQLiteConnection::Exec(std::u16string_view strSql) { return ExecUtf8(UTF8MBSTR(strSql)); }

CSQLiteTablePtr CSQLiteConnection::GetTableUtf8(const UTF8MBSTR& sql) {
    std::int32_t iResult = 0;
    std::optional<std::string> strErr;
    std::int32_t iRows = 0;
    std::int32_t iCols = 0;
    StringArray strings;
    const std::int32_t iStatus = RequestGetTable(LinkOf(m_iSocket, m_bConnected), sql, &iResult,
                                                 &strErr, &iRows, &iCols, &strings);
    AfterExchange(iStatus);
    auto pTable = std::make_unique<CSQLiteTable>();
    if (iStatus == STATUS_OK) {
        // The cells are copied out of the exchange's buffer now, before any other get-table.
        if (pTable->Fill(iRows, iCols, strings.items.get(), strings.count)) {
            TakeLastError(iResult, strErr);
        } else {
            // The counts contradict the strings: nothing of this reply is believed, and a
            // server that sends such replies is not talked to further.
            Disconnect();
        }
    }
    return CSQLiteTablePtr(std::move(pTable));
}

CSQLiteTablePtr CSQLiteConnection::GetTable(const char16_t* strSql) { return GetTableUtf8(UTF8MBSTR(strSql)); }
CSQLiteTablePtr CSQLiteConnection::GetTable(std::u16string_view strSql) {
    return GetTableUtf8(UTF8MBSTR(strSql));
}
