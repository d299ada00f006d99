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

#include "delayed_links.h"

namespace dq4410::bench {

class TcpDelayProxy {
public:
    TcpDelayProxy(uint16_t targetPort, unsigned oneWayMs) : m_target(targetPort), m_links(oneWayMs) {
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
        m_links.stopAll();
    }
    TcpDelayProxy(const TcpDelayProxy&) = delete;
    TcpDelayProxy& operator=(const TcpDelayProxy&) = delete;

    uint16_t port() const { return m_port; }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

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
            m_links.add(client, server);
        }
    }

    const uint16_t m_target;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    test::DelayedLinks m_links;
};

}  // namespace dq4410::bench
