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

#include "wire/device_dir.h"
#include "wire/socket_io.h"

namespace dq4410::test {

class DelayProxy {
public:
    DelayProxy(const std::string& targetDir, unsigned oneWayMs)
        : m_delay(std::chrono::milliseconds(oneWayMs)) {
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
        std::vector<std::shared_ptr<Link>> links;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            links.swap(m_links);
        }
        for (auto& l : links) {
            l->up->stop();
            l->down->stop();
        }
        links.clear();  // joins their threads, closes their descriptors
        if (m_lockFd >= 0) ::close(m_lockFd);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    const std::string& dir() const { return m_dir; }

private:
    using Clock = std::chrono::steady_clock;

    // One direction of a connection: what `from` sends reaches `to` after
    // the delay. An empty chunk stands for the end of `from`'s stream.
    class Flow {
    public:
        Flow(int from, int to, Clock::duration delay) : m_from(from), m_to(to), m_delay(delay) {
            m_reader = std::thread([this] { readLoop(); });
            m_writer = std::thread([this] { writeLoop(); });
        }
        ~Flow() {
            stop();
            m_reader.join();
            m_writer.join();
        }
        void stop() {
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_stopped = true;
            }
            m_cv.notify_all();
            ::shutdown(m_from, SHUT_RDWR);
            ::shutdown(m_to, SHUT_RDWR);
        }

    private:
        struct Chunk {
            Clock::time_point due;
            std::vector<uint8_t> bytes;
        };
        void readLoop() {
            std::vector<uint8_t> buf(1 << 16);
            for (;;) {
                const ssize_t k = ::recv(m_from, buf.data(), buf.size(), 0);
                if (k < 0 && errno == EINTR) continue;
                {
                    std::lock_guard<std::mutex> g(m_mutex);
                    m_queue.push_back(Chunk{Clock::now() + m_delay,
                                            k > 0 ? std::vector<uint8_t>(buf.data(), buf.data() + k)
                                                  : std::vector<uint8_t>{}});
                }
                m_cv.notify_all();
                if (k <= 0) return;
            }
        }
        void writeLoop() {
            std::unique_lock<std::mutex> g(m_mutex);
            for (;;) {
                m_cv.wait(g, [&] { return m_stopped || !m_queue.empty(); });
                if (m_stopped) return;
                const Clock::time_point due = m_queue.front().due;
                if (m_cv.wait_until(g, due, [&] { return m_stopped; })) return;
                Chunk c = std::move(m_queue.front());
                m_queue.pop_front();
                g.unlock();
                const bool end = c.bytes.empty();
                bool ok = !end;
                size_t sent = 0;
                while (ok && sent < c.bytes.size()) {
                    const ssize_t k = ::send(m_to, c.bytes.data() + sent, c.bytes.size() - sent,
                                             MSG_NOSIGNAL);
                    if (k < 0 && errno == EINTR) continue;
                    ok = k > 0;
                    if (ok) sent += size_t(k);
                }
                // The end of one side, or a side that broke, ends the other.
                if (!ok) ::shutdown(m_to, SHUT_WR);
                if (!ok && !end) ::shutdown(m_from, SHUT_RDWR);
                g.lock();
                if (!ok) return;
            }
        }

        const int m_from, m_to;
        const Clock::duration m_delay;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        std::deque<Chunk> m_queue;
        bool m_stopped = false;
        std::thread m_reader, m_writer;
    };

    // Both descriptors of a forwarded connection, closed once both flows end.
    struct Link {
        ~Link() {
            up.reset();
            down.reset();
            ::close(client);
            ::close(card);
        }
        int client = -1, card = -1;
        std::unique_ptr<Flow> up, down;
    };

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
            auto link = std::make_shared<Link>();
            link->client = client;
            link->card = card;
            link->up = std::make_unique<Flow>(client, card, m_delay);
            link->down = std::make_unique<Flow>(card, client, m_delay);
            std::lock_guard<std::mutex> g(m_mutex);
            m_links.push_back(link);
        }
    }

    const Clock::duration m_delay;
    std::string m_dir;
    int m_lockFd = -1;
    std::atomic<bool> m_stop{false};
    std::vector<int> m_listeners;
    std::vector<std::thread> m_acceptors;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Link>> m_links;
};

}  // namespace dq4410::test
