// A slow TCP link on loopback: a port on 127.0.0.1 whose connections are
// forwarded to a target port there, every byte passed on unchanged in both
// directions `oneWayMs` after it came (no bandwidth limit). Closing or
// shutting a side is passed on after the delay too. Put between ssh and sshd,
// it makes the link a remote card's connections really take, so ssh's own
// windows and channels are in the measurement.
//
//   dq4410::bench::TcpDelayProxy link(sshdPort, 50);   // 100 ms round trip
//   ssh -p link.port() ... 127.0.0.1
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dq4410::bench {

class TcpDelayProxy {
public:
    TcpDelayProxy(uint16_t targetPort, unsigned oneWayMs)
        : m_target(targetPort), m_delay(std::chrono::milliseconds(oneWayMs)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (m_listener >= 0) ::close(m_listener);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~TcpDelayProxy() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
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
    }
    TcpDelayProxy(const TcpDelayProxy&) = delete;
    TcpDelayProxy& operator=(const TcpDelayProxy&) = delete;

    uint16_t port() const { return m_port; }

private:
    using Clock = std::chrono::steady_clock;

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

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
            ::close(server);
        }
        int client = -1, server = -1;
        std::unique_ptr<Flow> up, down;
    };

    void acceptLoop() {
        while (!m_stop) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down by the destructor
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = loopback(m_target);
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                if (server >= 0) ::close(server);
                ::close(client);
                continue;
            }
            // The delay is the link's; small writes are not held back on top.
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto link = std::make_shared<Link>();
            link->client = client;
            link->server = server;
            link->up = std::make_unique<Flow>(client, server, m_delay);
            link->down = std::make_unique<Flow>(server, client, m_delay);
            std::lock_guard<std::mutex> g(m_mutex);
            m_links.push_back(link);
        }
    }

    const uint16_t m_target;
    const Clock::duration m_delay;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Link>> m_links;
};

}  // namespace dq4410::bench
