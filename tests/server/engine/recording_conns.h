// An observer of live connections for the engine's tests: what crosses the interface, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine_contract.h"

// Records what crosses the observer interface, from any thread, and checks each socket number's
// history as it goes: added, removed, added, removed... A removal of a number that is not live, or
// an addition of one that is, counts as a violation (a newer connection's line would be lost).
class RecordingConns : public CConnsInterface {
public:
    struct Event {
        char kind;  // '+' added, '-' removed
        std::int32_t sock;
        bool operator==(const Event&) const = default;
    };

    void OnConnectionAdded(std::int32_t iSocket) override {
        // Widens the window in which a kill meets an addition still being reported, as a monitor
        // that waits for its window thread does.
        if (m_bSlowAdds && (m_iAdds++ % 3 == 0)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
            std::lock_guard lock(m_mx);
            m_events.push_back({'+', iSocket});
            if (!m_live.insert(iSocket).second) ++m_iViolations;
        }
        if (m_onAdded) m_onAdded(iSocket);
    }
    void OnConnectionRemoved(std::int32_t iSocket) override {
        std::lock_guard lock(m_mx);
        m_events.push_back({'-', iSocket});
        if (m_live.erase(iSocket) != 1) ++m_iViolations;
    }

    std::vector<Event> Events() const {
        std::lock_guard lock(m_mx);
        return m_events;
    }
    std::vector<std::int32_t> Of(char kind) const {
        std::vector<std::int32_t> out;
        for (const Event& e : Events())
            if (e.kind == kind) out.push_back(e.sock);
        return out;
    }
    std::size_t LiveCount() const {
        std::lock_guard lock(m_mx);
        return m_live.size();
    }
    int Violations() const {
        std::lock_guard lock(m_mx);
        return m_iViolations;
    }

    void Reset() {
        std::lock_guard lock(m_mx);
        m_events.clear();
        m_live.clear();
    }

    std::atomic<bool> m_bSlowAdds{false};
    // Runs at the end of each addition report (no lock of the recorder held); set while no
    // connection can be added.
    std::function<void(std::int32_t)> m_onAdded;

private:
    mutable std::mutex m_mx;
    std::vector<Event> m_events;
    std::set<std::int32_t> m_live;
    int m_iViolations = 0;
    std::atomic<unsigned> m_iAdds{0};
};
