#include "server_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wire/device_dir.h"

namespace dq4410::server {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Card nodes are numbered below this.
constexpr unsigned kMaxNodes = 1000;

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void makeParentDirectories(const std::string& dir) {
    // The search starts at 1 to skip the root slash: "/run/a/b" makes "/run" and "/run/a". Results
    // are ignored, since an existing directory fails too.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        ::mkdir(dir.substr(0, slash).c_str(), 0700);
    }
}

void removeStaleNodes(const std::string& dir) {
    ::unlink((dir + "/" + wire::kControlNode).c_str());
    for (unsigned i = 0; i < kMaxNodes; ++i) {
        const std::string path = dir + "/" + wire::kCardPrefix + std::to_string(i);
        struct stat st {};
        // lstat() looks at the entry itself, so a symbolic link or a regular file under a card's
        // name is left alone.
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
        ::unlink((path + wire::kServedIdSuffix).c_str());
    }
}

namespace {

// The sign that a server serves the directory, which the library looks at
// (wire::simulatorServes): a fresh file, write-locked before it takes the
// name, so a lock that someone else took on an earlier one (a reader that
// waited for its server to stop) never stands in the way. -1 on failure.
int raiseServingSign(const std::string& dir, mode_t mode) {
    const std::string sign = dir + "/" + wire::kSimulatorLock;
    const std::string fresh = sign + ".new";
    ::unlink(fresh.c_str());
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    // Its mode as asked, whatever the umask.
    if (::fchmod(fd, mode) != 0 || !wire::holdSimulatorLock(fd) ||
        ::rename(fresh.c_str(), sign.c_str()) != 0) {
        ::close(fd);
        ::unlink(fresh.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

int serveDirectory(const ServeOptions& options, const std::function<bool(std::string* error)>& start,
                   const std::function<void()>& stop) {
    const char* program = options.program;
    const std::string& dir = options.dir;
    // One server per directory: the lock on a file that only this user may
    // open, so nobody else can hold it and keep the server out.
    const std::string lockPath = dir + "/" + kServerLock;
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program, lockPath.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat st {};
    if (::fstat(lockFd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        std::fprintf(stderr, "%s: %s is not this user's own file (mode 0600)\n", program, lockPath.c_str());
        ::close(lockFd);
        return 1;
    }
    if (!wire::holdSimulatorLock(lockFd)) {
        std::fprintf(stderr, "%s: another %s already serves %s\n", program, options.kind, dir.c_str());
        ::close(lockFd);
        return 1;
    }
    removeStaleNodes(dir);
    const int signFd = raiseServingSign(dir, options.lockMode);
    if (signFd < 0) {
        std::fprintf(stderr, "%s: cannot make %s/%s: %s\n", program, dir.c_str(), wire::kSimulatorLock,
                     std::strerror(errno));
        ::close(lockFd);
        return 1;
    }
    int rc = 0;
    std::string error;
    if (!start(&error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        stop();
        removeStaleNodes(dir);
        rc = 1;
    } else {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        const sigset_t set = stopSignals();
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        stop();
    }
    // The sign goes before its lock: a reader that takes a lock on it
    // afterwards holds a file nobody looks at any more.
    ::unlink((dir + "/" + wire::kSimulatorLock).c_str());
    ::close(signFd);
    ::close(lockFd);
    return rc;
}

}  // namespace dq4410::server
