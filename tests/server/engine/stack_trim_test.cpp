#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "stack_trim.h"

namespace {

// Resident pages of the calling thread's stack (mincore over its whole mapping).
std::size_t ResidentStackPages() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v((size + page - 1) / page);
    if (mincore(low, size, v.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}

// Touches about iBytes of stack below the caller and gives a checksum of what it wrote.
__attribute__((noinline)) unsigned GoDeep(std::size_t iBytes, unsigned seed) {
    volatile unsigned char buf[64 * 1024];
    const std::size_t n = iBytes < sizeof buf ? iBytes : sizeof buf;
    for (std::size_t i = 0; i < n; i += 64) buf[i] = static_cast<unsigned char>(i + seed);
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; i += 64) sum += buf[i];
    return sum;
}

}  // namespace

// A thread that went deep once keeps only the pages of its live frames after the release, the
// frames above keep their values, and going deep again works as before.
TEST(StackTrim, PagesBelowTheCallerGoBackAndComeBackZeroFilledOnUse) {
    // AddressSanitizer moves locals to a stack of its own, so what is resident here says nothing;
    // the frames above must still keep their values (the release looks at the real frame).
    constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        true;
#else
        false;
#endif
#else
        false;
#endif
    std::thread t([] {
        volatile unsigned long guard[64];
        for (unsigned i = 0; i < 64; ++i) guard[i] = 0x5EED0000ul + i;
        const unsigned first = GoDeep(60 * 1024, 1);
        const std::size_t deep = ResidentStackPages();
        ReleaseStackBelowCaller();
        const std::size_t after = ResidentStackPages();
        if (!kSanitized) {
            EXPECT_GE(deep, after + 12) << "the 60 KiB touched below were given back";
            EXPECT_LE(after, 4u);
        }
        for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(guard[i], 0x5EED0000ul + i) << "a live frame above the margin";
        EXPECT_EQ(GoDeep(60 * 1024, 1), first);
        if (!kSanitized) {
            EXPECT_GE(ResidentStackPages(), after + 12);
        }
    });
    t.join();
}
