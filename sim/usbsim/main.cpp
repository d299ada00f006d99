// dq4410-usbsim: simulated cards on an emulated USB bus.
//
//   dq4410-usbsim [--dir DIR] [--cards N] [--fast] [--fifo SAMPLES] [--id VVVV:PPPP] [-- PROGRAM ARGS...]
//
// Starts dq4410-simd on DIR, puts each of its cards on an emulated USB bus
// (umockdev) and runs PROGRAM under umockdev-wrapper with the library set to
// USB cards only, so the program drives the cards through libusb exactly as
// it would drive real ones. dq4410-simctl (with the same --dir) still sets the
// cards' signals and faults and unplugs them. Without PROGRAM it prints how to
// run programs against the bus and serves until interrupted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/card_options.h"
#include "wire/device_dir.h"
#include "usbsim/usb_card_bus.h"

extern char** environ;

namespace {

const char* kUsage =
    "usage: dq4410-usbsim [--dir DIR] [--cards N] [--fast] [--fifo SAMPLES] [--id VVVV:PPPP] [-- PROGRAM ARGS...] | --version\n"
    "  --dir DIR       the simulator's device directory (default: $DQ4410_DEVICE_DIR, else the per-user default)\n"
    "  --cards N       cards on the bus, 1..16 (default 1)\n"
    "  --fast, --fifo  passed to dq4410-simd\n"
    "  --id VVVV:PPPP  the cards' USB vendor:product (default 1209:0001, a test ID)\n";

pid_t spawn(const std::vector<std::string>& argv, int outFd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    // The child takes Ctrl-C and SIGTERM in the ordinary way, whatever this
    // process does with them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the program, passing on each of `stops` (blocked here) that is
// sent to this process: kill and timeout on dq4410-usbsim end the program it
// runs. A terminal's Ctrl-C already reaches the program (one process group),
// so what the kernel sent is not sent again.
int waitPassingStops(pid_t pid, const sigset_t& stops) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR) return 1;
        timespec tick{0, 50 * 1000 * 1000};
        siginfo_t info{};
        const int sig = ::sigtimedwait(&stops, &info, &tick);
        if (sig > 0 && info.si_code != SI_KERNEL) ::kill(pid, sig);
    }
}

// Starts the simulator and waits for its "ready" line.
pid_t startSimulator(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    std::string seen;
    char buf[256];
    ssize_t k = 0;
    while (pid > 0 && seen.find("ready\n") == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || (k = ::read(fds[0], buf, sizeof buf)) <= 0) {
            ::kill(pid, SIGTERM);
            waitFor(pid);
            pid = -1;
            break;
        }
        seen.append(buf, size_t(k));
    }
    ::close(fds[0]);
    return pid;
}

// Beside each simulator card it plugged into the bus, the USB path it has
// there (wire::kEmulatedUsbSuffix), so that a program counting every
// backend counts the card once; taken away again when the bus goes.
class EmulatedMarks {
public:
    EmulatedMarks(const std::string& dir, unsigned cards) {
        for (unsigned c = 0; c < cards; ++c) {
            const std::string file = dir + "/" + dq4410::wire::kCardPrefix + std::to_string(c) +
                                     dq4410::wire::kEmulatedUsbSuffix;
            const std::string usb = "usb:1-" + std::to_string(c + 1) + "\n";
            ::unlink(file.c_str());
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            const bool whole = ::fchmod(fd, 0644) == 0 &&
                               ::write(fd, usb.data(), usb.size()) == ssize_t(usb.size());
            ::close(fd);
            if (whole) m_files.push_back(file);
            else ::unlink(file.c_str());
        }
    }
    ~EmulatedMarks() {
        for (const std::string& f : m_files) ::unlink(f.c_str());
    }
    EmulatedMarks(const EmulatedMarks&) = delete;
    EmulatedMarks& operator=(const EmulatedMarks&) = delete;

private:
    std::vector<std::string> m_files;
};

}  // namespace

int main(int argc, char** argv) {
    // The bus announces cards coming and going through umockdev, whose
    // announcements find the emulated devices only under its preload library.
    // --help and --version need no emulated bus.
    bool onlyInfo = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        onlyInfo = onlyInfo || !std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "--version");
    if (!onlyInfo && !dq4410::usbsim::runUnderUmockdev(argv)) return 1;
    std::string dir = dq4410::wire::deviceDirectory();
    unsigned cards = 1;
    bool fast = false;
    uint32_t fifoSamples = 0;
    std::string id = "1209:0001";
    unsigned vendor = 0, product = 0;
    auto parseId = [&vendor, &product](const std::string& text) {
        char tail = 0;
        return std::sscanf(text.c_str(), "%4x:%4x%c", &vendor, &product, &tail) == 2;
    };
    CLI::App app{"simulated DQ4410 cards on an emulated USB bus", "dq4410-usbsim"};
    dq4410::sim::addCardOptions(app, {&dir, &cards, 1, 16, &fast, &fifoSamples});
    app.add_option("--id", id)
        ->type_name("VVVV:PPPP")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(CLI::Validator(
            [&](const std::string& text) {
                return parseId(text) ? std::string() : "needs vendor:product in hex, e.g. 1209:0001";
            },
            ""));
    // Everything after "--" is the program, taken as it is.
    int ownArgs = 1;
    while (ownArgs < argc && std::strcmp(argv[ownArgs], "--") != 0) ++ownArgs;
    std::vector<std::string> program(argv + std::min(ownArgs + 1, argc), argv + argc);
    if (int rc = dq4410::server::parseCommandLine(app, "dq4410-usbsim", kUsage, ownArgs, argv); rc >= 0)
        return rc;
    parseId(id);
    std::vector<std::string> simExtra;
    if (fast) simExtra.push_back("--fast");
    if (app.count("--fifo")) {
        simExtra.push_back("--fifo");
        simExtra.push_back(std::to_string(fifoSamples));
    }

    // The simulator lives beside this program.
    std::string simd = "dq4410-simd";
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string besides = std::string(self).substr(0, std::string(self).rfind('/') + 1) + "dq4410-simd";
        if (::access(besides.c_str(), X_OK) == 0) simd = besides;
    }
    std::vector<std::string> simArgs = {simd, "--dir", dir, "--cards", std::to_string(cards)};
    simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
    const pid_t sim = startSimulator(simArgs);
    if (sim < 0) {
        std::fprintf(stderr, "dq4410-usbsim: dq4410-simd did not start on %s\n", dir.c_str());
        return 1;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The program's environment is set before the bus starts its threads,
    // which read the environment (umockdev's wrappers of open, stat...):
    // glibc's setenv is not safe beside a reader on another thread.
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
    ::setenv("DQ4410_USB_IDS", ids, 1);
    ::setenv("DQ4410_BACKEND", "usb", 1);
    int rc = 0;
    {
        dq4410::usbsim::UsbCardBus bus;  // sets $UMOCKDEV_DIR for the program
        for (unsigned c = 0; c < cards; ++c) {
            dq4410::usbsim::UsbCardSpec desc;
            desc.simDir = dir;
            desc.simCard = c;
            desc.vendor = uint16_t(vendor);
            desc.product = uint16_t(product);
            desc.ports = std::to_string(c + 1);
            bus.plug(desc);
        }
        EmulatedMarks marks(dir, cards);
        if (program.empty()) {
            std::printf("%u USB card(s) %s on the emulated bus; run programs with\n"
                        "  UMOCKDEV_DIR=%s DQ4410_USB_IDS=%s DQ4410_BACKEND=usb umockdev-wrapper PROGRAM\n"
                        "steer the cards with: dq4410-simctl --dir %s ...   (Ctrl-C ends)\n",
                        cards, ids, bus.rootDir().c_str(), ids, dir.c_str());
            std::fflush(stdout);
            int sig = 0;
            while (sigwait(&stopSignals, &sig) != 0) {
            }
        } else {
            std::vector<std::string> argvChild = {"umockdev-wrapper"};
            argvChild.insert(argvChild.end(), program.begin(), program.end());
            const pid_t child = spawn(argvChild, -1);
            if (child < 0) {
                std::fprintf(stderr, "dq4410-usbsim: cannot start %s: %s\n", program[0].c_str(),
                             std::strerror(errno));
                rc = 127;
            } else {
                rc = waitPassingStops(child, stopSignals);
            }
        }
    }
    ::kill(sim, SIGTERM);
    waitFor(sim);
    return rc;
}
