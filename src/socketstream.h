// socketstream: the message buffer, the wire values and the framing shared by client and server.
//
// A CSocketStream is a growable byte buffer with one cursor. Values are written (pushed) at the
// cursor and read (popped) from it in the order they were written: the buffer is read from its
// start, not from its top. A CSocketStack adds framing: it turns what was written into one
// length-prefixed frame ready for a single send, and receives exactly one whole frame.
//
// Thread use: a stream or stack has no lock; one thread at a time.
//
// Failures:
//  - A pop that would read past a received frame (or past the buffer of a stream that never
//    received one) throws CFrameError and changes nothing: cursor and buffer stay as they were.
//  - Memory that cannot be had throws std::bad_alloc; the stream keeps its old buffer.
//  - Our own cursor arithmetic is guarded by consistency checks naming "socketstream"; they stop
//    the process and no input from a peer can reach them.
//
// Lifetimes: a popped text points into the buffer and stays valid until the buffer is next
// written, grown, received into or destroyed. In particular the next Receive ends it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "sockio.h"

// Receive statuses; the full catalogue of statuses is in protocol.h.
inline constexpr std::int32_t kRecvOk = 0;
inline constexpr std::int32_t kRecvHeader = 2;    // STATUS_RECV_HEADER
inline constexpr std::int32_t kRecvBody = 3;      // STATUS_RECV_BODY
inline constexpr std::int32_t kRecvTooLarge = 6;  // STATUS_BAD_REQUEST

// The largest frame body a receiver accepts.
inline constexpr std::int32_t kMaxFrameBody = 1048576;

// A pop that would read past the end of what it may read. Carries which rule it broke.
class CFrameError : public std::exception {
public:
    explicit CFrameError(const char* strWhat) noexcept : m_strWhat(strWhat) {}
    const char* what() const noexcept override { return m_strWhat; }

private:
    const char* m_strWhat;
};

class CSocketStream {
public:
    CSocketStream();
    virtual ~CSocketStream();
    CSocketStream(const CSocketStream&) = delete;
    CSocketStream& operator=(const CSocketStream&) = delete;

    void Rewind();
    // Guarantees at least iCount free bytes after the cursor; a zero or negative count does nothing.
    void Grow(std::int32_t iCount);
    // Writes the other stream's used bytes (its start up to its cursor) at the cursor.
    void Append(const CSocketStream& other);
    // Moves the cursor back to iUsed bytes from the start (0 <= iUsed <= Used()): what followed
    // is dropped, the buffer is kept.
    void Truncate(std::int32_t iUsed);
    // Writes i over the four bytes already written at iOffset (0 <= iOffset <= Used() - 4), for a
    // count that is known only once what follows it has been written.
    void PokeInt(std::int32_t iOffset, std::int32_t i);

    void PushByte(std::uint8_t b);
    void PushInt(std::int32_t i);
    // Null pushes the null string; otherwise a zero-terminated text.
    void PushString(const char* str);
    // Writes the count, then each entry (entries may be null).
    void PushStringArray(const char* const* aStrings, std::int32_t iCount);

    std::uint8_t PopByte();
    std::int32_t PopInt();
    // Address into the buffer, or null for the null string.
    const char* PopString();
    // Reads the count and that many strings. The array is the caller's; the texts are in the buffer.
    // A count that is negative or larger than the bytes left to read fails like any pop past the end.
    std::unique_ptr<const char*[]> PopStringArray(std::int32_t* piCount);

    // Receives iCount bytes at the cursor, assembling pieces until all arrived or the stream ended.
    // The cursor does not move. Returns the bytes received.
    std::int32_t ReceiveBytes(std::int32_t iCount, sockio::Socket sock);

    const std::uint8_t* Data() const { return m_strBase; }
    std::int32_t Used() const { return static_cast<std::int32_t>(m_pPos - m_strBase); }
    std::int32_t Capacity() const { return m_iSize; }
    std::int32_t LastRecv() const { return m_iLastRecv; }
    std::int32_t Received() const { return m_iReceived; }

protected:
    // Where reads must stop: the end of the received frame, or the end of the buffer.
    const std::uint8_t* ReadLimit() const { return m_strBase + (m_iReadEnd >= 0 ? m_iReadEnd : m_iSize); }
    // Reads of n bytes at the cursor: refused (throws) unless they fit before the read limit.
    void CheckReadable(std::int64_t n, const char* strRule) const;

    std::uint8_t* m_strBase;
    std::int32_t m_iSize;
    std::uint8_t* m_pPos;
    std::int32_t m_iLastRecv;
    std::int32_t m_iReceived;
    // Offset of the end of the received frame while reads are bounded by one; -1 otherwise. Every
    // write, rewind or receive clears it, since it would then describe bytes that are no frame.
    std::int32_t m_iReadEnd;
};

class CSocketStack : public CSocketStream {
public:
    CSocketStack();
    ~CSocketStack() override;

    // Turns the body written so far into a frame in place: afterwards the bytes from the start up
    // to the cursor are the length word and the body, ready for one send.
    void PrepareSend();
    // Receives one whole frame. 0: the buffer holds it, MsgSize() is the body length and the cursor
    // is at the first body byte. Otherwise STATUS_RECV_HEADER, STATUS_RECV_BODY, or
    // STATUS_BAD_REQUEST for a length word above 1,048,576 or below 0 (no body is read then).
    std::int32_t Receive(sockio::Socket sock);
    // Sends the bytes from the start up to the cursor with one send call; true when all were taken.
    bool SendFrame(sockio::Socket sock) const;

    std::int32_t MsgSize() const { return m_iMsgSize; }
    const CSocketStream& Frame() const { return *m_pFrame; }

private:
    std::int32_t m_iMsgSize;
    std::unique_ptr<CSocketStream> m_pFrame;
};
