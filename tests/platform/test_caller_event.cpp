// CallerEvent: the library's own reference to a caller's eventfd.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

using namespace dq4410;

namespace {

// Checks which handles a CallerEvent accepts and whose descriptors it touches, judged from outside
// by event counters, file contents and the number of open descriptors. A handle here is just the
// descriptor number widened to pointer size, so -7 stays negative.
HANDLE AsHandle(int fd) { return reinterpret_cast<HANDLE>(intptr_t(fd)); }

// Reading an eventfd returns its 8-byte counter and resets it to zero. With the counter at zero a
// non-blocking one fails the read, which gives 0 here; a blocking one would hang.
uint64_t Drain(int fd) {
    uint64_t v = 0;
    return ::read(fd, &v, sizeof v) == ssize_t(sizeof v) ? v : 0;
}

TEST(CallerEvent, OnlyOpenEventDescriptorsAreTaken) {
    char path[] = "/tmp/dq4410-callerevent-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    int pipeFds[2], sockets[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(ev, 0);
    int closed = ::eventfd(0, EFD_CLOEXEC);
    ::close(closed);
    struct Case {
        const char* what;
        HANDLE h;
        bool taken;
    } const cases[] = {
        {"eventfd", AsHandle(ev), true},
        {"none (null)", nullptr, true},
        {"none (-1)", DQ4410_INVALID_HANDLE, true},
        {"regular file", AsHandle(file), false},
        {"pipe", AsHandle(pipeFds[1]), false},
        {"socket", AsHandle(sockets[0]), false},
        {"closed descriptor", AsHandle(closed), false},
        {"negative number", AsHandle(-7), false},
    };
    for (const Case& c : cases) {
        // A new object per case drops its reference before the next case. One kept open could take
        // the number in `closed` and turn that case into a live eventfd.
        platform::CallerEvent e;
        EXPECT_EQ(e.assign(c.h), c.taken) << c.what;
        // Null and -1 are accepted but mean no event, so only the real eventfd counts as set.
        EXPECT_EQ(e.isSet(), c.taken && c.h == AsHandle(ev)) << c.what;
    }
    // A refused one leaves the registration as it was.
    platform::CallerEvent e;
    ASSERT_TRUE(e.assign(AsHandle(ev)));
    EXPECT_FALSE(e.assign(AsHandle(file)));
    e.signal();
    EXPECT_EQ(Drain(ev), 1u);
    char buf[16];
    // A pread of 0 bytes at offset 0 means the file is still empty.
    EXPECT_EQ(::pread(file, buf, sizeof buf, 0), 0) << "nothing written into the file";
    for (int fd : {file, pipeFds[0], pipeFds[1], sockets[0], sockets[1], ev}) ::close(fd);
    ::unlink(path);
}

TEST(CallerEvent, ClosedAndReusedNumberIsNeverWrittenTo) {
    const int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(ev, 0);
    platform::CallerEvent e;
    ASSERT_TRUE(e.assign(AsHandle(ev)));
    // The caller closes its event and the number goes to a file.
    ASSERT_EQ(::close(ev), 0);
    char path[] = "/tmp/dq4410-callerevent-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    // The file often gets the number just freed, but a lower free one would be used first; dup2
    // then forces the reuse this test needs.
    if (file != ev) {
        ASSERT_EQ(::dup2(file, ev), ev);
        ::close(file);
    }
    // The library's own reference keeps the eventfd alive after the caller's close. Writing to the
    // remembered number instead would put 8 bytes into the file.
    e.signal();
    char buf[16];
    EXPECT_EQ(::pread(ev, buf, sizeof buf, 0), 0) << "the file got the library's signal";
    ::close(ev);
    ::unlink(path);
}

TEST(CallerEvent, ReplacingAndClearingDropTheLibrarysReferenceOnly) {
    const int a = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int b = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // F_GETFD fails on a number that isn't open, so this counts the open ones from 0 to 1023.
    auto openDescriptors = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0;
        return n;
    };
    // Taken with a and b already open, so any difference comes from the CallerEvent.
    const int before = openDescriptors();
    {
        platform::CallerEvent e;
        ASSERT_TRUE(e.assign(AsHandle(a)));
        EXPECT_EQ(openDescriptors(), before + 1);
        ASSERT_TRUE(e.assign(AsHandle(b)));
        EXPECT_EQ(openDescriptors(), before + 1) << "the first reference was dropped";
        e.signal();
        EXPECT_EQ(Drain(a), 0u);
        EXPECT_EQ(Drain(b), 1u);
        e.clear();
        EXPECT_EQ(openDescriptors(), before);
        // With the reference gone, signalling does nothing, and b's counter stays at 0.
        e.signal();
        EXPECT_EQ(Drain(b), 0u);
        // Left assigned on purpose, so that the destructor has a reference to drop.
        ASSERT_TRUE(e.assign(AsHandle(a)));
    }
    EXPECT_EQ(openDescriptors(), before) << "the holder's end drops its reference";
    // The caller's own descriptors are still open and still theirs.
    EXPECT_EQ(::close(a), 0);
    EXPECT_EQ(::close(b), 0);
}

}  // namespace
