#include "ssh_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace dq4410cli::remote {

namespace {

using Clock = std::chrono::steady_clock;

// The time-out of one request to the master: it answers at once when it
// lives, so a request that takes longer is a master in trouble.
constexpr int kRequestMs = 10000;

void CloseIf(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int stderrFd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: the signals as a fresh program has them.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = stdinFd >= 0 ? stdinFd : null;
        const int out = stdoutFd >= 0 ? stdoutFd : null;
        const int err = stderrFd >= 0 ? stderrFd : null;
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    CloseIf(null);
    return pid;
}

int WaitFor(pid_t pid, int timeoutMs) {
    if (pid <= 0) return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SshLink::SshLink(std::string destination, std::vector<std::string> sshArgs, std::string controlPath)
    : m_destination(std::move(destination)), m_sshArgs(std::move(sshArgs)),
      m_controlPath(std::move(controlPath)) {}

SshLink::~SshLink() { StopMaster(); }

bool SshLink::StartMaster() {
    StopMaster();
    // A master that was killed leaves its socket behind, and ssh would then
    // run the new one without multiplexing. The directory is the link's own.
    ::unlink(m_controlPath.c_str());
    // The link's own settings first (ssh keeps the first value it gets);
    // the user's arguments next; then what the user may set otherwise: a
    // link that stops answering is noticed within about 15 s.
    // No forward of the user's own (LocalForward in ~/.ssh/config, -L after
    // --): nothing of the link listens on TCP.
    std::vector<std::string> argv = {"ssh",
                                     "-o",
                                     "ControlMaster=yes",
                                     "-o",
                                     "ControlPath=" + m_controlPath,
                                     "-o",
                                     "ControlPersist=no",
                                     "-o",
                                     "ClearAllForwardings=yes",
                                     "-N"};
    argv.insert(argv.end(), m_sshArgs.begin(), m_sshArgs.end());
    for (const char* o : {"ServerAliveInterval=5", "ServerAliveCountMax=3"}) {
        argv.push_back("-o");
        argv.push_back(o);
    }
    argv.push_back("--");
    argv.push_back(m_destination);
    // Its messages (and a password prompt, on the terminal) are the user's.
    m_master = Spawn(argv, -1, -1, 2);
    return m_master > 0;
}

bool SshLink::MasterRuns(int* status) {
    if (m_master <= 0) return false;
    int s = 0;
    const pid_t r = ::waitpid(m_master, &s, WNOHANG);
    if (r == 0) return true;
    if (status) *status = r == m_master ? s : -1;
    m_master = -1;
    return false;
}

std::vector<std::string> SshLink::ClientArgv(const std::vector<std::string>& request,
                                             const std::vector<std::string>& command) const {
    // Through the master only, with no configuration read (-F /dev/null): a
    // client sends the master every forward its options hold (a user's
    // LocalForward would come to listen on TCP), and one that cannot reach
    // the master would connect on its own, which ProxyCommand=false stops.
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "ControlMaster=no",
                                     "-o",
                                     "ControlPath=" + m_controlPath,
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "ProxyCommand=false"};
    argv.insert(argv.end(), request.begin(), request.end());
    argv.push_back("--");
    argv.push_back(m_destination);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

bool SshLink::RunClient(const std::vector<std::string>& request, std::string* output, int timeoutMs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = Spawn(ClientArgv(request, {}), -1, fds[1], fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[512];
        const ssize_t k = ::read(fds[0], buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        if (text.size() < 4096) text.append(buf, size_t(k));
    }
    ::close(fds[0]);
    const int status = WaitFor(
        pid,
        std::max<int>(0, int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                 .count())));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (output) *output = text;
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SshLink::MasterAnswers() {
    if (m_master <= 0) return false;
    return RunClient({"-O", "check"}, nullptr, kRequestMs);
}

bool SshLink::Forward(const std::string& local, const std::string& remote, std::string* why) {
    return RunClient({"-O", "forward", "-L", local + ":" + remote}, why, kRequestMs);
}

bool SshLink::Cancel(const std::string& local, const std::string& remote) {
    return RunClient({"-O", "cancel", "-L", local + ":" + remote}, nullptr, kRequestMs);
}

pid_t SshLink::RunThrough(const std::vector<std::string>& command, const std::string& input, int* outFd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    const pid_t pid = Spawn(ClientArgv({"-T"}, command), in[0], out[1], 2);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    // Far below a pipe's capacity: written at once, then the end of input.
    size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t k = ::write(in[1], input.data() + sent, input.size() - sent);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        sent += size_t(k);
    }
    ::close(in[1]);
    *outFd = out[0];
    return pid;
}

void SshLink::StopMaster() {
    if (m_master <= 0) return;
    ::kill(m_master, SIGTERM);
    WaitFor(m_master, 2000);
    m_master = -1;
}

}  // namespace dq4410cli::remote
