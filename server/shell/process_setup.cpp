#include "process_setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool EnsureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower numbers are open by now, so open() hands out exactly this one.
        int iNull = ::open("/dev/null", O_RDWR);
        if (iNull < 0) return false;
        if (iNull != fd) {
            ::dup2(iNull, fd);
            ::close(iNull);
        }
    }
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) return false;
    return true;
}

unsigned long RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit want = lim;
        want.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
    }
    return static_cast<unsigned long>(lim.rlim_cur);
}

void BlockStopSignals() {
    sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
    sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

CStopSignalWatcher::CStopSignalWatcher(std::function<void()> onStop, std::function<void()> onReload)
    : m_onStop(std::move(onStop)), m_onReload(std::move(onReload)) {
    // Harmless when main already did it; makes sure the new thread inherits the mask.
    BlockStopSignals();
    m_thread = std::thread([this] { Run(); });
}

CStopSignalWatcher::~CStopSignalWatcher() {
    m_bClosing = true;
    // A signal aimed at the watcher itself wakes its sigwait; it then sees the flag and ends.
    ::pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void CStopSignalWatcher::Run() {
    sigset_t set = StopSignals();
    for (;;) {
        int iSignal = 0;
        if (::sigwait(&set, &iSignal) != 0) continue;
        if (m_bClosing) return;
        if (iSignal == SIGHUP) {
            if (m_onReload) m_onReload();
        } else {
            m_onStop();
        }
    }
}
