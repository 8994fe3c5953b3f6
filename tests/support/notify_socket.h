// A datagram socket standing in for systemd's notification socket (NOTIFY_SOCKET), for tests of
// what the server tells the service manager.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

// Binds path; keeps every datagram it takes in received.
struct NotifySocket {
    int fd = -1;
    std::string path;
    std::vector<std::string> received;

    explicit NotifySocket(std::string p) : path(std::move(p)) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    }
    ~NotifySocket() {
        if (fd >= 0) ::close(fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Takes what has arrived, waiting up to timeoutMs for the first datagram.
    void Drain(int timeoutMs) {
        for (int wait = timeoutMs;; wait = 0)
            if (!Take(wait)) return;
    }
    // The first datagram from now on, within the bound, that contains want (earlier ones are
    // skipped, though kept in received).
    std::optional<std::string> WaitFor(const std::string& want, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !Take(static_cast<int>(left))) return std::nullopt;
            if (received.back().find(want) != std::string::npos) return received.back();
        }
    }
    bool Got(const std::string& want) const {
        for (const std::string& m : received)
            if (m.find(want) != std::string::npos) return true;
        return false;
    }
    std::string All() const {
        std::string s;
        for (const std::string& m : received) s += "[" + m + "]";
        return s;
    }

private:
    // One datagram into received, waiting up to timeoutMs; false when none came.
    bool Take(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return false;
        received.emplace_back(buf, static_cast<size_t>(n));
        return true;
    }
};

}  // namespace testutil
