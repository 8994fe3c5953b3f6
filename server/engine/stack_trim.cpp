#include "stack_trim.h"

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void ReleaseStackBelowCaller() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    void* pLow = nullptr;
    std::size_t iSize = 0;
    const bool bKnown = ::pthread_attr_getstack(&attr, &pLow, &iSize) == 0;
    ::pthread_attr_destroy(&attr);
    const long iPage = ::sysconf(_SC_PAGESIZE);
    if (!bKnown || iPage <= 0) return;
    const auto page = static_cast<std::uintptr_t>(iPage);
    // Everything of this call (and of madvise, which has no frame of its own) lies within the
    // margin below this local; the pages released end below it.
    constexpr std::uintptr_t kMargin = 1024;
    volatile char cHere = 0;
    const auto sp = reinterpret_cast<std::uintptr_t>(&cHere);
    const auto lo = (reinterpret_cast<std::uintptr_t>(pLow) + page - 1) & ~(page - 1);
    if (sp < lo + kMargin) return;
    const std::uintptr_t hi = (sp - kMargin) & ~(page - 1);
    // Only this thread's own private stack is ever given, so nothing but its zeroed contents
    // (all of them below the live frames) can be lost.
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

#else

void ReleaseStackBelowCaller() {}

#endif
