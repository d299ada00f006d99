// Named objects shared between processes ("DQ4410_AI_0", "DQ4410-Log:3"):
// a file in the lock directory, held with flock. The name exists while some
// process holds it; the kernel drops the lock when the holder closes it or
// dies. Header-only, so the library and Morvik (which claims its instance
// slots the same way) keep one rule for where the files live and how safe
// that place must be.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "wire/device_dir.h"

namespace dq4410::named_lock {

// A name becomes a file name: '/' and '%' are written as %XX, a leading '.'
// too, so no name can leave the lock directory or hide as a dot file.
inline std::string fileName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '%' || c == 0 || (i == 0 && c == '.')) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// Opens the lock directory (wire::lockDirectory), creating what is missing
// private to the user: $DQ4410_LOCK_DIR itself, or the device directory and
// its lock folder. Every part must be a private directory of the user (never
// changed to make it one); -1 otherwise, so no other user can take the
// claims over.
inline int openDirectory(std::string* why = nullptr) {
    std::string ignored;
    if (!why) why = &ignored;
    why->clear();
    const char* env = std::getenv("DQ4410_LOCK_DIR");
    if (env && *env) {
        const int fd = wire::openPrivateDirectory(AT_FDCWD, env);
        if (fd < 0) {
            const std::string reason = wire::whyNotPrivate(env);
            *why = std::string("the lock directory ") + env + " is refused: it " +
                   (reason.empty() ? std::string("cannot be made or opened") : reason);
        }
        return fd;
    }
    // The device directory is made when missing: a machine with only USB
    // cards may have none yet.
    std::string dev;
    const int devFd = wire::openDeviceDirectory(true, &dev, why);
    if (devFd < 0) return -1;
    const int fd = wire::openPrivateDirectory(devFd, wire::kLockFolder);
    if (fd < 0) {
        const std::string lock = dev + "/" + wire::kLockFolder;
        const std::string reason = wire::whyNotPrivate(lock);
        *why = "the lock directory " + lock + " is refused: it " +
               (reason.empty() ? std::string("cannot be made or opened") : reason);
    }
    ::close(devFd);
    return fd;
}

// Opens the named object and takes it. Returns its descriptor (close-on-exec)
// or -1 when it cannot be made at all (no safe lock directory, no room). As
// with the system's named objects, a name that another holder has is opened
// too, with *alreadyExisted set: the caller closes that descriptor.
inline int acquire(const std::string& name, bool* alreadyExisted, std::string* why = nullptr) {
    *alreadyExisted = false;
    const int dirFd = openDirectory(why);
    if (dirFd < 0) return -1;
    const int fd = ::openat(dirFd, fileName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    ::close(dirFd);
    if (fd < 0) return -1;
    // Held = exists: the lock goes with the descriptor, and with the process.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            *alreadyExisted = true;
            break;
        }
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace dq4410::named_lock
