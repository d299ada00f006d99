// dq4410d: the card service. Owns the USB cards (through the library's own
// USB code) and serves each on a card node of its device directory, so that
// several programs share one card as they share a simulated one.
//   dq4410d [--dir DIR] [--system] [--group NAME]
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/command_line.h"
#include "platform/platform.h"
#include "platform/usb_ids.h"
#include "server/node_server.h"
#include "server/server_process.h"
#include "usb_card.h"
#include "wire/device_dir.h"

using namespace dq4410;

namespace {

const char* kUsage =
    "usage: dq4410d [--dir DIR] [--system] [--group NAME]\n"
    "  --dir DIR     device directory (default: the per-user one; with --system "
    "$RUNTIME_DIRECTORY, else /run/dq4410)\n"
    "  --system      serve the members of a group (default group dq4410), as the system service\n"
    "  --group NAME  the group whose members may use the cards (card nodes 0660)\n";

constexpr const char* kSystemDir = "/run/dq4410";
constexpr const char* kDefaultGroup = "dq4410";
// How often the bus is looked at for cards that came or went.
constexpr auto kHotplugPoll = std::chrono::milliseconds(250);

// The device directory: created when missing (0700, or 0750 with the group
// when shared); an existing one is used as it is when it is this user's own
// and nobody else may write to it, and refused otherwise, never re-moded.
bool prepareDirectory(const std::string& dir, gid_t group, std::string* why) {
    server::makeParentDirectories(dir);
    const bool shared = group != gid_t(-1);
    if (::mkdir(dir.c_str(), 0700) == 0 && shared) {
        if (::chown(dir.c_str(), uid_t(-1), group) != 0 || ::chmod(dir.c_str(), 0750) != 0) {
            *why = std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        *why = "not a directory of this user that only this user may write to";
        return false;
    }
    if (shared && (st.st_gid != group || (st.st_mode & 050) != 050)) {
        *why = "the group may not enter it (it needs group " + std::to_string(group) + " and mode 0750)";
        return false;
    }
    return true;
}

// Whether the peer may use the cards: this user, root, or a member of the group.
bool mayUse(const server::Peer& peer, int fd, gid_t group) {
    if (peer.uid == ::geteuid() || peer.uid == 0) return true;
    if (group == gid_t(-1)) return false;
    if (peer.gid == group) return true;
    gid_t groups[256];
    socklen_t len = sizeof groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0) return false;
    gid_t* end = groups + len / sizeof(gid_t);
    return std::find(groups + 0, end, group) != end;
}

// The cards on the bus and the nodes that serve them. A card keeps its node
// number while the service runs, also across unplugging and replugging.
class Service {
public:
    Service(const std::string& dir, gid_t group)
        : m_dir(dir),
          m_nodes(
              server::NodeServer::Options{dir, mode_t(group == gid_t(-1) ? 0600 : 0660), group},
              [this](const std::vector<std::string>& args, std::string* out) { return control(args, out); },
              [group](const server::Peer& peer, int fd) { return mayUse(peer, fd, group); }) {}

    bool start(std::string* error) {
        if (!m_nodes.start(error)) return false;
        scan();
        m_monitor = std::thread([this] { monitor(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_monitor.joinable()) m_monitor.join();
        m_nodes.stop();
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& [slot, card] : m_served) {
            card->close();
            ::unlink(idPath(slot).c_str());
        }
        m_served.clear();
    }

    void wake() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_kick = true;
        }
        m_wake.notify_all();
    }

private:
    std::string idPath(unsigned slot) const { return m_nodes.cardPath(slot) + wire::kServedIdSuffix; }

    void monitor() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stop) {
            m_wake.wait_for(lock, kHotplugPoll, [this] { return m_stop || m_kick; });
            m_kick = false;
            if (m_stop) break;
            lock.unlock();
            scan();
            lock.lock();
        }
    }

    unsigned slotFor(const std::string& path) {
        auto it = m_slots.find(path);
        if (it != m_slots.end()) return it->second;
        unsigned slot = 0;
        for (const auto& [p, s] : m_slots) slot = std::max(slot, s + 1);
        m_slots[path] = slot;
        return slot;
    }

    // Takes away the cards that left, serves the ones that came.
    void scan() {
        const std::vector<std::string> present = platform::enumerateBusCards();
        std::vector<std::pair<unsigned, std::shared_ptr<service::UsbCard>>> leaving;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (auto it = m_served.begin(); it != m_served.end();) {
                const bool there = std::find(present.begin(), present.end(), it->second->usbPath()) !=
                                   present.end();
                if (!there || it->second->cardGone()) {
                    leaving.emplace_back(it->first, it->second);
                    it = m_served.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [slot, card] : leaving) {
            // Node first, then every connection: transfers in flight fail at once.
            m_nodes.detach(slot);
            ::unlink(idPath(slot).c_str());
            card->close();
            std::fprintf(stderr, "dq4410d: %s left (card%u)\n", card->usbPath().c_str(), slot);
        }
        for (const std::string& path : present) {
            unsigned slot;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                bool served = false;
                for (const auto& [s, c] : m_served) served = served || c->usbPath() == path;
                if (served || m_stop) continue;
                slot = slotFor(path);
            }
            int error = 0;
            HANDLE h = platform::openDevice(path, &error);
            if (h == DQ4410_INVALID_HANDLE) continue;  // said why on standard error, once
            auto card = std::make_shared<service::UsbCard>(path, h, [this] { wake(); });
            if (!writeId(slot, path)) {
                card->close();
                continue;
            }
            std::string why;
            if (!m_nodes.attach(slot, card, &why)) {
                std::fprintf(stderr, "dq4410d: %s\n", why.c_str());
                ::unlink(idPath(slot).c_str());
                card->close();
                continue;
            }
            std::lock_guard<std::mutex> lock(m_lock);
            m_served[slot] = card;
            std::fprintf(stderr, "dq4410d: serving %s as %s\n", path.c_str(),
                         m_nodes.cardPath(slot).c_str());
        }
    }

    // Beside each node, the USB path of its card: the library reaches a card
    // that the service serves through the node, never on the bus itself.
    bool writeId(unsigned slot, const std::string& path) {
        const std::string file = idPath(slot);
        const std::string tmp = file + ".new";
        ::unlink(tmp.c_str());
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return false;
        const std::string text = path + "\n";
        const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return false;
        }
        return true;
    }

    int control(const std::vector<std::string>& args, std::string* out) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (args.size() == 1 && args[0] == "cards") {
            for (const auto& [slot, card] : m_served)
                *out += wire::kCardPrefix + std::to_string(slot) + " " + card->usbPath() + "\n";
            return 0;
        }
        if (args.size() == 2 && args[0] == "holders") {
            for (const auto& [slot, card] : m_served) {
                if (args[1] == std::to_string(slot)) {
                    *out = card->holders();
                    return 0;
                }
            }
            *out = "dq4410d: no card '" + args[1] + "'\n";
            return 1;
        }
        *out = "dq4410d: commands: cards, holders N\n";
        return 2;
    }

    const std::string m_dir;
    server::NodeServer m_nodes;
    std::mutex m_lock;  // the fields below
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_kick = false;
    std::map<std::string, unsigned> m_slots;  // USB path -> node number
    std::map<unsigned, std::shared_ptr<service::UsbCard>> m_served;
    std::thread m_monitor;
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::string groupName;
    bool system = false;
    CLI::App app{"the DQ4410 card service", "dq4410d"};
    server::addDirOption(app, dir);
    app.add_flag("--system", system);
    app.add_option("--group", groupName)->type_name("NAME");
    if (int rc = server::parseCommandLine(app, "dq4410d", kUsage, argc, argv); rc >= 0) return rc;
    if (system && groupName.empty()) groupName = kDefaultGroup;
    if (dir.empty()) {
        const char* runtime = std::getenv("RUNTIME_DIRECTORY");  // set by systemd
        dir = !system ? wire::deviceDirectory() : runtime && *runtime == '/' ? runtime : kSystemDir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    gid_t group = gid_t(-1);
    if (!groupName.empty()) {
        const struct group* g = ::getgrnam(groupName.c_str());
        if (!g) {
            std::fprintf(stderr, "dq4410d: no group '%s'\n", groupName.c_str());
            return 2;
        }
        group = g->gr_gid;
    }

    server::blockStopSignals();

    // As the system service, the sample stream gets real-time scheduling
    // where the system allows it (the unit grants CAP_SYS_NICE); every
    // thread started from here on inherits it. Without it the service works
    // the same, with less margin on a busy machine.
    if (system) {
        sched_param param{};
        param.sched_priority = 10;
        if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0)
            std::fprintf(stderr, "dq4410d: running without real-time scheduling (%s)\n",
                         std::strerror(errno));
    }

    std::string why;
    if (!prepareDirectory(dir, group, &why)) {
        std::fprintf(stderr, "dq4410d: cannot use %s as the device directory (%s)\n", dir.c_str(),
                     why.c_str());
        return 1;
    }
    if (platform::cardUsbIds().empty()) {
        std::fprintf(stderr, "dq4410d: no card ID configured (DQ4410_USB_IDS or /etc/dq4410/usb-ids); "
                             "no card will be served\n");
    }
    // The lock file is readable to the group: its members' library counts
    // the nodes only while the lock is held.
    Service service(dir, group);
    return server::serveDirectory(
        {"dq4410d", "server", dir, 0644}, [&](std::string* error) { return service.start(error); },
        [&] { service.stop(); });
}
