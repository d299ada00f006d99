// A program that speaks the card connection's framing itself, as a program
// that means harm to the others on a shared card would, for the access tests
// of the card service:
//   access_probe steal NODE
//       opens a session of its own, then tries the sample pipe of every
//       session opened before it: with its own token, and with none. Prints
//       "stole N" for each one it got in, then "refused" when none, and
//       "own admitted" / "own refused" for its own session with its token,
//       and "child admitted" / "child refused" for the same from a forked
//       child (another process with the right token).
//   access_probe flood NODE COUNT SECONDS
//       connects COUNT times, opening a session on each, holds the
//       connections SECONDS, prints "connected K sessions S".
//   access_probe inflight NODE COUNT SECONDS
//       opens a session and COUNT connections for its command pipe; on each
//       announces a write of the largest size and sends 1 byte of it; prints
//       "announced K" and holds them SECONDS.
//   access_probe lockwait DIR SECONDS
//       says whether it can open DIR/.server.lock ("server lock open" /
//       "server lock closed"), then waits for a read lock on DIR/.simd.lock
//       (the serving sign), prints "locked" once it has it, holds it SECONDS.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "wire/framing.h"
#include "wire/socket_io.h"

namespace {

using namespace dq4410;

// Connects and says hello; the descriptor (the answer in *reply), or -1.
int hello(const std::string& node, const wire::Hello& h, wire::HelloReply* reply) {
    const int fd = wire::connectNode(node);
    if (fd < 0) return -1;
    if (!wire::greet(fd, h, reply, wire::deadlineAfterMs(5000))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a pipe connection for session/token is let in and serves a read.
bool pipeOpens(const std::string& node, uint32_t session, const wire::SessionToken& token) {
    wire::HelloReply reply{};
    const int fd = hello(node,
                         wire::Hello{wire::kMagic, wire::kVersion, wire::kOpenPipe, session,
                                     wire::kPipeStatus, token},
                         &reply);
    if (fd < 0) return false;
    const bool in = reply.status == wire::kOk;
    ::close(fd);
    return in;
}

int steal(const std::string& node) {
    wire::HelloReply own{};
    const int main = hello(node, wire::Hello{wire::kMagic, wire::kVersion, wire::kOpenDevice, 0, 0}, &own);
    if (main < 0 || own.status != wire::kOk) {
        std::printf("no session\n");
        return 1;
    }
    bool any = false;
    for (uint32_t s = 1; s < own.session; ++s) {
        if (pipeOpens(node, s, own.token) || pipeOpens(node, s, wire::SessionToken{})) {
            std::printf("stole %u\n", s);
            any = true;
        }
    }
    if (!any) std::printf("refused\n");
    std::printf("own %s\n", pipeOpens(node, own.session, own.token) ? "admitted" : "refused");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        std::printf("child %s\n", pipeOpens(node, own.session, own.token) ? "admitted" : "refused");
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(main);
    return 0;
}

int flood(const std::string& node, unsigned count, double seconds) {
    std::vector<int> fds;
    unsigned sessions = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int fd = wire::connectNode(node);
        if (fd < 0) continue;
        fds.push_back(fd);
        // Each one a session, so it stays open (no hello deadline ends it).
        uint8_t out[wire::Hello::kSize];
        wire::encode(wire::Hello{wire::kMagic, wire::kVersion, wire::kOpenDevice, 0, 0}, out);
        uint8_t in[wire::HelloReply::kSize];
        if (wire::sendAll(fd, out, sizeof out, wire::deadlineAfterMs(200)) &&
            wire::recvAll(fd, in, sizeof in, wire::deadlineAfterMs(200)) && wire::get32(in) == wire::kOk)
            ++sessions;
    }
    std::printf("connected %zu sessions %u\n", fds.size(), sessions);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int fd : fds) ::close(fd);
    return 0;
}

int inflight(const std::string& node, unsigned count, double seconds) {
    wire::HelloReply own{};
    const int main = hello(node, wire::Hello{wire::kMagic, wire::kVersion, wire::kOpenDevice, 0, 0}, &own);
    if (main < 0 || own.status != wire::kOk) {
        std::printf("no session\n");
        return 1;
    }
    std::vector<int> fds;
    for (unsigned i = 0; i < count; ++i) {
        wire::HelloReply reply{};
        const int fd = hello(node,
                             wire::Hello{wire::kMagic, wire::kVersion, wire::kOpenPipe, own.session,
                                         wire::kPipeCmd, own.token},
                             &reply);
        if (fd < 0) continue;
        if (reply.status != wire::kOk) {
            ::close(fd);
            continue;
        }
        uint8_t head[wire::Request::kSize + 1] = {};
        wire::encode(wire::Request{DQ4410_IOCTL_BULK_WRITE, wire::kPipeCmd, wire::kMaxTransfer, 0}, head);
        head[wire::Request::kSize] = wire::kCmdRunControl;
        if (wire::sendAll(fd, head, sizeof head)) {
            fds.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    std::printf("announced %zu\n", fds.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int fd : fds) ::close(fd);
    ::close(main);
    return 0;
}

int lockwait(const std::string& dir, double seconds) {
    const int server = ::open((dir + "/.server.lock").c_str(), O_RDONLY | O_CLOEXEC);
    std::printf("server lock %s\n", server >= 0 ? "open" : "closed");
    if (server >= 0) ::close(server);
    const int fd = ::open((dir + "/.simd.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("no sign\n");
        return 1;
    }
    std::printf("waiting\n");
    std::fflush(stdout);
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLKW, &l) != 0) return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "steal" && argc == 3) return steal(argv[2]);
    if (mode == "flood" && argc == 5)
        return flood(argv[2], unsigned(std::atoi(argv[3])), std::atof(argv[4]));
    if (mode == "inflight" && argc == 5)
        return inflight(argv[2], unsigned(std::atoi(argv[3])), std::atof(argv[4]));
    if (mode == "lockwait" && argc == 4) return lockwait(argv[2], std::atof(argv[3]));
    std::fprintf(stderr, "usage: access_probe steal NODE | flood NODE COUNT SECONDS | "
                         "inflight NODE COUNT SECONDS | lockwait DIR SECONDS\n");
    return 2;
}
