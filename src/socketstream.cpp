// The wire format, as written and read here:
//
//   frame   := length:int body[length]         length counts the body only; a receiver takes
//                                              0 <= length <= 1,048,576 and refuses the rest unread
//   byte    := u8                              the request code only
//   int     := i32, little-endian, two's complement, whatever the machine
//   string  := 0x00                            the null string
//            | C:u8 text[C-1] 0x00             1 <= C <= 253, or 254 written as 0xFE by nobody
//            | 0xFF C:int text[C-1] 0x00       C >= 254 (texts of 253 bytes and more)
//   strings := N:int string[N]
//
// C counts the terminating zero, which is sent. Every pop of a received frame stays inside the
// frame: a value that does not fit, a string whose counted bytes run past the end, or whose last
// counted byte is not zero, is refused with CFrameError before anything moves.
#include "socketstream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#define SOCKETSTREAM_CHECK(cond)                                                                  \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            std::fprintf(stderr, "socketstream: internal consistency check failed: %s\n", #cond); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace {

constexpr std::int32_t kStartSize = 32;
constexpr std::int32_t kGrowStep = 32;
constexpr std::uint8_t kLongForm = 0xFF;
constexpr std::int32_t kShortFormMax = 253;  // largest C the writer puts in the count byte

void StoreInt(std::uint8_t* p, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
    p[2] = static_cast<std::uint8_t>(u >> 16);
    p[3] = static_cast<std::uint8_t>(u >> 24);
}

std::int32_t LoadInt(const std::uint8_t* p) {
    std::uint32_t u = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    return static_cast<std::int32_t>(u);
}

std::uint8_t* Allocate(std::int32_t iSize) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(static_cast<size_t>(iSize)));
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

CSocketStream::CSocketStream()
    : m_strBase(Allocate(kStartSize)),
      m_iSize(kStartSize),
      m_pPos(m_strBase),
      m_iLastRecv(0),
      m_iReceived(0),
      m_iReadEnd(-1) {}

CSocketStream::~CSocketStream() { std::free(m_strBase); }

void CSocketStream::Rewind() {
    m_pPos = m_strBase;
    m_iReadEnd = -1;
}

void CSocketStream::Grow(std::int32_t iCount) {
    const std::int64_t iUsed = m_pPos - m_strBase;
    const std::int64_t iFree = m_iSize - iUsed;
    if (iFree >= iCount) return;
    // The smallest multiple of 32 that makes room: growth is by that step, never by doubling.
    const std::int64_t iSteps = (iCount - iFree + kGrowStep - 1) / kGrowStep;
    const std::int64_t iNewSize = m_iSize + iSteps * kGrowStep;
    if (iNewSize > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    // realloc is the allocate-copy-free of the growth rule, and lets large buffers move without a
    // copy; on failure the old buffer is untouched.
    auto* pNew = static_cast<std::uint8_t*>(std::realloc(m_strBase, static_cast<size_t>(iNewSize)));
    if (!pNew) throw std::bad_alloc();
    m_strBase = pNew;
    m_pPos = pNew + iUsed;
    m_iSize = static_cast<std::int32_t>(iNewSize);
}

void CSocketStream::Append(const CSocketStream& other) {
    const std::int32_t n = other.Used();
    Grow(n);
    std::memcpy(m_pPos, other.m_strBase, static_cast<size_t>(n));
    m_pPos += n;
    m_iReadEnd = -1;
}

void CSocketStream::Truncate(std::int32_t iUsed) {
    SOCKETSTREAM_CHECK(iUsed >= 0 && iUsed <= Used());
    m_pPos = m_strBase + iUsed;
    m_iReadEnd = -1;
}

void CSocketStream::PokeInt(std::int32_t iOffset, std::int32_t i) {
    SOCKETSTREAM_CHECK(iOffset >= 0 && iOffset <= Used() - 4);
    StoreInt(m_strBase + iOffset, i);
    m_iReadEnd = -1;
}

void CSocketStream::PushByte(std::uint8_t b) {
    Grow(1);
    *m_pPos++ = b;
    m_iReadEnd = -1;
}

void CSocketStream::PushInt(std::int32_t i) {
    Grow(4);
    StoreInt(m_pPos, i);
    m_pPos += 4;
    m_iReadEnd = -1;
}

void CSocketStream::PushString(const char* str) {
    if (!str) {
        PushByte(0);
        return;
    }
    const size_t L = std::strlen(str);
    if (L >= static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) throw std::bad_alloc();
    const auto C = static_cast<std::int32_t>(L + 1);
    if (C <= kShortFormMax) {
        PushByte(static_cast<std::uint8_t>(C));
    } else {
        PushByte(kLongForm);
        PushInt(C);
    }
    Grow(C);
    std::memcpy(m_pPos, str, static_cast<size_t>(C));
    m_pPos += C;
}

void CSocketStream::PushStringArray(const char* const* aStrings, std::int32_t iCount) {
    PushInt(iCount);
    for (std::int32_t i = 0; i < iCount; ++i) PushString(aStrings[i]);
}

void CSocketStream::CheckReadable(std::int64_t n, const char* strRule) const {
    if (n < 0 || ReadLimit() - m_pPos < n) throw CFrameError(strRule);
}

std::uint8_t CSocketStream::PopByte() {
    CheckReadable(1, "byte past the end of the frame");
    SOCKETSTREAM_CHECK(m_pPos < m_strBase + m_iSize);
    return *m_pPos++;
}

std::int32_t CSocketStream::PopInt() {
    CheckReadable(4, "integer past the end of the frame");
    SOCKETSTREAM_CHECK(m_pPos < m_strBase + m_iSize);
    std::int32_t v = LoadInt(m_pPos);
    m_pPos += 4;
    return v;
}

const char* CSocketStream::PopString() {
    CheckReadable(1, "string count past the end of the frame");
    SOCKETSTREAM_CHECK(m_pPos < m_strBase + m_iSize);
    const std::uint8_t b = *m_pPos;
    if (b == 0) {
        ++m_pPos;
        return nullptr;
    }
    std::int64_t iHead = 1;
    std::int64_t C = b;
    if (b == kLongForm) {
        CheckReadable(5, "long string count past the end of the frame");
        C = LoadInt(m_pPos + 1);
        iHead = 5;
        if (C < 1) throw CFrameError("long string count below 1");
    }
    CheckReadable(iHead + C, "string runs past the end of the frame");
    const std::uint8_t* pText = m_pPos + iHead;
    if (pText[C - 1] != 0) throw CFrameError("string not terminated where its count says");
    m_pPos += iHead + C;
    return reinterpret_cast<const char*>(pText);
}

std::unique_ptr<const char* []> CSocketStream::PopStringArray(std::int32_t* piCount) {
    std::uint8_t* const pStart = m_pPos;
    const std::int32_t n = PopInt();
    // Each string takes at least one byte, so a count above what is left cannot be honest; refusing
    // it here keeps a peer from sizing our allocation.
    if (n < 0 || n > ReadLimit() - m_pPos) {
        m_pPos = pStart;
        throw CFrameError(n < 0 ? "string array count is negative" : "string array count exceeds the frame");
    }
    std::unique_ptr<const char*[]> a(new const char*[static_cast<size_t>(n)]);
    try {
        for (std::int32_t i = 0; i < n; ++i) a[i] = PopString();
    } catch (...) {
        m_pPos = pStart;
        throw;
    }
    if (piCount) *piCount = n;
    return a;
}

std::int32_t CSocketStream::ReceiveBytes(std::int32_t iCount, sockio::Socket sock) {
    Grow(iCount);
    m_iReadEnd = -1;
    m_iLastRecv = 0;
    m_iReceived = 0;
    while (m_iReceived < iCount) {
        m_iLastRecv = sockio::Recv(sock, m_pPos + m_iReceived, iCount - m_iReceived);
        if (m_iLastRecv <= 0) break;
        m_iReceived += m_iLastRecv;
    }
    return m_iReceived;
}

CSocketStack::CSocketStack() : m_iMsgSize(0), m_pFrame(std::make_unique<CSocketStream>()) {}

CSocketStack::~CSocketStack() = default;

void CSocketStack::PrepareSend() {
    const std::int32_t n = Used();
    m_pFrame->Rewind();
    m_pFrame->PushInt(n);
    m_pFrame->Append(*this);
    Rewind();
    Append(*m_pFrame);
}

std::int32_t CSocketStack::Receive(sockio::Socket sock) {
    Rewind();
    if (ReceiveBytes(4, sock) != 4) {
        m_iReadEnd = 0;  // nothing of it may be read
        return kRecvHeader;
    }
    Rewind();
    const std::int32_t n = PopInt();
    m_iMsgSize = n;
    // The limit is compared as a signed number, so a negative word must be refused on its own.
    if (n > kMaxFrameBody || n < 0) {
        m_iReadEnd = 0;
        return kRecvTooLarge;
    }
    Grow(n);
    if (ReceiveBytes(n, sock) != n) {
        m_iReadEnd = 0;
        return kRecvBody;
    }
    m_iReadEnd = 4 + n;
    return kRecvOk;
}

bool CSocketStack::SendFrame(sockio::Socket sock) const {
    const std::int32_t n = Used();
    return sockio::Send(sock, m_strBase, n) == n;
}
