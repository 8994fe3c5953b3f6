// The thread wrapper under the listener and the connection threads.
//
// Who may free what:
//  - A CThreadBase must not be destroyed while its thread still runs. Its owner calls Stop first;
//    when Stop reports that the thread could not be ended in time, the thread has been abandoned
//    (detached; it cannot be killed safely on this platform) and the owner must leak the object,
//    since that thread may still use it. ServerContext does exactly this for its listener.
//  - An auto-delete thread object belongs to its own thread from the moment Start succeeds: the
//    thread deletes it when Run returns, possibly before Start has returned. Nobody else may touch
//    it then (Stop included).
//
// m_mxThread is the last lock of the engine's lock order (see listener.h): nothing else is taken
// while it is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CThreadBase {
public:
    virtual ~CThreadBase();  // Stop (see the header comment: the thread must have ended by now)
    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;

    // The thread body. Should not throw; anything it throws is dropped when it ends.
    virtual void Run() = 0;

    // Starts a thread running Run. False when a thread is already attached (running, or abandoned
    // by Stop) or none could be created. With bAutoDelete the thread deletes this object when Run
    // returns, and the caller must not touch the object once Start has returned true.
    bool Start(bool bAutoDelete);

    // Waits up to 3000 ms for the thread to end and releases it. True when there was no thread to
    // wait for (never started, auto-delete, already stopped) or it ended in time; false when it
    // did not, in which case it is abandoned and the object must never be freed. Call only for an
    // object that is not auto-delete, and never from its own thread.
    bool Stop();

    // True from Start until the thread's Run has returned (or for good, once abandoned).
    bool HasThread() const;
    // A process-wide identifier of the running thread (never 0), 0 when none.
    std::uint32_t ThreadId() const;

protected:
    CThreadBase() = default;

private:
    static int ThreadProc(CThreadBase* pThread);

    mutable std::mutex m_mxThread;
    std::condition_variable m_cvEnded;  // signalled when Run has returned
    // All of these are guarded by m_mxThread.
    std::thread m_hThread;   // joinable only for a not auto-delete thread not yet released
    bool m_bHandle = false;  // a thread is attached: started and its Run not yet returned
    std::uint32_t m_iThreadId = 0;
    bool m_bAutoDelete = false;
};
