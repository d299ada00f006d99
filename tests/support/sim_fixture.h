// Test support: a private dq4410-simd for one test.
//
//   dq4410::test::SimProcess sim(2);          // 2 cards, fresh private dir
//   sim.simctl("fault", "0", "2", "stall");   // runs dq4410-simctl --dir <dir> ...
//   auto j = sim.state(0);                    // the card's state line
//   dq4410::test::jsonValue(j, "plugged")     // -> "true"
//
// The constructor points the library at the simulator (DQ4410_DEVICE_DIR);
// the destructor stops it with SIGTERM and removes the directory.
// SimFixture is a GoogleTest fixture with one simulator per test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace dq4410::test {

// The variables through which tests point the library at their cards.
// Every thread of the process reads the environment: umockdev's wrappers of
// open, stat, connect and the like read $UMOCKDEV_DIR at each call, on the
// emulated bus's threads and the library's alike. glibc's setenv and unsetenv
// are not safe beside such a reader: unsetenv moves the later entries down
// under it (it misses the one it looks for, and the call goes to the real
// system instead of the bus), and a setenv that adds a name reallocates the
// whole list (the reader walks freed memory: getenv crashed so on the bus's
// thread). A value that replaces another is one pointer written, the old
// text kept. So the tests never remove or add these names while threads
// run: reserveTestVariables() gives each a place (empty, which the library
// and its programs read as unset) before the first thread starts, and
// setTestVariable() only replaces values; nullptr empties one.
inline constexpr const char* kTestVariables[] = {"DQ4410_DEVICE_DIR", "DQ4410_LOCK_DIR", "DQ4410_BACKEND",
                                                 "DQ4410_USB_IDS", "DQ4410_FIFO_SAMPLES"};
inline void reserveTestVariables() {
    for (const char* name : kTestVariables) ::setenv(name, "", 0);
}
inline void setTestVariable(const char* name, const char* value) { ::setenv(name, value ? value : "", 1); }
inline void setTestVariable(const char* name, const std::string& value) {
    setTestVariable(name, value.c_str());
}

inline const char* simdPath() { return DQ4410_SIMD_PATH; }
inline const char* simctlPath() { return DQ4410_SIMCTL_PATH; }

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// posix_spawn of argv[0] with the arguments argv and this process's
// environment; its answer (0: started, its id in *pid).
inline int spawnProgram(pid_t* pid, const std::vector<std::string>& argv,
                        const posix_spawn_file_actions_t* fa) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return posix_spawn(pid, args[0], fa, nullptr, args.data(), environ);
}

// Runs a program, captures its output, waits for it.
inline CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    int rc = spawnProgram(&pid, argv, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        r.output = "cannot start " + argv[0];
        return r;
    }
    char buf[4096];
    ssize_t k;
    while ((k = ::read(fds[0], buf, sizeof buf)) > 0 || (k < 0 && errno == EINTR)) {
        if (k > 0) r.output.append(buf, size_t(k));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A program with pipes on its standard input (we write) and output (we
// read). Its destructor closes both and, if it still runs, kills it.
class PipedChild {
public:
    explicit PipedChild(const std::vector<std::string>& argv) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        if (spawnProgram(&m_pid, argv, &fa) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
    }
    ~PipedChild() {
        closeInput();
        if (m_out >= 0) ::close(m_out);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool started() const { return m_pid > 0; }
    // The next line it prints, without its newline.
    std::string readLine() {
        std::string line;
        char c;
        while (m_out >= 0 && ::read(m_out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Writes `text` to its standard input; false when not all of it went.
    bool tell(const std::string& text) {
        return m_in >= 0 && ::write(m_in, text.data(), text.size()) == ssize_t(text.size());
    }
    void closeInput() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    // Closes its input and waits for it to end: its exit code (128 + the
    // signal that ended it), -1 when it was not started or already waited for.
    int wait() {
        closeInput();
        if (m_pid <= 0) return -1;
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// The raw text of a top-level key's value in a one-line JSON object: a
// number, true/false, a quoted string (quotes removed), or an array/object
// text. Empty when the key is absent.
// A line of `packets CARD` for a packet on `pipe` of `length` bytes whose
// first bytes are `head` and the rest zero: "1 " and the bytes in hex.
inline std::string packetLine(unsigned pipe, const std::vector<uint8_t>& head, size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string s = std::to_string(pipe) + " ";
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = i < head.size() ? head[i] : 0;
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

inline std::string jsonValue(const std::string& json, const std::string& key) {
    const std::string quoted = "\"" + key + "\":";
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        if (c == '"') {
            if (depth == 1 && json.compare(i, quoted.size(), quoted) == 0) {
                size_t start = i + quoted.size();
                size_t end = start;
                int d = 0;
                bool s = false;
                for (; end < json.size(); ++end) {
                    char e = json[end];
                    if (s) {
                        if (e == '\\') ++end;
                        else if (e == '"') s = false;
                        continue;
                    }
                    if (e == '"') s = true;
                    else if (e == '{' || e == '[') ++d;
                    else if (e == '}' || e == ']') {
                        if (d == 0) break;
                        --d;
                    } else if (e == ',' && d == 0) break;
                }
                std::string v = json.substr(start, end - start);
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                return v;
            }
            inString = true;
        }
    }
    return "";
}

// Ends a child with SIGTERM, and with SIGKILL when it has not ended within
// ten seconds; returns its wait status.
inline int stopChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

class SimProcess {
public:
    // Starts dq4410-simd --dir <fresh dir> --cards N [--fast] [extra...] and
    // waits for its "ready" line. Throws std::runtime_error when it fails.
    explicit SimProcess(unsigned cards = 2, bool fast = false, std::vector<std::string> extra = {},
                        bool pointLibrary = true) {
        // Socket paths must stay short: use /tmp, not a long TMPDIR.
        char tmpl[] = "/tmp/dq4410-test-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        std::vector<std::string> argv = {simdPath(), "--dir", m_dir, "--cards", std::to_string(cards)};
        if (fast) argv.push_back("--fast");
        for (auto& e : extra) argv.push_back(e);
        try {
            start(argv);
        } catch (...) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            throw;
        }
        if (pointLibrary) setTestVariable("DQ4410_DEVICE_DIR", m_dir);
    }
    ~SimProcess() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& dir() const { return m_dir; }
    pid_t pid() const { return m_pid; }

    // dq4410-simctl --dir <dir> args...: its output (stdout and stderr).
    template <class... Args>
    std::string simctl(const Args&... args) {
        return simctlResult(args...).output;
    }
    template <class... Args>
    CommandResult simctlResult(const Args&... args) {
        std::vector<std::string> argv = {simctlPath(), "--dir", m_dir};
        (argv.push_back(std::string(args)), ...);
        CommandResult r = runCommand(argv);
        m_lastExit = r.exitCode;
        return r;
    }
    int lastExitCode() const { return m_lastExit.load(); }

    // The card's state line, and one value of it.
    std::string state(unsigned card) {
        std::string s = simctl("state", std::to_string(card));
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string stateValue(unsigned card, const std::string& key) { return jsonValue(state(card), key); }

    // Every line of `packets CARD`.
    std::vector<std::string> packets(unsigned card) {
        std::vector<std::string> lines;
        std::string out = simctl("packets", std::to_string(card));
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            if (nl > pos) lines.push_back(out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return lines;
    }

    // Stops the simulator (SIGTERM; SIGKILL after 10 s); its exit code, or
    // 128+signal. Idempotent.
    int stop() {
        if (m_pid <= 0) return m_exit;
        const int status = stopChild(m_pid);
        m_pid = -1;
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_exit;
    }

private:
    void start(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        int rc = spawnProgram(&m_pid, argv, &fa);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        m_out = fds[0];
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
        std::string seen;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen.find("ready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            pollfd p{m_out, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) {
                stop();
                throw std::runtime_error("dq4410-simd did not get ready");
            }
            char buf[256];
            ssize_t k = ::read(m_out, buf, sizeof buf);
            if (k <= 0) {
                int code = stop();
                throw std::runtime_error("dq4410-simd ended before ready (exit " + std::to_string(code) +
                                         ")");
            }
            seen.append(buf, size_t(k));
        }
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_exit = -1;
    // Tests call simctl from several threads at once (one lifts a fault
    // while another polls the state).
    std::atomic<int> m_lastExit{-1};
};

// Waits up to `timeout` for cond() to hold, polling; returns cond().
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One simulator per test; override simCards() / simFast() / simExtraArgs().
class SimFixture : public ::testing::Test {
protected:
    virtual unsigned simCards() const { return 2; }
    virtual bool simFast() const { return false; }
    virtual std::vector<std::string> simExtraArgs() const { return {}; }
    void SetUp() override { sim = std::make_unique<SimProcess>(simCards(), simFast(), simExtraArgs()); }
    void TearDown() override { sim.reset(); }
    std::unique_ptr<SimProcess> sim;
};

// A fixture's simulator started with --fast: FastSim<AICard> is AICard whose
// simulator runs without pacing.
template <class Fixture>
class FastSim : public Fixture {
protected:
    bool simFast() const override { return true; }
};

}  // namespace dq4410::test
