#include "thread_base.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

namespace {

constexpr auto kStopWait = std::chrono::milliseconds(3000);

std::atomic<std::uint32_t> g_iNextThreadId{1};

std::uint32_t NextThreadId() {
    std::uint32_t id = g_iNextThreadId.fetch_add(1, std::memory_order_relaxed);
    return id != 0 ? id : g_iNextThreadId.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CThreadBase::~CThreadBase() {
    // Derived destructors end their threads (Run uses their members); a thread still attached
    // here would go on using freed memory, which is worse than stopping the process.
    if (!Stop()) std::abort();
}

bool CThreadBase::Start(bool bAutoDelete) {
    // The lock is held until Start returns: ThreadProc takes it before it can delete an auto-delete
    // object, so the object outlives this call even when Run is over at once.
    std::lock_guard lock(m_mxThread);
    if (m_bHandle) return false;
    if (m_hThread.joinable()) m_hThread.join();  // an earlier run that ended and was never stopped
    m_bAutoDelete = bAutoDelete;
    m_bHandle = true;
    m_iThreadId = NextThreadId();
    try {
        std::thread t(&CThreadBase::ThreadProc, this);
        if (bAutoDelete)
            t.detach();
        else
            m_hThread = std::move(t);
    } catch (const std::exception&) {
        m_bHandle = false;
        m_iThreadId = 0;
        return false;
    }
    return true;
}

int CThreadBase::ThreadProc(CThreadBase* pThread) {
    try {
        pThread->Run();
    } catch (...) {
        // A body that throws ends its thread like one that returns; nothing may escape a thread.
    }
    bool bDelete;
    {
        std::lock_guard lock(pThread->m_mxThread);
        pThread->m_bHandle = false;
        pThread->m_iThreadId = 0;
        bDelete = pThread->m_bAutoDelete;
        // Under the lock: a stopper that wakes finds the thread ended, and still joins it before
        // freeing the object, so nothing here outlives the object.
        pThread->m_cvEnded.notify_all();
    }
    if (bDelete) delete pThread;
    return 0;
}

bool CThreadBase::Stop() {
    std::unique_lock lock(m_mxThread);
    if (!m_hThread.joinable()) return true;
    if (m_hThread.get_id() == std::this_thread::get_id()) return false;
    const bool bEnded = m_cvEnded.wait_for(lock, kStopWait, [this] { return !m_bHandle; });
    std::thread t = std::move(m_hThread);
    m_iThreadId = 0;
    lock.unlock();
    if (bEnded) {
        t.join();  // Run has returned; this waits only for ThreadProc's last lines
        return true;
    }
    // A thread cannot be ended safely from outside here (cancelling it would unwind code that is
    // not written for it). It is let go and keeps m_bHandle set, so the object is never restarted;
    // the owner must leak the object, which the thread may still use.
    t.detach();
    return false;
}

bool CThreadBase::HasThread() const {
    std::lock_guard lock(m_mxThread);
    return m_bHandle;
}

std::uint32_t CThreadBase::ThreadId() const {
    std::lock_guard lock(m_mxThread);
    return m_iThreadId;
}
