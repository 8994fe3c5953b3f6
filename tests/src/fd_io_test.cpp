/*
 * Checks reading and writing through plain descriptors: WriteAll must go on until every byte is
 * out, while ReadSome returns what one read gives, 0 at the end and -1 on failure. A pipe, a
 * temporary file and /dev/null provide the cases.
 */
#include "fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Far more than a pipe holds, so the writer is held up and resumed many times.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    // 7 and 26 share no factor, so all 26 letters appear before the pattern repeats: a, h, o, v, c
    // and so on. Lost or swapped pieces therefore tend to show.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
}

TEST(FdIo, WriteAllPutsEveryByteThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string sent = Pattern(3 * 1024 * 1024 + 17);
    std::string got;
    // The reader must run alongside the write; with nobody emptying the pipe, WriteAll would block
    // once it is full.
    std::thread reader([&] {
        char buf[1000];  // an odd size: reads end in the middle of writes
        for (;;) {
            const ssize_t n = fdio::ReadSome(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const bool bOk = fdio::WriteAll(fds[1], sent);
    ::close(fds[1]);
    // The write end is closed by now. Otherwise the reader would never see the end and the join
    // would hang.
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(bOk);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST(FdIo, WriteAllToAFileAndBack) {
    char path[] = "/tmp/fd_io_testXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fdio::WriteAll(fd, "first, "));
    EXPECT_TRUE(fdio::WriteAll(fd, "second", 3));
    EXPECT_TRUE(fdio::WriteAll(fd, nullptr, 0));  // nothing to write is no failure
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    char buf[64];
    const ssize_t n = fdio::ReadSome(fd, buf, sizeof buf);
    // 7 bytes of "first, " and the 3 asked for of "second".
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), "first, sec");
    EXPECT_EQ(fdio::ReadSome(fd, buf, sizeof buf), 0);  // the end of the file
    ::close(fd);
    ::unlink(path);
}

TEST(FdIo, FailuresComeBackWithErrno) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Cleared so that EBADF can only come from the call below. The descriptor is open, but not for
    // writing.
    errno = 0;
    EXPECT_FALSE(fdio::WriteAll(fd, "x"));
    EXPECT_EQ(errno, EBADF);
    ::close(fd);

    const int wfd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(wfd, 0);
    char c;
    errno = 0;
    EXPECT_EQ(fdio::ReadSome(wfd, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(wfd);
}

}  // namespace
