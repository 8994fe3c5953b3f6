// Process-wide preparations that must happen before the server opens anything or starts a thread.
#pragma once

#include <functional>
#include <thread>
#include <atomic>

// Opens /dev/null onto any of descriptors 0, 1 and 2 that is closed, so that no socket or file
// the server opens later can take one of those numbers (and be written to as stdout, or be
// mistaken for "no socket"). True when all three are open afterwards.
bool EnsureStandardDescriptors();

// Raises the soft limit on open descriptors to the hard limit: every connection holds one.
// Returns the soft limit in force afterwards (0 when it cannot be read).
unsigned long RaiseDescriptorLimit();

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Called first thing in main, before any
// other thread exists, so every thread inherits the mask and only CStopSignalWatcher receives them.
void BlockStopSignals();

// Unblocks them again in the calling thread: for a run that is an ordinary program (an
// administration command), which Ctrl+C ends.
void UnblockStopSignals();

// The stop request of every mode: one thread takes SIGTERM and SIGINT with sigwait and calls
// onStop for each, and SIGHUP, calling onReload (when given; otherwise SIGHUP is taken and
// ignored). The signals must already be blocked in every thread (BlockStopSignals).
// The destructor ends the thread; signals that arrive afterwards stay blocked and pending.
class CStopSignalWatcher {
public:
    explicit CStopSignalWatcher(std::function<void()> onStop, std::function<void()> onReload = {});
    ~CStopSignalWatcher();
    CStopSignalWatcher(const CStopSignalWatcher&) = delete;
    CStopSignalWatcher& operator=(const CStopSignalWatcher&) = delete;

private:
    void Run();
    std::function<void()> m_onStop;
    std::function<void()> m_onReload;
    std::atomic<bool> m_bClosing{false};
    std::thread m_thread;
};
