// A HANDLE that carries a file descriptor, and the descriptor chores every
// platform module shares: the number inside a handle, moving a descriptor
// clear of the standard streams, bumping an eventfd; and the backends' way
// of failing (false, with the reason in errno).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "dq4410.h"

namespace dq4410::platform {

inline int toFd(HANDLE h) { return int(reinterpret_cast<intptr_t>(h)); }
inline HANDLE toHandle(int fd) { return reinterpret_cast<HANDLE>(intptr_t(fd)); }

// Moves fd to 3 or above (close-on-exec), closing the original: a handle
// must never be null (fd 0), and the low descriptors belong to the standard
// streams. -1 stays -1; errno is that of the failure, if any.
inline int liftDescriptor(int fd) {
    if (fd < 0 || fd >= 3) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// Adds one to an eventfd's count (signals it), retrying an interrupted
// write. A descriptor that is no eventfd just refuses the write.
inline void signalEventfd(int fd) {
    const uint64_t one = 1;
    ssize_t k;
    do {
        k = ::write(fd, &one, sizeof one);
    } while (k < 0 && errno == EINTR);
}

// Fails an operation: errno = err, false.
inline bool failWith(int err) {
    errno = err;
    return false;
}

// Fails a run of writes before any packet went: errno = err, none written.
inline unsigned noneWritten(int err) {
    errno = err;
    return 0;
}

}  // namespace dq4410::platform
