/*
 * Both public calls lock the map, then sweep out stale addresses at most once a minute before
 * using the caller's own entry.
 */
#include "auth_throttle.h"

void AuthThrottle::Forget(std::int64_t iNowMs) {
    if (iNowMs < m_iNextForgetMs) return;
    m_iNextForgetMs = iNowMs + kForgetAfterMs;
    for (auto it = m_map.begin(); it != m_map.end();)
        it = iNowMs - it->second.iLastMs >= kForgetAfterMs ? m_map.erase(it) : std::next(it);
}

std::int64_t AuthThrottle::WaitFor(std::uint64_t iAddr, std::int64_t iNowMs) {
    std::lock_guard lock(m_mx);
    Forget(iNowMs);
    auto it = m_map.find(iAddr);
    if (it == m_map.end()) return 0;
    // An entry can expire between two sweeps, so its age is checked again here.
    if (iNowMs - it->second.iLastMs >= kForgetAfterMs) {
        m_map.erase(it);
        return 0;
    }
    const int n = it->second.iFailures - kFreeFailures;
    if (n <= 0) return 0;
    // Failures 4 to 8 wait 100 to 1600 ms, 9 or more 3000; testing n first also bounds the shift.
    return n >= 6 ? kMaxWaitMs : std::min(kMaxWaitMs, kFirstWaitMs << (n - 1));
}

void AuthThrottle::Failed(std::uint64_t iAddr, std::int64_t iNowMs) {
    std::lock_guard lock(m_mx);
    Forget(iNowMs);
    Entry& e = m_map[iAddr];
    if (iNowMs - e.iLastMs >= kForgetAfterMs) e.iFailures = 0;
    if (e.iFailures < 1000) ++e.iFailures;
    e.iLastMs = iNowMs;
}
