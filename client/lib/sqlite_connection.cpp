#include "sqlite_connection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cuchar>
#include <cwchar>
#include <filesystem>
#include <limits>
#include <new>
#include <string>

#include "digest.h"
#include "protocol.h"
#include "tls_stream.h"
#include "utf_convert.h"

// ---------------------------------------------------------------------------------------------
// Text conversions

UTF8MBSTR::UTF8MBSTR(const char16_t* str) : UTF8MBSTR(str ? std::u16string_view(str) : std::u16string_view()) {}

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

namespace {

// A UTF-8 argument ends at its first zero byte, as a UTF-16 one does at its first zero unit.
std::string_view UpToZero(std::string_view str) { return str.substr(0, str.find('\0')); }

}  // namespace

std::optional<std::string> PasswordDigestUtf8(std::string_view strPassword) {
    // Ends at the first zero byte, as MakePasswordDigest's text does at its zero unit.
    strPassword = UpToZero(strPassword);
    if (!utfconv::IsValidUtf8(strPassword.data(), strPassword.size())) return std::nullopt;
    std::u16string strUtf16(strPassword.size(), u'\0');
    utfconv::Utf8ToUtf16Into(strPassword.data(), strPassword.size(), strUtf16.data());
    strUtf16.resize(std::char_traits<char16_t>::length(strUtf16.c_str()));
    return PasswordDigestHex(strUtf16);
}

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

// A reply text that is not valid UTF-8 reads as the empty text, in UTF-8 as in UTF-16.
void MakeValidOrEmpty(std::string& str) {
    if (!utfconv::IsValidUtf8(str.data(), str.size())) str.clear();
}

// Statuses after which the byte stream cannot be trusted: nothing (or not all) was sent, or the
// reply did not arrive whole or could not be read. The next call must not decode its leftovers.
bool EndsConnection(std::int32_t iStatus) {
    return iStatus == STATUS_SEND_FAILED || iStatus == STATUS_NOT_CONNECTED || iStatus == STATUS_RECV_HEADER ||
           iStatus == STATUS_RECV_BODY || iStatus == STATUS_BAD_REQUEST;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

CSQLiteConnection::CSQLiteConnection() : m_iSocket(sockio::kNoSocket), m_wPort(1278), m_bConnected(false), m_iLastError(0) {}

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

void CSQLiteConnection::SetHost(std::string_view strHost) {
    // Host names are ASCII; a text that is not UTF-8 becomes the empty host, which no lookup finds.
    strHost = UpToZero(strHost);
    m_strHost = Utf8ToUtf16(std::string(strHost).c_str());
}

bool CSQLiteConnection::Connect() {
    if (m_bConnected) return false;
    m_pAddrInfo.reset();
    const std::string strPort = std::to_string(m_wPort);
    std::string strNode;
    if (m_strHost && !ToLocaleMultibyte(m_strHost.get(), strNode)) return false;
    return ConnectNode(m_strHost ? strNode.c_str() : nullptr, strPort.c_str());
}

bool CSQLiteConnection::ConnectNode(const char* strNode, const char* strPort) {
    std::shared_ptr<const tlsstream::ClientTls> pTrust;
    if (m_bTls) {
        // The trust is loaded before anything goes on the network: a CA file that cannot be read
        // fails Connect without a connection attempt.
        pTrust = m_pTlsTrust;
        if (!pTrust) {
            std::string strWhy;
            pTrust = tlsstream::ClientTls::Make({m_strTlsCaFile, m_strTlsCaFolder, m_bTlsVerify}, &strWhy);
            if (!pTrust) {
                SetLibraryError(kErrorTls, strWhy);
                return false;
            }
            m_pTlsTrust = pTrust;
        }
    }
    if (sockio::Resolve(strNode, strPort, m_pAddrInfo) != 0) return false;
    bool bTimedOut = false;
    const auto start = std::chrono::steady_clock::now();
    m_iSocket = sockio::ConnectList(m_pAddrInfo.get(), m_iConnectTimeoutMs, &bTimedOut);
    if (m_iSocket == sockio::kNoSocket || (m_iIoTimeoutMs > 0 && !sockio::SetIoTimeout(m_iSocket, m_iIoTimeoutMs))) {
        Disconnect();
        if (bTimedOut)
            SetLibraryError(kErrorTimedOut,
                            "timed out: no connection within " + std::to_string(m_iConnectTimeoutMs) + " ms");
        return false;
    }
    if (pTrust) {
        // The handshake gets what is left of the connect time-out.
        std::int64_t iLeftMs = kDefaultTlsHandshakeMs;
        if (m_iConnectTimeoutMs > 0)
            iLeftMs =
                m_iConnectTimeoutMs -
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::string strWhy;
        const tlsstream::Handshake h = iLeftMs <= 0 ? tlsstream::Handshake::kTimedOut
                                                    : tlsstream::Connect(m_iSocket, *pTrust, strNode ? strNode : "",
                                                                         static_cast<int>(iLeftMs), &strWhy);
        if (h != tlsstream::Handshake::kOk) {
            Disconnect();
            if (h == tlsstream::Handshake::kTimedOut)
                SetLibraryError(kErrorTimedOut,
                                "timed out: no TLS handshake within " +
                                    std::to_string(m_iConnectTimeoutMs > 0 ? m_iConnectTimeoutMs : kDefaultTlsHandshakeMs) +
                                    " ms");
            else
                SetLibraryError(kErrorTls, strWhy);
            return false;
        }
    }
    m_strLastError.reset();
    m_strLastErrorUtf8.reset();
    m_iLastError = 0;
    m_bConnected = true;
    return true;
}

void CSQLiteConnection::SetTls(bool bTls) { m_bTls = bTls; }

void CSQLiteConnection::SetTlsCa(std::string_view strCaFile, std::string_view strCaFolder) {
    strCaFile = UpToZero(strCaFile);
    strCaFolder = UpToZero(strCaFolder);
    // The loaded trust is kept while the settings stay the same: loading a store costs far more
    // than a handshake.
    if (strCaFile == m_strTlsCaFile && strCaFolder == m_strTlsCaFolder) return;
    m_strTlsCaFile.assign(strCaFile);
    m_strTlsCaFolder.assign(strCaFolder);
    m_pTlsTrust.reset();
}

void CSQLiteConnection::SetTlsCaPath(std::string_view strPath) {
    strPath = UpToZero(strPath);
    std::error_code ec;
    if (!strPath.empty() && std::filesystem::is_directory(strPath, ec))
        SetTlsCa({}, strPath);
    else
        SetTlsCa(strPath);
}

void CSQLiteConnection::SetTlsVerify(bool bVerify) {
    if (bVerify != m_bTlsVerify) m_pTlsTrust.reset();
    m_bTlsVerify = bVerify;
}

bool CSQLiteConnection::IsTls() const { return m_iSocket != sockio::kNoSocket && tlsstream::IsTls(m_iSocket); }

void CSQLiteConnection::SetTimeouts(std::int32_t iConnectMs, std::int32_t iIoMs) {
    m_iConnectTimeoutMs = std::max<std::int32_t>(iConnectMs, 0);
    m_iIoTimeoutMs = std::max<std::int32_t>(iIoMs, 0);
    // A connection that is already up gets the new bound on its next wait; if the socket refuses
    // it, the promise cannot be kept, so the connection ends.
    if (m_iSocket != sockio::kNoSocket && !sockio::SetIoTimeout(m_iSocket, m_iIoTimeoutMs)) Disconnect();
}

void CSQLiteConnection::Disconnect() {
    if (m_iSocket != sockio::kNoSocket) {
        sockio::Close(m_iSocket);
        m_iSocket = sockio::kNoSocket;
    }
    m_pAddrInfo.reset();
    m_bConnected = false;
}

void CSQLiteConnection::AfterExchange(std::int32_t iStatus) {
    m_iLastStatus = iStatus;
    m_bLastTimedOut = false;
    if (!EndsConnection(iStatus)) return;
    // The failing call was the exchange's last socket call on this thread, so the seam still
    // knows whether a time-out ended it.
    const bool bTimedOut =
        m_iIoTimeoutMs > 0 && iStatus != STATUS_NOT_CONNECTED && iStatus != STATUS_BAD_REQUEST && sockio::LastCallTimedOut();
    Disconnect();
    m_bLastTimedOut = bTimedOut;
    if (bTimedOut)
        SetLibraryError(kErrorTimedOut,
                        std::string(iStatus == STATUS_SEND_FAILED ? "timed out: the server did not take the request within "
                                                                  : "timed out: the server did not answer within ") +
                            std::to_string(m_iIoTimeoutMs) + " ms");
}

void CSQLiteConnection::NoteResult(std::int32_t iStatus, std::int32_t iResult) {
    if (iStatus == STATUS_OK)
        m_iLastResult = iResult;
    else
        m_iLastResult = m_bLastTimedOut ? kErrorTimedOut : kErrorNoResult;
}

void CSQLiteConnection::SetLibraryError(std::int32_t iCode, std::string strText) {
    m_iLastError = iCode;
    m_strLastError.reset();
    m_strLastErrorUtf8 = std::move(strText);
}

void CSQLiteConnection::TakeLastError(std::int32_t iResult, std::optional<std::string>& strErrText) {
    if (iResult != 0) {
        m_iLastError = iResult;
        m_strLastErrorUtf8.reset();
        m_strLastError.reset();
    }
    if (strErrText) {
        MakeValidOrEmpty(*strErrText);
        m_strLastErrorUtf8 = std::move(strErrText);
        m_strLastError.reset();
    }
}

const char16_t* CSQLiteConnection::LastErrorText() const {
    if (!m_strLastErrorUtf8) return nullptr;
    if (!m_strLastError) m_strLastError = Utf8ToUtf16(m_strLastErrorUtf8->c_str());
    return m_strLastError.get();
}

ExchangeLink CSQLiteConnection::Link() {
    // Made on the first exchange and kept: it grows to the largest message and is reused.
    if (!m_pStack) m_pStack = std::make_unique<CSocketStack>();
    ExchangeLink link;
    link.m_iSocket = m_iSocket;
    link.m_bConnected = m_bConnected;
    link.m_pStack = m_pStack.get();
    return link;
}

const char* CSQLiteConnection::WireText(std::string_view str, std::string& strCopy) {
    str = UpToZero(str);
    if (!utfconv::IsValidUtf8(str.data(), str.size())) {
        SetLibraryError(kErrorInvalidUtf8, "the text is not valid UTF-8; nothing was sent");
        m_iLastStatus = STATUS_BAD_REQUEST;
        m_iLastResult = kErrorInvalidUtf8;
        return nullptr;
    }
    strCopy.assign(str);  // a copy for the terminator, into a buffer that keeps its size
    return strCopy.c_str();
}

bool CSQLiteConnection::AuthenticateWire(const char* user, const char* digest) {
    const std::int32_t iStatus = RequestAuth(Link(), user, digest);
    AfterExchange(iStatus);
    return iStatus == STATUS_OK;
}

bool CSQLiteConnection::Authenticate(const char16_t* strUser, const char16_t* strDigest) {
    return AuthenticateWire(UTF8MBSTR(strUser), UTF8MBSTR(strDigest));
}

bool CSQLiteConnection::Authenticate(std::u16string_view strUser, std::u16string_view strDigest) {
    return AuthenticateWire(UTF8MBSTR(strUser), UTF8MBSTR(strDigest));
}

bool CSQLiteConnection::Authenticate(std::string_view strUser, std::string_view strDigest) {
    const char* user = WireText(strUser, m_strArg);
    const char* digest = user ? WireText(strDigest, m_strArg2) : nullptr;
    return digest && AuthenticateWire(user, digest);
}

bool CSQLiteConnection::OpenWire(const char* path) {
    std::int32_t iResult = 0;
    std::optional<std::string> strErr;
    const std::int32_t iStatus = RequestOpen(Link(), path, &iResult, &strErr);
    AfterExchange(iStatus);
    TakeLastError(iResult, strErr);
    NoteResult(iStatus, iResult);
    return iStatus == STATUS_OK && iResult == 0;
}

bool CSQLiteConnection::Open(const char16_t* strPath) { return OpenWire(UTF8MBSTR(strPath)); }
bool CSQLiteConnection::Open(std::u16string_view strPath) { return OpenWire(UTF8MBSTR(strPath)); }
bool CSQLiteConnection::Open(std::string_view strPath) {
    const char* path = WireText(strPath, m_strArg);
    return path && OpenWire(path);
}

bool CSQLiteConnection::Close() {
    const std::int32_t iStatus = RequestClose(Link());
    AfterExchange(iStatus);
    return iStatus == STATUS_OK;
}

std::int32_t CSQLiteConnection::Changes() {
    std::int32_t iCount = 0;
    const std::int32_t iStatus = RequestChanges(Link(), &iCount);
    AfterExchange(iStatus);
    return iStatus == STATUS_OK ? iCount : -1;
}

std::int32_t CSQLiteConnection::LastInsertRowid() {
    std::int32_t iRowid = 0;
    const std::int32_t iStatus = RequestLastInsertRowid(Link(), &iRowid);
    AfterExchange(iStatus);
    return iStatus == STATUS_OK ? iRowid : -1;
}

std::optional<std::string> CSQLiteConnection::LibVersionUtf8() {
    std::optional<std::string> strVersion;
    const std::int32_t iStatus = RequestLibVersion(Link(), &strVersion);
    AfterExchange(iStatus);
    if (iStatus != STATUS_OK || !strVersion) return std::nullopt;
    MakeValidOrEmpty(*strVersion);
    return strVersion;
}

std::unique_ptr<char16_t[]> CSQLiteConnection::LibVersion() {
    const std::optional<std::string> strVersion = LibVersionUtf8();
    if (!strVersion) return nullptr;
    return Utf8ToUtf16(strVersion->c_str());
}

bool CSQLiteConnection::ExecWire(const char* sql) {
    std::int32_t iResult = 0;
    std::optional<std::string> strErr;
    const std::int32_t iStatus = RequestExec(Link(), sql, &iResult, &strErr);
    AfterExchange(iStatus);
    TakeLastError(iResult, strErr);
    NoteResult(iStatus, iResult);
    return iStatus == STATUS_OK && iResult == 0;
}

bool CSQLiteConnection::Exec(const char16_t* strSql) { return ExecWire(UTF8MBSTR(strSql)); }
bool CSQLiteConnection::Exec(std::u16string_view strSql) { return ExecWire(UTF8MBSTR(strSql)); }
bool CSQLiteConnection::Exec(std::string_view strSql) {
    const char* sql = WireText(strSql, m_strArg);
    return sql && ExecWire(sql);
}

CSQLiteTablePtr CSQLiteConnection::GetTableWire(const char* sql) {
    auto pTable = std::make_unique<CSQLiteTable>();
    if (!sql) return CSQLiteTablePtr(std::move(pTable));
    std::int32_t iResult = 0;
    std::optional<std::string> strErr;
    std::int32_t iRows = 0;
    std::int32_t iCols = 0;
    StringArray strings;
    const std::int32_t iStatus = RequestGetTable(Link(), sql, &iResult, &strErr, &iRows, &iCols, &strings);
    AfterExchange(iStatus);
    NoteResult(iStatus, iResult);
    if (iStatus == STATUS_OK) {
        // The cells are copied out of the exchange's buffer now, before its next exchange.
        if (pTable->Fill(iRows, iCols, strings.items.get(), strings.count)) {
            TakeLastError(iResult, strErr);
        } else {
            m_iLastStatus = STATUS_BAD_REQUEST;
            m_iLastResult = kErrorNoResult;
            // The counts contradict the strings: nothing of this reply is believed, and a
            // server that sends such replies is not talked to further.
            Disconnect();
        }
    }
    return CSQLiteTablePtr(std::move(pTable));
}

CSQLiteTablePtr CSQLiteConnection::GetTable(const char16_t* strSql) { return GetTableWire(UTF8MBSTR(strSql)); }
CSQLiteTablePtr CSQLiteConnection::GetTable(std::u16string_view strSql) { return GetTableWire(UTF8MBSTR(strSql)); }
CSQLiteTablePtr CSQLiteConnection::GetTable(std::string_view strSql) { return GetTableWire(WireText(strSql, m_strArg)); }
