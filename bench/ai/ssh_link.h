// A card on "another machine" through OpenSSH, all on loopback:
//
//   SshServer sshd;                       // the tests' sshd on 127.0.0.1
//   SshLink ssh(sshd, sim.dir(), 100);    // 100 ms round trip between ssh and sshd
//   DQ4410_DEVICE_DIR=ssh.dir() ...       // the forwarded card nodes
//
// SshServer runs tests/support/sshd_server.py as a program: the system's
// sshd with a configuration, host key, client key and authorized_keys of its
// own in a private directory (no system or user ssh settings read), and a
// client config to reach it by. SshLink opens one ssh connection
// (ControlMaster) through a TcpDelayProxy to it, forwarding each card node of
// the remote directory into a private local directory, and holds that
// directory's simulator lock while it lives (the library lists a directory
// only while somebody holds it).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tcp_delay_proxy.h"
#include "wire/device_dir.h"

extern char** environ;

namespace dq4410::bench {

inline constexpr const char* kSsh = "/usr/bin/ssh";

// Every process below `root` in the process tree (from /proc).
inline std::vector<pid_t> DescendantsOf(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, pid_t(std::stol(name)));
    }
    std::vector<pid_t> found, todo = {root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(p);
        for (auto i = b; i != e; ++i) {
            found.push_back(i->second);
            todo.push_back(i->second);
        }
    }
    return found;
}

// The tests' sshd (tests/support/sshd_server.py, run as a program): it
// serves until its standard input closes.
class SshServer {
public:
    // Throws std::runtime_error (saying why) when sshd cannot serve.
    SshServer() {
        if (::access(kSsh, X_OK) != 0) throw std::runtime_error(std::string(kSsh) + " is not installed");
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const int rc = test::spawnProgram(&m_pid, {"/usr/bin/python3", DQ4410_SSHD_SERVER}, &fa);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        FILE* said = ::fdopen(out[0], "r");
        if (rc != 0 || !said) {
            if (said) std::fclose(said);
            else ::close(out[0]);
            if (rc != 0) m_pid = -1;
            stop();
            throw std::runtime_error("cannot start " DQ4410_SSHD_SERVER);
        }
        char buf[4096];
        bool ready = false;
        while (!ready && std::fgets(buf, sizeof buf, said)) {
            std::string line(buf);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            const size_t space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "host") m_host = value;
            else if (key == "config") m_config = value;
            else if (key == "port") m_port = uint16_t(std::strtoul(value.c_str(), nullptr, 10));
            ready = line == "ready";
        }
        std::fclose(said);  // it prints nothing more
        if (!ready || m_host.empty() || m_config.empty() || m_port == 0) {
            stop();
            throw std::runtime_error("sshd did not start (" DQ4410_SSHD_SERVER ")");
        }
    }
    ~SshServer() { stop(); }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    uint16_t port() const { return m_port; }
    const std::string& host() const { return m_host; }
    const std::string& config() const { return m_config; }
    // sshd's processes serving connections (each connection's monitor and
    // its session child): below the listener, itself the program's child.
    std::vector<pid_t> sessionProcesses() const {
        std::vector<pid_t> out;
        for (pid_t listener : DirectChildren(m_pid)) {
            const std::vector<pid_t> below = DescendantsOf(listener);
            out.insert(out.end(), below.begin(), below.end());
        }
        return out;
    }

private:
    static std::vector<pid_t> DirectChildren(pid_t parent) {
        std::vector<pid_t> all = DescendantsOf(parent), direct;
        for (pid_t p : all) {
            std::ifstream f("/proc/" + std::to_string(p) + "/stat");
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            pid_t pp = 0;
            if (rest >> state >> pp && pp == parent) direct.push_back(p);
        }
        return direct;
    }

    // Its standard input closed, the program stops sshd and removes its
    // directory; one that does not end within 10 s is killed.
    void stop() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
        if (m_pid <= 0) return;
        const bool ended = test::eventually([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; },
                                            std::chrono::seconds(10));
        if (!ended) test::stopChild(m_pid);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    std::string m_host, m_config;
    uint16_t m_port = 0;
};

// The name of a process (/proc/PID/comm); empty once it is gone.
inline std::string ProcessName(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Whether `dq4410 remote` is there to make the link.
inline bool HaveRemoteCommand() {
    return test::runCommand({DQ4410_CLI_PATH, "remote", "--help"}).exitCode == 0;
}

class SshLink {
public:
    // Brings every card node of remoteDir here over one ssh connection
    // whose bytes take roundTripMs there and back: through `dq4410 remote`
    // when `command` is set, else through ssh's own forwards with a lock
    // holder standing in for it. Throws std::runtime_error.
    SshLink(const SshServer& server, const std::string& remoteDir, unsigned roundTripMs, bool command)
        : m_tcp(server.port(), roundTripMs / 2) {
        char tmpl[] = "/tmp/dq4410-bench-ssh-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        m_base = tmpl;
        try {
            if (command) startCommand(server, remoteDir, roundTripMs);
            else startForwards(server, remoteDir, roundTripMs);
        } catch (...) {
            stop();
            throw;
        }
    }
    ~SshLink() { stop(); }
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;

    // The device directory to point programs at, and the base of links
    // they find the linked cards in (empty: the nodes are in dir()).
    const std::string& dir() const { return m_dir; }
    const std::string& links() const { return m_links; }
    // The ssh processes of the link (the master, and the link's other
    // clients through it); dq4410 remote itself, -1 without it.
    std::vector<pid_t> sshProcesses() const {
        if (m_remote < 0) return {m_pid};
        std::vector<pid_t> out;
        for (pid_t p : DescendantsOf(m_remote))
            if (ProcessName(p) == "ssh") out.push_back(p);
        return out;
    }
    pid_t remoteCommand() const { return m_remote; }

private:
    void startCommand(const SshServer& server, const std::string& remoteDir, unsigned roundTripMs) {
        // Its links' base and a device directory of no card, both private
        // to this link: it reads no other setting.
        const std::string links = m_base + "/links", own = m_base + "/own";
        if (::mkdir(links.c_str(), 0700) != 0 || ::mkdir(own.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make the link's directories in " + m_base);
        m_dir = own;
        m_links = links;
        const std::string linked = links + "/" + kLinkName;
        std::vector<std::string> env = {"DQ4410_REMOTE_DIR=" + links, "DQ4410_DEVICE_DIR=" + own,
                                        "LC_ALL=C.UTF-8"};
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            const std::string name = var.substr(0, var.find('='));
            if (name != "DQ4410_REMOTE_DIR" && name != "DQ4410_DEVICE_DIR" && name != "LC_ALL" &&
                name != "DQ4410_SERVICE_DIR" && name != "DQ4410_BACKEND")
                env.push_back(var);
        }
        // The server's client config (its key, its known host), the port
        // that of the delaying link in front of it.
        const std::vector<std::string> argv = {DQ4410_CLI_PATH, "remote",  server.host(),
                                               "--remote-dir",  remoteDir, "--name",
                                               kLinkName,       "--",      "-F",
                                               server.config(), "-p",      std::to_string(m_tcp.port())};
        m_remote = spawn(argv, env);
        if (m_remote < 0) throw std::runtime_error("cannot start dq4410 remote");
        // Its cards are there once it holds the directory and the listing
        // brought them: a few round trips, and up to a second's wait.
        waitFor([&] { return std::filesystem::exists(linked + "/card0") && wire::simulatorServes(linked); },
                m_remote, roundTripMs, "dq4410 remote did not bring the card");
    }

    void startForwards(const SshServer& server, const std::string& remoteDir, unsigned roundTripMs) {
        m_dir = m_base;
        const std::string lock = m_dir + "/" + wire::kSimulatorLock;
        m_lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFd < 0 || !wire::holdSimulatorLock(m_lockFd))
            throw std::runtime_error("cannot lock " + lock);
        std::vector<std::string> argv = {kSsh, "-F", server.config(), "-N", "-M"};
        for (const std::string& a :
             {std::string("-S"), m_dir + "/.ssh-control", std::string("-p"), std::to_string(m_tcp.port())})
            argv.push_back(a);
        for (const char* option :
             {"ExitOnForwardFailure=yes", "StreamLocalBindUnlink=yes", "StreamLocalBindMask=0177"}) {
            argv.push_back("-o");
            argv.push_back(option);
        }
        std::vector<std::string> nodes;
        for (const auto& e : std::filesystem::directory_iterator(remoteDir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(wire::kCardPrefix, 0) != 0 || !e.is_socket()) continue;
            nodes.push_back(name);
            argv.push_back("-L");
            argv.push_back(m_dir + "/" + name + ":" + e.path().string());
        }
        if (nodes.empty()) throw std::runtime_error("no card node in " + remoteDir);
        argv.push_back(server.host());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        m_pid = spawn(argv, env);
        if (m_pid < 0) throw std::runtime_error("cannot start ssh");
        // The nodes appear once the connection is up: a few round trips.
        waitFor(
            [&] {
                for (const auto& n : nodes)
                    if (!std::filesystem::exists(m_dir + "/" + n)) return false;
                return true;
            },
            m_pid, roundTripMs, "ssh did not forward the card nodes");
    }

    // Starts argv with the environment env, its output to the log.
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        std::vector<char*> args, vars;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
        vars.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), vars.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }

    // Waits for ready() while `pid` runs; throws `what` and its log if not.
    template <class Ready>
    void waitFor(Ready ready, pid_t& pid, unsigned roundTripMs, const char* what) {
        const bool up = test::eventually(
            [&] {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    return true;
                }
                return ready();
            },
            std::chrono::milliseconds(15000 + 20 * roundTripMs));
        if (up && pid > 0) return;
        std::ifstream f(log());
        throw std::runtime_error(std::string(what) + ": " +
                                 std::string((std::istreambuf_iterator<char>(f)),
                                             std::istreambuf_iterator<char>()));
    }

    std::string log() const { return m_base + "/.link.log"; }

    void stop() {
        // dq4410 remote takes its nodes and its master down itself on SIGTERM.
        if (m_remote > 0) test::stopChild(m_remote);
        if (m_pid > 0) test::stopChild(m_pid);
        m_remote = m_pid = -1;
        if (m_lockFd >= 0) ::close(m_lockFd);
        m_lockFd = -1;
        std::error_code ec;
        std::filesystem::remove_all(m_base, ec);
    }

    static constexpr const char* kLinkName = "bench";
    TcpDelayProxy m_tcp;
    std::string m_base, m_dir, m_links;
    int m_lockFd = -1;
    pid_t m_pid = -1;     // ssh, when the link is its own forwards
    pid_t m_remote = -1;  // dq4410 remote
};

}  // namespace dq4410::bench
