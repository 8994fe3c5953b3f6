// Small pieces the fuzz targets share.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzzsupport {

// Writes all n bytes to a socket whose buffer was sized for the whole input; anything else is a
// fault of the harness, not of the code under test.
inline void WriteAll(int fd, const std::uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) std::abort();
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace fuzzsupport
