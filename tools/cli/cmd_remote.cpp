// dq4410 remote [USER@]HOST [--remote-dir DIR] [--name NAME] [-- SSH-ARGS...]:
// the cards of another machine, here, through the user's own OpenSSH.
//
// One ssh connection (ControlMaster, its control socket in a private
// directory) forwards the card nodes of the other machine's card service
// (its /run/dq4410, or a simulator's directory with --remote-dir) as Unix
// sockets into a private directory of this user, one per link, under the
// links' base that the library lists (wire::remoteLinksDirectory): every
// program of the user finds those cards with no setting, after its own, as
// it finds the cards of a service here. The link holds that directory's
// `.simd.lock` while it lives (the library counts the directory's cards
// only then), copies the `.usb` files that tell a served USB card, and
// follows the cards that come and go there, listing the directory once a
// second through the same connection. When the link dies its nodes go and
// the lock is let go: programs with an open card get -20015 as after an
// unplug. It connects again, waiting 1, 2, 4 ... up to 30 s in between, and a
// card that is back with the link is served again.
//
// All of one link's forwarded connections leave from one server process on
// the other side (the one connection's): the card service takes a session's
// pipes only from the process that opened it. Nothing listens on TCP.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card.h"
#include "commands.h"
#include "messages.h"
#include "remote_listing.h"
#include "ssh_link.h"
#include "wire/device_dir.h"

namespace dq4410cli {

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = dq4410::wire;
using remote::Listing;

struct RemoteOptions {
    std::string destination;
    std::string remoteDir = wire::kSystemServiceDir;
    std::string name;
    std::vector<std::string> sshArgs;
};

// Seconds between two listings of the other side, and how long the link
// may stay silent before it counts as dead.
constexpr unsigned kListEverySeconds = 1;
constexpr auto kSilentLink = std::chrono::seconds(10);
constexpr int kLongestWaitSeconds = 30;
// A link that lived this long starts its waits again from 1 s.
constexpr auto kLinkThatLived = std::chrono::seconds(10);

// ---- signals: Ctrl-C, SIGTERM and SIGHUP end the link ----------------------

int g_wakeFd[2] = {-1, -1};
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
    const int saved = errno;
    const char byte = 1;
    if (::write(g_wakeFd[1], &byte, 1) < 0) {
    }
    errno = saved;
}

void CatchSignals() {
    if (::pipe2(g_wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Waits up to `ms` for a signal (or for `fd` to be readable, when >= 0);
// true when `fd` is readable.
bool WaitReadable(int fd, int ms) {
    pollfd p[2] = {{g_wakeFd[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
    if (n > 0 && (p[0].revents & POLLIN)) {
        char buf[16];
        while (::read(g_wakeFd[0], buf, sizeof buf) > 0) {
        }
    }
    return n > 0 && fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR));
}

void Say(const std::string& line) {
    std::printf("dq4410 remote: %s\n", ToTerminal(line).c_str());
    std::fflush(stdout);
}

// ---- what may go into a path or an ssh option --------------------------------

// Paths handed to ssh (-o ControlPath=, -L A:B) are read by ssh itself:
// no ':' (the forward's separator), '%' (ssh's tokens), spaces or quotes.
bool PlainPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::strchr("/._-+@=,~", c) != nullptr;
        if (!ok || c == '\0') return false;
    }
    return true;
}

// A Unix socket's path holds at most 107 bytes; ssh binds its control socket
// under a name 17 characters longer first.
constexpr size_t kSocketPathMax = 107;

// ---- the private directory the cards come to --------------------------------

class LinkDirectory {
public:
    // Leaves nothing behind: the nodes, the lock, the directories.
    // (Only once the run lock made them this link's: a second `dq4410
    // remote` for the same name must leave the first one's alone.)
    ~LinkDirectory() {
        if (m_runLock < 0) return;
        Clear();
        SetLive(false);
        ::unlink(m_controlPath.c_str());
        ::rmdir(m_dir.c_str());
        ::unlink((m_sshDir + "/run.lock").c_str());
        ::rmdir(m_sshDir.c_str());
        ::close(m_runLock);
    }

    // Makes (or takes) the links' base, the link's directory and the
    // private directory of its control socket; refuses what is not this
    // user's private directory. Takes the link's run lock: one `dq4410
    // remote` per link name.
    void Open(const std::string& base, const std::string& name) {
        m_dir = base + "/" + name;
        m_sshDir = base + "/." + name + ".ssh";
        const std::string& sshDir = m_sshDir;
        m_controlPath = sshDir + "/master";
        if (m_controlPath.size() + 17 > kSocketPathMax || m_dir.size() + 16 > kSocketPathMax)
            throw UsageError(Format(_("the link's directory %s is too long for socket paths: set "
                                      "DQ4410_REMOTE_DIR to a shorter one"),
                                    m_dir.c_str()));
        for (const std::string& dir : {base, m_dir, sshDir}) {
            if (!wire::makePrivateDirectory(dir)) {
                const std::string reason = wire::whyNotPrivate(dir);
                throw std::runtime_error(Format(_("cannot use %s: %s"), dir.c_str(),
                                                reason.empty() ? std::strerror(errno) : reason.c_str()));
            }
        }
        const std::string lock = sshDir + "/run.lock";
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && wire::holdSimulatorLock(fd)) {
            m_runLock = fd;  // from here on the directories are this link's
        } else {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error(Format(_("another dq4410 remote serves the link %s already"),
                                            name.c_str()));
        }
        // What a link that was killed left behind (no lock holds it now).
        ::unlink(m_controlPath.c_str());
        ::unlink((m_dir + "/" + wire::kSimulatorLock).c_str());
        RemoveLeftovers();
    }

    const std::string& dir() const { return m_dir; }
    const std::string& controlPath() const { return m_controlPath; }
    std::string Node(const std::string& name) const { return m_dir + "/" + name; }

    // The sign that the link lives, which the library reads (.simd.lock).
    bool SetLive(bool live) {
        const std::string path = m_dir + "/" + wire::kSimulatorLock;
        if (!live) {
            if (m_liveLock >= 0) {
                ::unlink(path.c_str());
                ::close(m_liveLock);
                m_liveLock = -1;
            }
            return true;
        }
        if (m_liveLock >= 0) return true;
        ::unlink(path.c_str());
        m_liveLock = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_liveLock >= 0 && wire::holdSimulatorLock(m_liveLock)) return true;
        if (m_liveLock >= 0) ::close(m_liveLock);
        m_liveLock = -1;
        return false;
    }

    // card<N>.usb beside the node-to-be, written whole before it is named.
    bool WriteUsbPath(const std::string& card, const std::string& usbPath) {
        const std::string file = Node(card) + wire::kServedIdSuffix;
        const std::string part = m_dir + "/." + card + ".usb.part";
        ::unlink(part.c_str());
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string text = usbPath + "\n";
        const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        if (!ok || ::rename(part.c_str(), file.c_str()) != 0) {
            ::unlink(part.c_str());
            return false;
        }
        return true;
    }

    void RemoveNode(const std::string& name) {
        ::unlink(Node(name).c_str());
        ::unlink((Node(name) + wire::kServedIdSuffix).c_str());
    }

    // Every node of the link (and its .usb file).
    void Clear() {
        if (!m_dir.empty()) RemoveLeftovers();
    }

private:
    void RemoveLeftovers() {
        const int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            const std::string suffix = wire::kServedIdSuffix;
            const bool usb = n.size() > suffix.size() &&
                             n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                             remote::IsCardNodeName(n.substr(0, n.size() - suffix.size()));
            if (remote::IsCardNodeName(n) || usb || n == wire::kControlNode) names.push_back(n);
        }
        ::closedir(d);
        for (const std::string& n : names) ::unlink((m_dir + "/" + n).c_str());
    }

    std::string m_dir, m_sshDir, m_controlPath;
    int m_runLock = -1;
    int m_liveLock = -1;
};

// ---- one life of the link ------------------------------------------------------

enum class Ending { Stopped, NeverUp, Died };

class Link {
public:
    Link(const RemoteOptions& o, const std::string& name, LinkDirectory& local)
        : m_o(o), m_name(name), m_local(local), m_ssh(o.destination, o.sshArgs, local.controlPath()) {}

    // Connects, serves the cards until the link dies or a signal comes, and
    // takes everything down again. *why says how the link ended.
    Ending Run(std::string* why, Clock::duration* lived) {
        *lived = Clock::duration::zero();
        if (!m_ssh.StartMaster()) {
            *why = _("ssh cannot be run (is the package openssh-client installed?)");
            return Ending::NeverUp;
        }
        // Until the master answers: the user may be typing a password.
        bool up = false;
        int status = 0;
        while (!g_stop) {
            if (!m_ssh.MasterRuns(&status)) break;
            if (m_ssh.MasterAnswers()) {
                up = true;
                break;
            }
            WaitReadable(-1, 200);
        }
        if (!up) {
            const bool stopped = g_stop;
            m_ssh.StopMaster();
            *why = Ended(status);
            return stopped ? Ending::Stopped : Ending::NeverUp;
        }
        const auto start = Clock::now();
        Ending ending = Serve(why);
        TakeDown();
        *lived = Clock::now() - start;
        return ending;
    }

private:
    static std::string Ended(int status) {
        // 127: the child could not run ssh at all (see remote::Spawn).
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return _("ssh cannot be run (is the package openssh-client installed?)");
        if (status >= 0 && WIFEXITED(status))
            return Format(_("ssh ended with status %d"), WEXITSTATUS(status));
        if (status >= 0 && WIFSIGNALED(status))
            return Format(_("ssh ended by signal %d"), WTERMSIG(status));
        return _("ssh ended");
    }

    std::string RemoteNode(const std::string& name) const {
        std::string dir = m_o.remoteDir;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir + "/" + name;
    }

    Ending Serve(std::string* why) {
        if (!m_local.SetLive(true)) {
            *why = Format(_("cannot lock %s/%s"), m_local.dir().c_str(), wire::kSimulatorLock);
            return Ending::Died;
        }
        Say(Format(_("linked to %s (ssh process %d): its cards come to %s"), m_o.destination.c_str(),
                   int(m_ssh.master()), m_local.dir().c_str()));
        int out = -1;
        m_watcher = m_ssh.RunThrough({"sh", "-s"}, remote::WatchScript(m_o.remoteDir, kListEverySeconds),
                                     &out);
        if (m_watcher < 0) {
            *why = _("ssh cannot be run");
            return Ending::Died;
        }
        m_watchFd = out;
        remote::ListingReader reader;
        std::string pending;
        auto lastListing = Clock::now();
        int status = 0;
        for (;;) {
            const bool readable = WaitReadable(m_watchFd, 200);
            if (g_stop) return Ending::Stopped;
            if (readable) {
                char buf[4096];
                const ssize_t k = ::read(m_watchFd, buf, sizeof buf);
                if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN)) {
                    *why = m_ssh.MasterRuns(&status) ? _("the listing of the other side ended")
                                                     : Ended(status);
                    return Ending::Died;
                }
                if (k > 0) pending.append(buf, size_t(k));
                // A line is short; a flood of bytes without one is no listing.
                if (pending.size() > 1 << 16) pending.clear();
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    const std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    Listing listing;
                    if (reader.Feed(line, &listing)) {
                        lastListing = Clock::now();
                        Follow(listing);
                    }
                }
            }
            if (!m_ssh.MasterRuns(&status)) {
                *why = Ended(status);
                return Ending::Died;
            }
            if (Clock::now() - lastListing > kSilentLink) {
                *why = _("the other side sent no listing for 10 s");
                return Ending::Died;
            }
        }
    }

    // Makes the link's nodes what the other side lists.
    void Follow(const Listing& listing) {
        if (listing.state != m_state) {
            m_state = listing.state;
            if (m_state == Listing::State::Missing)
                Say(Format(_("%s: %s is not there (is the card service running there?)"), m_name.c_str(),
                           m_o.remoteDir.c_str()));
            if (m_state == Listing::State::Refused)
                Say(Format(_("%s: %s is there, but the ssh user may not read it (is the user a member of "
                             "the card service's group?)"),
                           m_name.c_str(), m_o.remoteDir.c_str()));
        }
        std::map<std::string, std::string> wanted;
        for (const remote::RemoteCard& c : listing.cards) wanted[c.name] = c.usbPath;
        for (auto it = m_cards.begin(); it != m_cards.end();) {
            auto w = wanted.find(it->first);
            if (w != wanted.end() && w->second == it->second) {
                ++it;
                continue;
            }
            m_local.RemoveNode(it->first);
            m_ssh.Cancel(m_local.Node(it->first), RemoteNode(it->first));
            Say(Format(_("%s: %s left"), m_name.c_str(), it->first.c_str()));
            it = m_cards.erase(it);
        }
        for (const auto& [card, usb] : wanted) {
            if (m_cards.count(card)) continue;
            // The .usb file first: a program that lists the cards meanwhile
            // must never take a served card for a simulated one.
            m_local.RemoveNode(card);
            std::string why;
            const bool ok = (usb.empty() || m_local.WriteUsbPath(card, usb)) &&
                            m_ssh.Forward(m_local.Node(card), RemoteNode(card), &why);
            if (!ok) {
                m_local.RemoveNode(card);
                if (m_failed.insert(card).second)
                    Say(Format(_("%s: %s cannot be forwarded: %s"), m_name.c_str(), card.c_str(),
                               why.c_str()));
                continue;
            }
            m_failed.erase(card);
            m_cards[card] = usb;
            Say(usb.empty() ? Format(_("%s: %s is here (a simulated card)"), m_name.c_str(), card.c_str())
                            : Format(_("%s: %s is here (the USB card %s there)"), m_name.c_str(),
                                     card.c_str(), usb.c_str()));
        }
        // The control node: who holds a served card, asked of its service.
        if (listing.control && !m_control) {
            ::unlink(m_local.Node(wire::kControlNode).c_str());
            m_control = m_ssh.Forward(m_local.Node(wire::kControlNode), RemoteNode(wire::kControlNode),
                                      nullptr);
        } else if (!listing.control && m_control) {
            ::unlink(m_local.Node(wire::kControlNode).c_str());
            m_ssh.Cancel(m_local.Node(wire::kControlNode), RemoteNode(wire::kControlNode));
            m_control = false;
        }
    }

    // The nodes go first (no program connects anew), then the lock, then
    // the connection, which ends every forwarded connection still open.
    void TakeDown() {
        m_local.Clear();
        m_local.SetLive(false);
        m_cards.clear();
        m_control = false;
        if (m_watcher > 0) {
            ::kill(m_watcher, SIGTERM);
            remote::WaitFor(m_watcher, 2000);
            m_watcher = -1;
        }
        if (m_watchFd >= 0) ::close(m_watchFd);
        m_watchFd = -1;
        m_ssh.StopMaster();
    }

    const RemoteOptions& m_o;
    const std::string m_name;
    LinkDirectory& m_local;
    remote::SshLink m_ssh;
    pid_t m_watcher = -1;
    int m_watchFd = -1;
    std::map<std::string, std::string> m_cards;  // node name -> USB path ("" simulated)
    std::set<std::string> m_failed;              // forwards that failed (said once)
    bool m_control = false;
    Listing::State m_state = Listing::State::Listed;
};

std::string LinkName(const RemoteOptions& o) {
    if (!o.name.empty()) return o.name;
    const size_t at = o.destination.rfind('@');
    return at == std::string::npos ? o.destination : o.destination.substr(at + 1);
}

int RunRemote(const RemoteOptions& o) {
    // What reaches ssh as its destination must be one: never an option.
    if (o.destination.empty() || o.destination[0] == '-')
        throw UsageError(Format(_("'%s' is no ssh destination ([USER@]HOST)"), o.destination.c_str()));
    for (char c : o.destination) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw UsageError(_("the ssh destination holds a space or a control character"));
    }
    const std::string name = LinkName(o);
    if (!wire::isRemoteLinkName(name))
        throw UsageError(Format(_("'%s' cannot name the link's directory (letters, digits, '.', '_', '-'): "
                                  "give --name NAME"),
                                name.c_str()));
    if (!PlainPath(o.remoteDir) || o.remoteDir.size() + 16 > kSocketPathMax)
        throw UsageError(Format(_("--remote-dir '%s': give an absolute path of letters, digits and "
                                  "/._-+@=,~ (no ':' or spaces), at most 90 characters"),
                                o.remoteDir.c_str()));
    std::string base = wire::remoteLinksDirectory(true);
    if (!base.empty() && base[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) base = std::string(cwd) + "/" + base;
    }
    if (!PlainPath(base))
        throw UsageError(Format(_("the links' directory '%s' holds characters ssh reads otherwise: set "
                                  "DQ4410_REMOTE_DIR to a plain path"),
                                base.c_str()));

    LinkDirectory local;
    local.Open(base, name);
    CatchSignals();
    const char* deviceDir = std::getenv("DQ4410_DEVICE_DIR");
    const char* remoteDir = std::getenv("DQ4410_REMOTE_DIR");
    if (deviceDir && *deviceDir && !(remoteDir && *remoteDir))
        Say(Format(_("DQ4410_DEVICE_DIR is set here: programs that have it see these cards only with "
                     "DQ4410_REMOTE_DIR=%s"),
                   base.c_str()));

    bool everUp = false;
    int wait = 1;
    for (;;) {
        Link link(o, name, local);
        std::string why;
        Clock::duration lived{};
        const Ending ending = link.Run(&why, &lived);
        if (ending == Ending::Stopped || g_stop) {
            Say(Format(_("%s: the link is closed"), name.c_str()));
            return kExitOk;
        }
        if (ending == Ending::NeverUp && !everUp) {
            std::fprintf(
                stderr, "dq4410: %s\n",
                ToTerminal(Format(_("cannot link to %s: %s"), o.destination.c_str(), why.c_str())).c_str());
            return kExitFailed;
        }
        if (ending == Ending::Died) {
            everUp = true;
            if (lived >= kLinkThatLived) wait = 1;
            Say(Format(_("%s: the link is down (%s); its cards are gone"), name.c_str(), why.c_str()));
        }
        Say(Format(_("%s: connecting again in %d s"), name.c_str(), wait));
        const auto until = Clock::now() + std::chrono::seconds(wait);
        while (!g_stop && Clock::now() < until)
            WaitReadable(
                -1,
                int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()) +
                    1);
        if (g_stop) {
            Say(Format(_("%s: the link is closed"), name.c_str()));
            return kExitOk;
        }
        wait = std::min(wait * 2, kLongestWaitSeconds);
    }
}

}  // namespace

void AddRemoteCommand(CLI::App& app, Action& action) {
    auto o = std::make_shared<RemoteOptions>();
    CLI::App* sub = app.add_subcommand(
        "remote", _("Bring the cards of another machine here through ssh (one connection, Unix sockets "
                    "only), until Ctrl-C; every program of this user then finds them"));
    sub->add_option("destination", o->destination, _("The other machine, as ssh takes it: [USER@]HOST"))
        ->required();
    sub->add_option("--remote-dir", o->remoteDir,
                    _("The card directory there: the card service's (default) or a simulator's"))
        ->capture_default_str();
    sub->add_option("--name", o->name,
                    _("The link's name here (default: HOST), which names its directory and shows in "
                      "dq4410 list"));
    sub->add_option("ssh-args", o->sshArgs,
                    _("After --: arguments for ssh, as given (-p, -i, -F, -o ...)"));
    sub->callback([o, &action] { action = [o] { return RunRemote(*o); }; });
}

}  // namespace dq4410cli
