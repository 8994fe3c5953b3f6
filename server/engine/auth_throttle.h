// Failed logins counted per source address, so that guessing passwords is slow: after a few
// failures from one address, every AUTH reply to that address (right or wrong) waits, the longer
// the more failures, up to a few seconds; an address quiet for a minute is forgotten. A correct
// login is therefore never kept waiting longer than the cap.
#pragma once

#include <cstdint>
#include <mutex>
#include <algorithm>
#include <iterator>
#include <unordered_map>

class AuthThrottle {
public:
    static constexpr int kFreeFailures = 3;            // failures before any wait
    static constexpr std::int64_t kFirstWaitMs = 100;  // then doubled per failure
    static constexpr std::int64_t kMaxWaitMs = 3000;
    static constexpr std::int64_t kForgetAfterMs = 60000;

    // How long the AUTH reply to iAddr must wait now, in ms (0: none).
    std::int64_t WaitFor(std::uint64_t iAddr, std::int64_t iNowMs);
    // Records the outcome of a login from iAddr (a success does not clear earlier failures: a
    // guesser that also knows one password must not reset its own count).
    void Failed(std::uint64_t iAddr, std::int64_t iNowMs);

private:
    struct Entry {
        int iFailures = 0;
        std::int64_t iLastMs = 0;
    };
    void Forget(std::int64_t iNowMs);  // under m_mx

    std::mutex m_mx;
    std::unordered_map<std::uint64_t, Entry> m_map;  // guarded by m_mx
    std::int64_t m_iNextForgetMs = 0;
};
