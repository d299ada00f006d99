// dq4410-simd: simulated DQ4410 cards.
//   dq4410-simd [--dir DIR] [--cards N] [--fast] [--fifo SAMPLES]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/command_line.h"
#include "wire/device_dir.h"
#include "server.h"

using namespace dq4410;

namespace {

const char* kUsage =
    "usage: dq4410-simd [--dir DIR] [--cards N] [--fast] [--fifo SAMPLES] | --version\n"
    "  --dir DIR       device directory (default: $DQ4410_DEVICE_DIR, else the per-user default)\n"
    "  --cards N       number of cards, 0..64 (default 2)\n"
    "  --fast          stream samples as fast as the host reads them\n"
    "  --fifo SAMPLES  size of each card's sample FIFO (default 65536)\n";

// Stale nodes of a simulator that did not stop cleanly.
void removeStaleNodes(const std::string& dir, unsigned cards) {
    ::unlink((dir + "/" + wire::kControlNode).c_str());
    for (unsigned i = 0; i < 1000; ++i) {
        std::string path = dir + "/" + wire::kCardPrefix + std::to_string(i);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimOptions options;
    options.dir = wire::deviceDirectory();
    CLI::App app{"simulated DQ4410 cards", "dq4410-simd"};
    sim::addCardOptions(app, {&options.dir, &options.cards, 0, 64, &options.fast, &options.fifoSamples});
    if (int rc = sim::parseCommandLine(app, "dq4410-simd", kUsage, argc, argv); rc >= 0) return rc;
    while (options.dir.size() > 1 && options.dir.back() == '/') options.dir.pop_back();

    // SIGTERM and SIGINT are taken by sigwait below; every thread inherits
    // the mask. A host that hangs up never kills the simulator.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Missing parents are made as well, private like the directory itself.
    for (size_t slash = options.dir.find('/', 1); slash != std::string::npos;
         slash = options.dir.find('/', slash + 1)) {
        ::mkdir(options.dir.substr(0, slash).c_str(), 0700);
    }
    // An existing directory is used as it is: one that another user owns or
    // may write to, or a symbolic link, is refused, never re-moded.
    if (!wire::makePrivateDirectory(options.dir)) {
        std::fprintf(stderr, "dq4410-simd: cannot use %s as a private directory (%s)\n",
                     options.dir.c_str(),
                     errno == EACCES ? "not a directory of this user that only this user may write to"
                                     : std::strerror(errno));
        return 1;
    }
    const std::string lockPath = options.dir + "/" + wire::kSimulatorLock;
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        std::fprintf(stderr, "dq4410-simd: cannot open %s: %s\n", lockPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (!wire::holdSimulatorLock(lockFd)) {
        std::fprintf(stderr, "dq4410-simd: another simulator already serves %s\n", options.dir.c_str());
        return 1;
    }
    removeStaleNodes(options.dir, options.cards);

    int rc = 0;
    {
        sim::Server server(options);
        std::string error;
        if (!server.start(&error)) {
            std::fprintf(stderr, "dq4410-simd: %s\n", error.c_str());
            server.stop();
            removeStaleNodes(options.dir, options.cards);
            return 1;
        }
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        server.stop();
    }
    ::close(lockFd);
    return rc;
}
