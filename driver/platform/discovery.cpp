// Card discovery: which cards are present and in what index order, what
// names each whatever its index, and how it is reached. USB cards on this
// host's bus and those a card service serves (a node with card<N>.usb beside
// it) by their place on the bus, then the simulated cards (one that
// dq4410-usbsim put on the emulated bus, card<N>.emulated-usb, counts once),
// then the cards that `dq4410 remote` links bring. The library's card count,
// descriptions and opens all take it; `dq4410 list` through the descriptions.
// 64-bit inode and offset calls in the 32-bit build too: stat fails with
// EOVERFLOW on file systems with large inode numbers otherwise.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "wire/device_dir.h"

namespace dq4410::platform {

namespace {

// A USB path written beside a node (a file of the node's owner that nobody
// else may write, named like the node with `suffix`), or empty.
std::string usbPathBeside(const std::string& node, const char* suffix) {
    struct stat nodeStat {};
    if (::lstat(node.c_str(), &nodeStat) != 0) return {};
    const std::string file = node + suffix;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    char text[128];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == nodeStat.st_uid &&
        (st.st_mode & 022) == 0 && st.st_size < off_t(sizeof text)) {
        n = ::read(fd, text, sizeof text);
    }
    ::close(fd);
    if (n <= 0) return {};
    std::string path(text, size_t(n));
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return isUsbPath(path) && path.find_first_of("/\n") == std::string::npos ? path : std::string();
}

// The USB path that a card service wrote beside its node, or empty for a
// simulated card.
std::string servedUsbPath(const std::string& node) { return usbPathBeside(node, wire::kServedIdSuffix); }

// The link of a card node that `dq4410 remote` forwards from another machine
// (the name of its directory under the links' base), or empty.
std::string remoteLinkOf(const std::string& node) {
    const std::string base = wire::remoteLinksDirectory();
    if (base.empty() || node.size() <= base.size() + 1 || node.compare(0, base.size(), base) != 0 ||
        node[base.size()] != '/')
        return {};
    const std::string rest = node.substr(base.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return {};
    const std::string link = rest.substr(0, slash);
    return wire::isRemoteLinkName(link) ? link : std::string();
}

}  // namespace

namespace {

// A DQ4410_BACKEND that names no kind counts no card (a typo must not bring
// in the cards it meant to leave out); it is said once per value.
bool knownBackendChoice(const std::string& only) {
    if (only.empty() || only == "all" || only == "usb" || only == "sim") return true;
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> hold(lock);
    if (reported.insert(only).second) {
        std::string shown = only.substr(0, 64);
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        std::fprintf(stderr, "DQ4410: DQ4410_BACKEND=%s is none of usb, sim, all: no card counts\n",
                     shown.c_str());
    }
    return false;
}

}  // namespace

std::vector<std::string> enumerateDevices() {
    const char* choice = std::getenv("DQ4410_BACKEND");
    const std::string only = choice ? choice : "";
    if (!knownBackendChoice(only)) return {};
    // USB cards, by their place on the bus: those a card service serves are
    // reached through its node, the others in this process.
    std::vector<std::pair<std::string, std::string>> usb;  // USB path, path to open
    std::vector<std::string> simulated;
    // Cards of other machines come last, in their links' order: their USB
    // paths are places on another machine's bus, which say nothing of this
    // one's cards (a local card at the same path is another card).
    std::vector<std::string> remote;
    for (std::string& node : socketBackend().enumerate()) {
        std::string served = servedUsbPath(node);
        if (!remoteLinkOf(node).empty()) {
            if (only.empty() || only == "all" || (only == "usb") == !served.empty())
                remote.push_back(std::move(node));
        } else if (served.empty()) {
            simulated.push_back(std::move(node));
        } else {
            usb.emplace_back(std::move(served), std::move(node));
        }
    }
    if (only == "sim") usb.clear();
    if (only != "sim") {
        for (std::string& path : usbBackend().enumerate()) {
            const bool served = std::any_of(usb.begin(), usb.end(),
                                            [&](const auto& u) { return u.first == path; });
            if (!served) usb.emplace_back(path, path);
        }
    }
    std::stable_sort(usb.begin(), usb.end(), [](const auto& a, const auto& b) {
        return wire::usbBusOrder(a.first) < wire::usbBusOrder(b.first);
    });
    std::vector<std::string> paths;
    for (auto& u : usb) paths.push_back(std::move(u.second));
    if (only != "usb") {
        for (std::string& p : simulated) {
            // A simulated card that dq4410-usbsim put on the emulated bus is
            // the USB card at that path, when that one counts: not a second card.
            const std::string emulated = usbPathBeside(p, wire::kEmulatedUsbSuffix);
            const bool counted = !emulated.empty() &&
                                 std::any_of(usb.begin(), usb.end(),
                                             [&](const auto& u) { return u.first == emulated; });
            if (!counted) paths.push_back(std::move(p));
        }
    }
    for (std::string& p : remote) paths.push_back(std::move(p));
    return paths;
}

std::vector<std::string> enumerateBusCards() { return usbBackend().enumerate(); }

std::string cardIdentity(const std::string& path) {
    if (isUsbPath(path)) return path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "sim:" + path;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string real = dir;
    if (char* r = ::realpath(dir.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    if (real.empty() || real.back() != '/') real += '/';
    return "sim:" + real + path.substr(slash + 1);
}

DeviceFacts deviceFacts(const std::string& path) {
    DeviceFacts f;
    if (isUsbPath(path)) {
        f.backend = "usb";
        f.usbPath = path;
        return f;
    }
    f.node = path;
    f.host = remoteLinkOf(path);
    f.usbPath = servedUsbPath(path);
    f.served = !f.usbPath.empty();
    f.backend = f.served ? "usb" : "sim";
    return f;
}

}  // namespace dq4410::platform
