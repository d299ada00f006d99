// Test support: a slow link in front of a simulator's cards.
//
//   dq4410::test::DelayProxy link(sim->dir(), 50);   // 50 ms each way
//   ::setenv("DQ4410_DEVICE_DIR", link.dir().c_str(), 1);
//
// The proxy serves a private device directory of its own (holding its
// simulator lock, so the library lists it) with one node per card node of
// the target directory. Every connection to one is forwarded to the target's
// node, its bytes passed on unchanged in both directions, each of them
// `oneWayMs` after it came: a link with that delay and no bandwidth limit.
// Closing or shutting a side is passed on after the delay too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delayed_links.h"
#include "wire/device_dir.h"
#include "wire/socket_io.h"

namespace dq4410::test {

class DelayProxy {
public:
    DelayProxy(const std::string& targetDir, unsigned oneWayMs) : m_links(oneWayMs) {
        char tmpl[] = "/tmp/dq4410-delay-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        const std::string lock = m_dir + "/" + wire::kSimulatorLock;
        m_lockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFd < 0 || !wire::holdSimulatorLock(m_lockFd)) throw std::runtime_error("cannot lock");
        for (const auto& e : std::filesystem::directory_iterator(targetDir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(wire::kCardPrefix, 0) != 0 || !e.is_socket()) continue;
            const int fd = listenOn(m_dir + "/" + name);
            m_listeners.push_back(fd);
            m_acceptors.emplace_back([this, fd, target = e.path().string()] { acceptLoop(fd, target); });
        }
    }
    ~DelayProxy() {
        m_stop = true;
        for (int fd : m_listeners) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : m_acceptors) t.join();
        for (int fd : m_listeners) ::close(fd);
        m_links.stopAll();
        if (m_lockFd >= 0) ::close(m_lockFd);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    const std::string& dir() const { return m_dir; }

private:
    static int listenOn(const std::string& path) {
        sockaddr_un addr;
        if (!wire::nodeAddress(path, &addr)) throw std::runtime_error("path too long");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 16) != 0)
            throw std::runtime_error("cannot listen on " + path);
        return fd;
    }

    void acceptLoop(int listener, const std::string& target) {
        while (!m_stop) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down by the destructor
            }
            const int card = wire::connectNode(target);
            if (card < 0) {
                ::close(client);
                continue;
            }
            m_links.add(client, card);
        }
    }

    std::string m_dir;
    int m_lockFd = -1;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_listeners;
    std::vector<std::thread> m_acceptors;
    DelayedLinks m_links;
};

}  // namespace dq4410::test
