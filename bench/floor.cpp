/*
 * Exchanges the smallest possible request and reply frames over loopback TCP, to give a baseline
 * cost. A frame is a 4-byte little-endian length followed by that many body bytes. The server's
 * accept thread hands each connection to a detached thread, which answers frames until the stream
 * ends or a length is out of range. The client builds its request once and resends it every round
 * trip. Stop reaches the detached threads through the socket list and thread count, both kept
 * under one mutex.
 */
#include "floor.h"

#include <chrono>
#include <string>

#include "sockio.h"

namespace bench {

namespace {

constexpr int kMaxBody = 1048576;

// The receive loop of the real system: ask for what is outstanding until it has all arrived or
// the stream ends.
int ReceiveAll(sockio::Socket sock, std::uint8_t* p, int n) {
    int iGot = 0;
    // With n of 0 the socket isn't touched and 0 comes back, so an empty body counts as fully
    // received.
    while (iGot < n) {
        const int r = sockio::Recv(sock, p + iGot, n - iGot);
        if (r <= 0) break;
        iGot += r;
    }
    return iGot;
}

std::int32_t LoadInt(const std::uint8_t* p) {
    // Assembled bytewise, so the host's byte order doesn't matter: 4, 0, 0, 0 gives 4. A top bit
    // set in p[3] gives a negative length, which Serve rejects.
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
}

void StoreInt(std::uint8_t* p, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
    p[2] = static_cast<std::uint8_t>(u >> 16);
    p[3] = static_cast<std::uint8_t>(u >> 24);
}

}  // namespace

sockio::Socket ConnectLoopback(std::uint16_t wPort) {
    addrinfo* pList = nullptr;
    const std::string strPort = std::to_string(wPort);
    if (sockio::Resolve("127.0.0.1", strPort.c_str(), &pList) != 0) return sockio::kNoSocket;
    const sockio::Socket s = sockio::ConnectList(pList, 0, nullptr);
    sockio::FreeAddrs(pList);
    return s;
}

std::uint16_t FreePort() {
    const sockio::Socket s = sockio::ListenTcp4(0);
    if (s == sockio::kNoSocket) return 0;
    const std::uint16_t w = sockio::LocalPort(s);
    sockio::Close(s);
    return w;
}

// ------------------------------------------------------------------------------ CFloorServer

CFloorServer::~CFloorServer() { Stop(); }

bool CFloorServer::Start() {
    m_sockListen = sockio::ListenTcp4(0);
    if (m_sockListen == sockio::kNoSocket) return false;
    m_wPort = sockio::LocalPort(m_sockListen);
    // Cleared before the thread exists; after an earlier Stop, AcceptLoop would otherwise leave at
    // once.
    m_bStopping = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void CFloorServer::Stop() {
    // Makes a repeated Stop, such as the destructor's after an explicit one, do nothing.
    if (!m_acceptThread.joinable()) return;
    m_bStopping = true;
    sockio::Wake(m_sockListen);
    // Once joined, the accept thread can add no more connections, so the loop below reaches every
    // live one. The listener is closed only now because AcceptLoop uses it until then.
    m_acceptThread.join();
    sockio::Close(m_sockListen);
    m_sockListen = sockio::kNoSocket;
    std::unique_lock lock(m_mx);
    for (sockio::Socket s : m_lstLive) sockio::Wake(s);
    // Waiting releases m_mx, which the connection threads need to take themselves off the list.
    m_cv.wait_for(lock, std::chrono::seconds(3), [this] { return m_iThreads == 0; });
}

void CFloorServer::AcceptLoop() {
    while (!m_bStopping) {
        std::uint8_t aAddr[4];
        std::uint16_t wPeer = 0;
        const sockio::Socket s = sockio::Accept(m_sockListen, aAddr, &wPeer);
        if (s == sockio::kNoSocket) continue;  // woken by Stop, or a connection that went away
        {
            std::lock_guard lock(m_mx);
            // Registered before its thread starts, so Stop counts a connection whose thread has
            // not run yet.
            m_lstLive.push_back(s);
            ++m_iThreads;
        }
        // One thread per connection, created per accept, as the real listener does.
        std::thread([this, s] { Serve(s); }).detach();
    }
}

void CFloorServer::Serve(sockio::Socket sock) {
    std::uint8_t aHeader[4];
    std::vector<std::uint8_t> aBody(256);
    const std::uint8_t aReply[8] = {4, 0, 0, 0, 0, 0, 0, 0};
    for (;;) {
        if (ReceiveAll(sock, aHeader, 4) != 4) break;
        const std::int32_t n = LoadInt(aHeader);
        if (n < 0 || n > kMaxBody) break;
        // The buffer only grows, so requests of one size allocate at most once per connection.
        if (static_cast<std::size_t>(n) > aBody.size()) aBody.resize(static_cast<std::size_t>(n));
        if (ReceiveAll(sock, aBody.data(), n) != n) break;
        if (sockio::Send(sock, aReply, 8) != 8) break;
    }
    {
        // Closed under the lock, so Stop never wakes a number that was closed and reused.
        std::lock_guard lock(m_mx);
        m_lstLive.remove(sock);
        sockio::Close(sock);
        --m_iThreads;
    }
    m_cv.notify_all();
}

// ------------------------------------------------------------------------------ CFloorClient

CFloorClient::CFloorClient(int iBodyBytes) : m_aRequest(4 + static_cast<std::size_t>(iBodyBytes), 0) {
    // The body stays zero: a length of 1 gives the 5-byte frame 1, 0, 0, 0, 0.
    StoreInt(m_aRequest.data(), iBodyBytes);
}

CFloorClient::~CFloorClient() { Close(); }

bool CFloorClient::Connect(std::uint16_t wPort) {
    Close();
    m_sock = ConnectLoopback(wPort);
    return m_sock != sockio::kNoSocket;
}

bool CFloorClient::RoundTrip() {
    const int n = static_cast<int>(m_aRequest.size());
    if (sockio::Send(m_sock, m_aRequest.data(), n) != n) return false;
    std::uint8_t aReply[8];
    if (ReceiveAll(m_sock, aReply, 4) != 4 || LoadInt(aReply) != 4) return false;
    if (ReceiveAll(m_sock, aReply + 4, 4) != 4) return false;
    return LoadInt(aReply + 4) == 0;
}

void CFloorClient::Close() {
    if (m_sock != sockio::kNoSocket) sockio::Close(m_sock);
    // Lets Connect and the destructor call Close whether or not a socket is open.
    m_sock = sockio::kNoSocket;
}

}  // namespace bench
