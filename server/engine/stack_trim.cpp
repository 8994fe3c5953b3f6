#include "stack_trim.h"

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

__attribute__((noinline)) void ReleaseStackBelowCaller() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    void* pLow = nullptr;
    std::size_t iSize = 0;
    const bool bKnown = ::pthread_attr_getstack(&attr, &pLow, &iSize) == 0;
    ::pthread_attr_destroy(&attr);
    const long iPage = ::sysconf(_SC_PAGESIZE);
    if (!bKnown || iPage <= 0) return;
    const auto page = static_cast<std::uintptr_t>(iPage);
    // Everything of this call (its few locals, and madvise, which has no frame of its own) lies
    // within the margin below this frame. The frame's own address, not a local's: a local may
    // live elsewhere (AddressSanitizer keeps locals on a separate fake stack).
    constexpr std::uintptr_t kMargin = 1024;
    const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto lo = (reinterpret_cast<std::uintptr_t>(pLow) + page - 1) & ~(page - 1);
    // Not on the stack the thread library knows of (a stack of its own, a signal stack): nothing.
    if (sp < lo + kMargin || sp > reinterpret_cast<std::uintptr_t>(pLow) + iSize) return;
    const std::uintptr_t hi = (sp - kMargin) & ~(page - 1);
    // Only this thread's own private stack is ever given, so nothing but its zeroed contents
    // (all of them below the live frames) can be lost.
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

#else

void ReleaseStackBelowCaller() {}

#endif
