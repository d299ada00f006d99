// Test support: the forwarded connections of a delaying proxy. Each one is
// two descriptors with a flow each way that passes every byte on unchanged
// `oneWayMs` after it came (no bandwidth limit); closing or shutting a side
// is passed on after the delay too. The proxies (a card node's, a TCP
// port's) accept the connections; this forwards them.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dq4410::test {

class DelayedLinks {
public:
    explicit DelayedLinks(unsigned oneWayMs) : m_delay(std::chrono::milliseconds(oneWayMs)) {}
    ~DelayedLinks() { stopAll(); }
    DelayedLinks(const DelayedLinks&) = delete;
    DelayedLinks& operator=(const DelayedLinks&) = delete;

    // Forwards between the two connected descriptors from now on, and closes
    // them when stopped.
    void add(int client, int server) {
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = server;
        link->up = std::make_unique<Flow>(client, server, m_delay);
        link->down = std::make_unique<Flow>(server, client, m_delay);
        std::lock_guard<std::mutex> g(m_mutex);
        m_links.push_back(link);
    }

    // Ends every connection: joins its flows' threads, closes its descriptors.
    void stopAll() {
        std::vector<std::shared_ptr<Link>> links;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            links.swap(m_links);
        }
        for (auto& l : links) {
            l->up->stop();
            l->down->stop();
        }
        links.clear();
    }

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
            ::close(server);
        }
        int client = -1, server = -1;
        std::unique_ptr<Flow> up, down;
    };

    const Clock::duration m_delay;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Link>> m_links;
};

}  // namespace dq4410::test
