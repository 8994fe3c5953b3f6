// The one seam between this system and the platform's stream sockets.
//
// Everything above it speaks in plain socket numbers (signed 32-bit, -1 = none) and in the
// blocking semantics the wire library relies on: a receive returns the count it got, 0 at end of
// stream, negative on error; a send returns the count the system took. The POSIX version lives in
// sockio_posix.cpp; a Winsock one would be a second file of the same shape. Nothing outside this
// seam includes a system socket header.
#pragma once

#include <cstdint>
#include <memory>

struct addrinfo;

namespace sockio {

using Socket = std::int32_t;
inline constexpr Socket kNoSocket = -1;

// A stream laid over a connected socket's bytes (TLS). Once attached to a socket number, Recv,
// Send, PeerGone and WaitReadable on that number go through it and Close releases it, so the wire
// library, the server's executor and the client's exchanges use one socket number and the same
// calls whether the bytes are plain or encrypted. Wake still acts on the socket itself, so a
// thread blocked inside the layer wakes as a plain one does. A layer is used by the thread that
// owns the connection only, as the socket is. A socket with a layer is closed with Close (a new
// socket from Accept or ConnectList always starts plain).
class StreamLayer {
public:
    virtual ~StreamLayer() = default;
    // As Recv and Send below, in plain bytes; the layer does its own socket calls with RawRecv
    // and RawSend, so a socket time-out and LastCallTimedOut mean the same as without it.
    virtual int Recv(void* buf, int len) = 0;
    virtual int Send(const void* buf, int len) = 0;
    // Plain bytes the layer has already taken off the socket and not yet handed out.
    virtual bool HasPending() const = 0;
    // Called by Close before the socket is released: last words to the peer that must not wait.
    virtual void Closing() = 0;
};

// Gives the socket a layer (replacing one it had). False when the number cannot carry one (it is
// negative or above the seam's table); the layer is then dropped.
bool AttachLayer(Socket s, std::unique_ptr<StreamLayer> pLayer);
// The socket's layer, or null for a plain socket.
StreamLayer* LayerOf(Socket s);
// Drops the socket's layer (it is destroyed) without closing the socket.
void DetachLayer(Socket s);

// The socket calls beneath any layer: a receive and a send on the socket itself, as Recv and Send
// below for a plain socket (signals retried, no SIGPIPE, time-outs recorded for LastCallTimedOut).
// bNoWait: return at once rather than wait for the peer (a negative result then).
int RawRecv(Socket s, void* buf, int len);
int RawSend(Socket s, const void* buf, int len, bool bNoWait);

// Per-process start and release of the socket layer. Nothing to do on POSIX; kept so a Windows
// build has the place to call WSAStartup/WSACleanup. Both are safe to call more than once.
void Startup();
void Cleanup();

// Blocking receive of at most len bytes. Retries when a signal interrupts it.
int Recv(Socket s, void* buf, int len);

// Blocking send, one system call for the whole buffer. Never raises SIGPIPE: a peer that has gone
// gives a negative result instead. Returns the count the system took, or a negative value.
int Send(Socket s, const void* buf, int len);

// Releases the socket number (and its layer, if it has one). Call only where no other thread can
// still be inside a call on it.
void Close(Socket s);

// Wakes every thread blocked in accept, recv or send on this socket, at once, without releasing
// the number (so it cannot be handed to a new connection while someone still uses it). Later
// calls on it fail. Safe to call any number of times, from any thread.
void Wake(Socket s);

// A listening IPv4 TCP socket on INADDR_ANY:port with SO_REUSEADDR and the largest backlog,
// or kNoSocket when any step fails (nothing is leaked then).
Socket ListenTcp4(std::uint16_t port);

// A listening TCP socket on a numeric address: an IPv4 literal ("0.0.0.0", "127.0.0.1") or an
// IPv6 one ("::1", "::", brackets allowed). "::" also takes IPv4 peers where the system allows
// dual-stack sockets. SO_REUSEADDR and the largest backlog, as ListenTcp4. On failure kNoSocket,
// and *pError (when given) holds the system's error number (EINVAL for a text that is no address).
Socket ListenTcp(const char* address, std::uint16_t port, int* pError);

// True when the text is an IPv4 or IPv6 literal that ListenTcp takes.
bool IsNumericAddress(const char* address);

// A peer's address as accept reports it. An IPv4 peer of a dual-stack socket is given as IPv4.
struct Endpoint {
    bool bIPv6 = false;
    std::uint8_t addr[16] = {};  // network order: the first 4 bytes for IPv4
    std::uint16_t port = 0;      // host order
};

// Blocking accept. On success stores the peer's IPv4 address (4 bytes, network order) and port;
// an IPv6 peer that is no IPv4 one in disguise gives 0.0.0.0.
Socket Accept(Socket listening, std::uint8_t peerAddr[4], std::uint16_t* peerPort);
// Blocking accept of any family. On success stores the peer in *pPeer.
Socket Accept(Socket listening, Endpoint* pPeer);

// "192.0.2.1:1278" or "[2001:db8::1]:1278"; writes at most 64 bytes with the terminating zero.
void FormatEndpoint(const Endpoint& peer, char (&text)[64]);

// The address alone, without the port: "192.0.2.1" or "2001:db8::1" (an IPv4 peer of a
// dual-stack socket as IPv4). At most 46 bytes with the terminating zero.
void FormatHost(const Endpoint& peer, char (&text)[46]);
// The same for a connected socket's peer; false (and text untouched) when it cannot be had.
bool PeerHost(Socket s, char (&text)[46]);

// The local port a socket is bound to, 0 when unknown (tests bind to port 0 and ask).
std::uint16_t LocalPort(Socket s);

// Resolution for a client: both address families (IPv6 and IPv4), stream, TCP, no flags, in the
// resolver's order. Returns 0 and a list to release with FreeAddrs, or non-zero. node may be null
// (no node name: the local host's loopback addresses).
int Resolve(const char* node, const char* service, addrinfo** list);
void FreeAddrs(addrinfo* list);

// An owned resolver list, released with FreeAddrs.
struct AddrsFree {
    void operator()(addrinfo* list) const noexcept { FreeAddrs(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrsFree>;
// Resolve into an owner: the list it held before is released first; empty when this fails.
int Resolve(const char* node, const char* service, AddrList& list);

// Connects a new TCP socket to the first address of the list that accepts, trying them in list
// order, each with a socket of its own family. timeoutMs > 0 bounds the whole attempt (over all
// addresses); 0 or less waits as long as the system does. Returns the connected, blocking socket,
// or kNoSocket with nothing left open; *pTimedOut (may be null) then tells whether the time ran out.
Socket ConnectList(const addrinfo* list, int timeoutMs, bool* pTimedOut);

// Bounds every later Recv and Send on s to timeoutMs of waiting for the peer (0: no bound, the
// default). A Recv that waited that long fails (negative); a Send returns what was taken by then.
bool SetIoTimeout(Socket s, int timeoutMs);

// Turns Nagle's algorithm off (TCP_NODELAY): a small send goes out at once even while an earlier
// one is not yet acknowledged. False when the socket refuses.
bool SetNoDelay(Socket s);

// Whether the calling thread's most recent Recv or Send came back early because the socket's
// time-out passed (nothing or not all was moved).
bool LastCallTimedOut();
// One non-blocking look at a connected socket: true when the peer has ended or reset the
// connection (or the socket was woken), false while it is there (whether or not it sent bytes).
bool PeerGone(Socket s);
// Waits until s has bytes to read, has ended or was woken (1), or iTimeoutMs passed (0; a
// negative time waits without end). Retries when a signal interrupts it; -1 on failure.
int WaitReadable(Socket s, int iTimeoutMs);

}  // namespace sockio
