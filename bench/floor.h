// The floor: the same frames over the same loopback TCP, with nothing but the socket calls.
//
// It makes exactly the calls the real system makes per round trip, through the same socket seam,
// and nothing else: the client sends a request frame with one send, then receives the 4-byte
// length word and the body with blocking receive loops; the server side, one blocking thread per
// accepted connection as in the real server, reads the length word and the body the same way and
// answers with one send of an 8-byte reply (length 4, status 0). Neither side sets TCP_NODELAY,
// because the real system sets it nowhere. What the real system costs above this is its own work:
// the message buffers, the dispatch, the rights checks, SQLite.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "sockio.h"

namespace bench {

// A connected IPv4 TCP socket to 127.0.0.1:port, resolved the way the client library does it;
// kNoSocket on failure.
sockio::Socket ConnectLoopback(std::uint16_t wPort);
// A port nothing listens on right now (bound once to port 0 and released); 0 on failure.
std::uint16_t FreePort();

class CFloorServer {
public:
    CFloorServer() = default;
    ~CFloorServer();
    CFloorServer(const CFloorServer&) = delete;
    CFloorServer& operator=(const CFloorServer&) = delete;

    bool Start();
    std::uint16_t Port() const { return m_wPort; }
    // Stops accepting, wakes every connection still open and waits (bounded) for their threads.
    void Stop();

private:
    void AcceptLoop();
    void Serve(sockio::Socket sock);

    sockio::Socket m_sockListen = sockio::kNoSocket;
    std::uint16_t m_wPort = 0;
    std::thread m_acceptThread;
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mx;
    std::condition_variable m_cv;
    std::list<sockio::Socket> m_lstLive;  // guarded by m_mx
    int m_iThreads = 0;                   // connection threads not yet ended; guarded by m_mx
};

class CFloorClient {
public:
    // iBodyBytes: the request body length (1 for a ping-sized request).
    explicit CFloorClient(int iBodyBytes = 1);
    ~CFloorClient();
    CFloorClient(const CFloorClient&) = delete;
    CFloorClient& operator=(const CFloorClient&) = delete;

    bool Connect(std::uint16_t wPort);
    // One request frame out, one 8-byte reply in; false on any transport failure or a wrong reply.
    bool RoundTrip();
    void Close();

private:
    sockio::Socket m_sock = sockio::kNoSocket;
    std::vector<std::uint8_t> m_aRequest;
};

}  // namespace bench
