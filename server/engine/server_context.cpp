/*
 * Starts and stops up to two listener threads, one plain and one for TLS, and hands questions
 * about live connections to the registry. StartListening fills the slots through StartListener; a
 * failed start, StopListening and the destructor all empty them through DestroyMainThread. These
 * run with m_mxListen held, so a start and a stop cannot overlap, and m_bListening tells them
 * whether there is anything to do.
 */
#include "server_context.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "listener.h"
#include "qvlog.h"

namespace {

// Ten pauses of 100 ms give each listener about one second, so a start with both ports can hold
// m_mxListen for about two.
constexpr int kStartPolls = 10;
constexpr auto kStartPollPause = std::chrono::milliseconds(100);

// An error of 0 means the listener recorded none, which is reported as the polls having run out.
std::string ListenErrorText(const std::string& strAddress, int iError) {
    if (iError == EINVAL && !sockio::IsNumericAddress(strAddress.c_str())) return "not an IPv4 or IPv6 address";
    return iError ? qvlog::ErrorText(iError) : std::string("the listener did not start in time");
}

}  // namespace

ServerContext::ServerContext() = default;

// The listeners end first, since a running accept loop could still register connections. The inner
// block releases m_mxListen before DropAll runs.
ServerContext::~ServerContext() {
    {
        std::lock_guard guard(m_mxListen);
        if (m_bListening) {
            DestroyMainThread();
            m_bListening = false;
        }
    }
    m_registry.DropAll();
}

bool ServerContext::WaitForHandlers() { return m_registry.WaitForHandlers(); }

// The listeners are stopped one after the other, so with both up this can take two of Shutdown's
// 3000 ms waits.
void ServerContext::DestroyMainThread() {
    m_wListeningPort = 0;
    DestroyListener(m_pMainThread);
    DestroyListener(m_pTlsThread);
}

void ServerContext::DestroyListener(std::unique_ptr<CServerMainThread>& pSlot) {
    // Released before Shutdown so that the slot ends up empty either way and the unique_ptr can
    // never delete a listener whose thread still runs, which would abort the process.
    CServerMainThread* pThread = pSlot.release();
    if (!pThread) return;
    if (pThread->Shutdown()) delete pThread;
    // Otherwise it is leaked on purpose: its thread did not end within 3000 ms and may still use it.
}

bool ServerContext::StartListening() {
    std::lock_guard guard(m_mxListen);
    if (m_bListening) return false;
    m_bListening = true;
    const bool bTls = Tls() && m_wTlsPort.load() != 0;
    // m_bTlsOnly counts only when TLS can really be served: without a certificate, or with a TLS
    // port of 0, the plain listener is started all the same.
    const bool bPlain = !(bTls && m_bTlsOnly.load());
    // The TLS port first: once the plain port answers, both are up.
    if ((!bTls || StartListener(m_pTlsThread, m_wTlsPort.load(), true)) &&
        (!bPlain || StartListener(m_pMainThread, m_wPort.load(), false))) {
        m_wListeningPort = m_pMainThread ? m_pMainThread->m_wBoundPort.load() : std::uint16_t{0};
        return true;
    }
    // Also ends a TLS listener that came up before the plain one failed.
    DestroyMainThread();
    m_bListening = false;
    return false;
}

bool ServerContext::StartListener(std::unique_ptr<CServerMainThread>& pSlot, std::uint16_t wPort, bool bTls) {
    try {
        pSlot = std::make_unique<CServerMainThread>(this, wPort, m_strListenAddress, bTls);
    } catch (const std::bad_alloc&) {
        m_strListenFailure = "out of memory";
        return false;
    }
    CServerMainThread& thread = *pSlot;
    thread.m_bFailed = false;
    if (thread.Start(false)) {
        // Run stores m_wBoundPort before it sets m_bRunning, so StartListening can read the real
        // port once this loop has seen the flag.
        for (int i = 0; i < kStartPolls && !thread.m_bRunning && !thread.m_bFailed; ++i)
            std::this_thread::sleep_for(kStartPollPause);
        if (thread.m_bRunning) {
            m_strListenFailure.clear();
            return true;
        }
    }
    // Building the text can itself run out of memory; the reason is then left empty and the caller
    // still gets false.
    try {
        m_strListenFailure = thread.HasThread() || thread.m_bFailed
                                 ? ListenErrorText(m_strListenAddress, thread.m_iError.load())
                                 : std::string("no thread could be started");
    } catch (...) {
        m_strListenFailure.clear();
    }
    QV_LOG(qvlog::Level::Error, "listening failed: address=" << m_strListenAddress << " port=" << wPort
                                                             << (bTls ? " tls" : "")
                                                             << " reason=" << qvlog::Quoted(m_strListenFailure));
    // The slot stays filled here. StartListening then calls DestroyMainThread, whose Shutdown also
    // stops a thread that is still making its socket.
    return false;
}

void ServerContext::SetListenAddress(const std::string& strAddress) {
    std::lock_guard guard(m_mxListen);
    if (!m_bListening) m_strListenAddress = strAddress;
}

std::string ServerContext::ListenAddress() const {
    std::lock_guard guard(m_mxListen);
    return m_strListenAddress;
}

std::string ServerContext::ListenFailure() const {
    std::lock_guard guard(m_mxListen);
    return m_strListenFailure;
}

void ServerContext::StopListening() {
    std::lock_guard guard(m_mxListen);
    if (!m_bListening) return;
    DestroyMainThread();
    m_bListening = false;
}

void ServerContext::SetPort(std::uint16_t wPort) {
    std::lock_guard guard(m_mxListen);
    if (!m_bListening) m_wPort = wPort;
}

std::list<std::int32_t> ServerContext::LiveSockets() const { return m_registry.LiveSockets(); }

std::vector<ConnectionInfo> ServerContext::Connections() const { return m_registry.Connections(); }

void ServerContext::KillConnections() { m_registry.KillConnections(); }

bool ServerContext::KillConnection(std::int32_t iSocket) { return m_registry.KillConnection(iSocket); }

void ServerContext::SetTls(std::shared_ptr<const tlsstream::ServerTls> pTls) {
    std::lock_guard lock(m_mxTls);
    m_pTls = std::move(pTls);
}

// Hands out a shared pointer, so a certificate replaced by SetTls lives on while a connection
// holds it. The listener thread calls this for each TLS connection, perhaps while StopListening
// holds m_mxListen and waits for that thread, so it must not need that lock.
std::shared_ptr<const tlsstream::ServerTls> ServerContext::Tls() const {
    std::lock_guard lock(m_mxTls);
    return m_pTls;
}
