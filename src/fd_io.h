// Whole writes and interrupted reads on a file descriptor (files, pipes, terminals). Sockets that
// must not raise SIGPIPE or that wait with a deadline keep their own loops around send().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace fdio {

// Writes all size bytes, retrying after a signal and after short writes. False on the first
// failure, with errno telling why (EIO when the system took no bytes and gave no reason); part of
// the bytes may have been written by then.
bool WriteAll(int fd, const void* data, std::size_t size);
inline bool WriteAll(int fd, std::string_view text) { return WriteAll(fd, text.data(), text.size()); }

// One read() that a signal does not end: what read() returns otherwise (the count, 0 at the end,
// -1 with errno).
ssize_t ReadSome(int fd, void* buf, std::size_t size);

}  // namespace fdio
