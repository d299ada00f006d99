// The user's own OpenSSH client, run by `dq4410 remote`: one master
// connection (ControlMaster, its control socket in a private directory) and
// short clients that ask that master for forwards or run a command through
// it, so every forwarded connection leaves from the one server process of
// that one connection. Nothing here handles a password or a key: ssh does,
// with the user's config, agent and terminal. Programs are run from an
// argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dq4410cli::remote {

class SshLink {
public:
    // `destination` as ssh takes it ([USER@]HOST); `sshArgs` go to the
    // master as given (after the options the link needs, which come first
    // and so win: ssh takes the first value it gets for an option). The
    // clients through the master read no configuration and take none.
    SshLink(std::string destination, std::vector<std::string> sshArgs, std::string controlPath);
    ~SshLink();
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;

    // Starts the master connection (ssh -N); false when ssh cannot be run.
    bool StartMaster();
    // The master's process id while it runs, else -1.
    pid_t master() const { return m_master; }
    // Whether the master still runs; once it ended, *status (when given)
    // gets its wait status.
    bool MasterRuns(int* status = nullptr);
    // Whether the master answers on its control socket (ssh -O check).
    bool MasterAnswers();
    // Asks the master to forward local Unix socket `local` to `remote` on
    // the other side (ssh -O forward -L), or to stop that (-O cancel).
    // *why gets ssh's words when it fails.
    bool Forward(const std::string& local, const std::string& remote, std::string* why);
    bool Cancel(const std::string& local, const std::string& remote);
    // Runs `command` on the other side through the master, its standard
    // input fed from `input` (then closed), its output on *outFd (the
    // caller reads and closes it). The process id, or -1.
    pid_t RunThrough(const std::vector<std::string>& command, const std::string& input, int* outFd);
    // Ends the master (and with it every forwarded connection) and waits
    // for it, at most about 2 s before it is killed.
    void StopMaster();

private:
    std::vector<std::string> ClientArgv(const std::vector<std::string>& request,
                                        const std::vector<std::string>& command) const;
    bool RunClient(const std::vector<std::string>& request, std::string* output, int timeoutMs);

    std::string m_destination;
    std::vector<std::string> m_sshArgs;
    std::string m_controlPath;
    pid_t m_master = -1;
};

// Runs argv (argv[0] looked up on PATH), its standard input from stdinFd,
// output to stdoutFd and stderrFd (-1: /dev/null); the process id or -1.
pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int stderrFd);
// Waits for `pid` at most `timeoutMs` (then kills it with SIGKILL and
// reaps it); its wait status, or -1.
int WaitFor(pid_t pid, int timeoutMs);

}  // namespace dq4410cli::remote
