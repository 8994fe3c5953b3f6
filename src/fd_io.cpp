/*
 * Wraps write() and read() in loops that restart a call interrupted by a signal.
 */
#include "fd_io.h"

#include <cerrno>

#include <unistd.h>

namespace fdio {

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Retrying on zero could loop forever, since size would not shrink; errno is set because
        // write() reported no error.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t ReadSome(int fd, void* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace fdio
