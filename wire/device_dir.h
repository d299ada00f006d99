// Where the card nodes live and how far that place is trusted: the device
// directory, the lock directory of named objects, the names of the nodes in
// it, the serving sign of the server on it (the simulator or the card
// service), and the checks that keep another local user from planting or
// redirecting any of it. The library, both servers and Morvik (through
// driver/userinc/named_lock.h) all follow it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace dq4410::wire {

// Whether an existing directory is fit to keep this user's private things
// (card nodes, lock files) in: a real directory, not a symbolic link, owned
// by the user, that nobody else may write to. Anything else may have been
// made or redirected by another local user.
inline bool isPrivateDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Opens the directory `name` relative to parentFd (AT_FDCWD: an ordinary
// path), creating it private to the user (0700) when it is missing. An
// existing directory is used as it is, never changed: one that is not
// private (isPrivateDirectory, or a symbolic link) is refused with errno
// EACCES. Returns the directory's descriptor (close-on-exec), or -1.
inline int openPrivateDirectory(int parentFd, const char* name) {
    if (!name || !*name) {
        errno = ENOENT;
        return -1;
    }
    if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !isPrivateDirectory(st)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Creates dir private to the user, or accepts it when it already is a
// private directory of the user (see openPrivateDirectory). False otherwise.
inline bool makePrivateDirectory(const std::string& dir) {
    const int fd = openPrivateDirectory(AT_FDCWD, dir.c_str());
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The per-user base for the default directories: $XDG_RUNTIME_DIR when set,
// else /tmp with the user id in the names.
inline std::string perUserPath(const char* name) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return std::string(xdg) + "/" + name;
    return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

// Why an existing directory is not fit to be used (see isPrivateDirectory),
// as a phrase ("is a symbolic link"); empty when it is fit or missing.
inline std::string whyNotPrivate(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (st.st_uid != ::geteuid()) {
        return "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(::geteuid()) + ")";
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("can be written by other users (mode ") + mode + ")";
    }
    return "";
}

// The directory that holds the card nodes: $DQ4410_DEVICE_DIR, else the
// per-user default. Read anew at each call.
inline std::string deviceDirectory() {
    const char* env = std::getenv("DQ4410_DEVICE_DIR");
    if (env && *env) return env;
    return perUserPath("dq4410");
}
// The directory of the lock files behind named objects: $DQ4410_LOCK_DIR;
// else kLockFolder inside the device directory, named by its real path
// (names like "DQ4410_AI_0" speak of that directory's cards, so every
// process that reaches the same directory, by whatever name, shares them).
// A device directory that does not exist yet keeps the name it was given.
inline constexpr const char* kLockFolder = ".locks";
inline std::string lockDirectory() {
    const char* env = std::getenv("DQ4410_LOCK_DIR");
    if (env && *env) return env;
    std::string dev = deviceDirectory();
    if (char* real = ::realpath(dev.c_str(), nullptr)) {
        dev = real;
        std::free(real);
    } else {
        while (dev.size() > 1 && dev.back() == '/') dev.pop_back();
    }
    return dev == "/" ? dev + kLockFolder : dev + "/" + kLockFolder;
}

// Opens the device directory for use, held to the rules of a private
// directory wherever it is used (listing the cards, the lock directory):
// $DQ4410_DEVICE_DIR by its real path (the user named it, links and all),
// the per-user default as it is: it may lie where every user can write
// (/tmp), so it must be the user's own directory itself, never a link.
// *path receives the path to use for it. Created private (0700) when missing
// and `create` is set. Returns the directory's descriptor (close-on-exec) or
// -1: errno ENOENT when it is missing (and not created), else EACCES or the
// system's error, with *why saying which directory is refused and why.
inline int openDeviceDirectory(bool create, std::string* path, std::string* why) {
    why->clear();
    const char* named = std::getenv("DQ4410_DEVICE_DIR");
    std::string dir = deviceDirectory();
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "the device directory " + dir + " cannot be made: " + std::strerror(errno);
        return -1;
    }
    if (named && *named) {
        char* real = ::realpath(dir.c_str(), nullptr);
        if (!real) return -1;  // missing: errno says so
        dir = real;
        std::free(real);
    }
    *path = dir;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && isPrivateDirectory(st)) return fd;
    const int err = fd < 0 && errno == ENOENT ? ENOENT : EACCES;
    if (fd >= 0) ::close(fd);
    if (err != ENOENT) {
        const std::string reason = whyNotPrivate(dir);
        *why = "the device directory " + dir + " is refused: it " +
               (reason.empty() ? std::string("cannot be opened") : reason);
    }
    errno = err;
    return -1;
}

// Card nodes are named card<number>; the control node of the server (the
// simulator or the card service) is "control".
inline constexpr const char* kCardPrefix = "card";
inline constexpr const char* kControlNode = "control";
// Whether `name` is a card node's: kCardPrefix then 1 to 9 digits ("card12");
// *number (when given) receives its number.
inline bool parseCardNodeName(const std::string& name, unsigned* number = nullptr) {
    const size_t prefix = std::strlen(kCardPrefix);
    if (name.size() <= prefix || name.size() > prefix + 9 || name.compare(0, prefix, kCardPrefix) != 0 ||
        name.find_first_not_of("0123456789", prefix) != std::string::npos)
        return false;
    if (number) *number = unsigned(std::strtoul(name.c_str() + prefix, nullptr, 10));
    return true;
}
// A card node's path split into its directory and its number
// ("/run/dq4410/card3": "/run/dq4410" and 3); false when the last name of
// the path is no card node's (parseCardNodeName) or there is no directory.
inline bool splitCardNodePath(const std::string& node, std::string* dir, unsigned* number) {
    const size_t slash = node.rfind('/');
    if (slash == std::string::npos || !parseCardNodeName(node.substr(slash + 1), number)) return false;
    *dir = node.substr(0, slash);
    return true;
}

// A USB card's path: this prefix, then its bus number and port path
// ("usb:1-2.3"), as the USB backend names the cards on the bus and as the
// files beside served and emulated nodes hold it.
inline constexpr const char* kUsbPathPrefix = "usb:";
inline bool isUsbPath(const std::string& path) { return path.rfind(kUsbPathPrefix, 0) == 0; }
// A USB path's bus and port part ("1-2.3"); empty for a path that is none.
inline std::string usbPort(const std::string& path) {
    return isUsbPath(path) ? path.substr(std::strlen(kUsbPathPrefix)) : std::string();
}
// A USB path's place on the bus, the order of USB cards: bus number, then
// each port, as numbers.
inline std::vector<unsigned long> usbBusOrder(const std::string& path) {
    std::vector<unsigned long> key;
    const std::string port = usbPort(path);
    const char* p = port.c_str();
    while (*p) {
        char* end = nullptr;
        key.push_back(std::strtoul(p, &end, 10));
        if (end == p) break;
        p = *end ? end + 1 : end;
    }
    return key;
}
// The card service (dq4410d) puts beside each node it serves a USB card on a
// file named like the node with this suffix, holding the card's USB path
// ("usb:1-2\n"): the library then reaches that card through the node only.
inline constexpr const char* kServedIdSuffix = ".usb";
// dq4410-usbsim puts beside each card node of its simulator that it plugged
// into an emulated USB bus a file with this suffix, holding the USB path the
// card has there: where that USB card counts, the node is the same card and
// does not count again.
inline constexpr const char* kEmulatedUsbSuffix = ".emulated-usb";
// The system card service's device directory, and the user it runs as.
inline constexpr const char* kSystemServiceDir = "/run/dq4410";
inline constexpr const char* kServiceUser = "dq4410";
// Where a program looks for the system card service's cards besides its
// device directory: $DQ4410_SERVICE_DIR; else kSystemServiceDir, unless
// $DQ4410_DEVICE_DIR names a directory of the program's own choosing (a test
// or a private simulator then sees its own cards only).
inline std::string serviceDirectory() {
    const char* env = std::getenv("DQ4410_SERVICE_DIR");
    if (env && *env) return env;
    const char* named = std::getenv("DQ4410_DEVICE_DIR");
    return named && *named ? std::string() : std::string(kSystemServiceDir);
}

// Where `dq4410 remote` puts the cards of other machines: under this base,
// one private directory per link, named by the link (the host's name), with
// the forwarded card nodes in it and its `.simd.lock` held by the link while
// it lives. $DQ4410_REMOTE_DIR; else perUserPath("dq4410-remote"), unless
// $DQ4410_DEVICE_DIR names a directory of the program's own choosing (a test
// or a private simulator then sees its own cards only).
inline constexpr const char* kRemoteBase = "dq4410-remote";
inline std::string remoteLinksDirectory(bool evenWithDeviceDir = false) {
    const char* env = std::getenv("DQ4410_REMOTE_DIR");
    std::string dir;
    if (env && *env) {
        dir = env;
    } else {
        const char* named = std::getenv("DQ4410_DEVICE_DIR");
        if (named && *named && !evenWithDeviceDir) return {};
        dir = perUserPath(kRemoteBase);
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}
// A link's name, which is a directory's name in that base: letters, digits,
// '.', '_' and '-', at most 64, starting with a letter or digit (no hidden
// names, no "..", nothing a shell or an ssh forward argument reads specially).
inline bool isRemoteLinkName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
    }
    return true;
}

// The serving sign of a device directory: its server (the simulator, the
// card service or a `dq4410 remote` link; the names are older) makes this file fresh
// at every start and holds a write lock on it (an open-file-description
// lock, so it goes with the process's death). Nodes of a directory whose
// sign nobody holds are leftovers of a server that was killed. A second
// server is kept off by the server's own lock (server/server_process.h).
inline constexpr const char* kSimulatorLock = ".simd.lock";
inline bool holdSimulatorLock(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}
inline bool simulatorServes(const std::string& dir) {
    const std::string path = dir + "/" + kSimulatorLock;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace dq4410::wire
