/*
 * Takes a device directory for one server process and keeps it until a stop signal.
 * blockStopSignals() has to come before any thread, because serveDirectory() collects the signals
 * with sigwait(), which needs them blocked everywhere. The lock is taken before leftovers are
 * removed, so a running server keeps its nodes, and it is released only after stop() has returned.
 */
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

int serveDirectory(const ServeOptions& options, const std::function<bool(std::string* error)>& start,
                   const std::function<void()>& stop) {
    const char* program = options.program;
    const std::string& dir = options.dir;
    const std::string lockPath = dir + "/" + wire::kSimulatorLock;
    // O_NOFOLLOW makes the open fail if the lock's name is a symbolic link. The mode matters only
    // when the file is created.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                              options.lockMode);
    if (lockFd < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program, lockPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (!wire::holdSimulatorLock(lockFd)) {
        std::fprintf(stderr, "%s: another %s already serves %s\n", program, options.kind, dir.c_str());
        ::close(lockFd);
        return 1;
    }
    removeStaleNodes(dir);
    int rc = 0;
    std::string error;
    if (!start(&error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        // stop() therefore has to cope with a start that got only part of the way.
        stop();
        removeStaleNodes(dir);
        rc = 1;
    } else {
        std::fputs("ready\n", stdout);
        // Standard output is buffered when it is a pipe, so a waiting parent would not see the
        // line without the flush.
        std::fflush(stdout);
        const sigset_t set = stopSignals();
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        stop();
    }
    ::close(lockFd);
    return rc;
}

}  // namespace dq4410::server
