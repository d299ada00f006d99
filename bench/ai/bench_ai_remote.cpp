// A card on another machine: 16 x 15 625 Hz and 1 x 250 000 Hz (the card's
// 250 000 samples/s) read through a link of 0, 20, 100 and 200 ms round
// trip, beside the same reader on the card's own node (the local path).
//
// Each case runs at once, side by side (so they share the machine's load),
// each on a private dq4410-simd with the counter signal on every channel:
//   local   the reader on the simulator's directory;
//   link    the reader on a DelayProxy's directory: every byte of the card's
//           connections passed on half the round trip later, each way;
//   ssh     where OpenSSH's sshd is installed: the reader on the local
//           directory `dq4410 remote` brings the simulator's cards to, over
//           one ssh connection (ControlMaster) to the tests' sshd on
//           127.0.0.1, the delay on the TCP link between ssh and sshd (a
//           dq4410 without the remote command: ssh's own forwards of the
//           card nodes, and a lock holder on their directory).
// Every scan is checked against the counter: scans expected (the run's
// length at the clock, plus any the card dropped unseen), received, lost
// (counter jumps, or the card's own drop count where that is more), whether
// any read answered -20045. Printed: the reader's CPU (user + system over
// the run's time) beside the local path's and the ratio (goal at most 1.5),
// with its wake-ups per second (the times its threads waited: what the CPU
// goes with at such rates), the CPU of the link's ssh processes, of dq4410
// remote, of sshd's session processes and of the card listing they run
// there, the machine's load.
//
//   bench_ai_remote [--seconds N | N]   seconds per case, default
//                                       $DQ4410_BENCH_SECONDS, else 10
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "delay_proxy.h"
#include "dq4410.h"
#include "machine_load.h"
#include "own_program.h"
#include "sim_fixture.h"
#include "ssh_link.h"

namespace {

using dq4410::bench::Now;
using dq4410::bench::SelfCpu;

constexpr unsigned kRoundTripsMs[] = {0, 20, 100, 200};
struct Rate {
    unsigned channels;
    double perChannel;  // Hz
    const char* name;
};
constexpr Rate kRates[] = {{16, 15625.0, "16 x 15 625 Hz"}, {1, 250000.0, "1 x 250 000 Hz"}};
constexpr double kGoalRatio = 1.5;

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// ---- the reader (a process of its own) --------------------------------------

// Times this process (all its threads) gave up the CPU to wait: its wake-ups.
long VoluntarySwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

struct ReadResult {
    int ok = 0;  // the run was set up and read to its end
    unsigned long long expected = 0, received = 0, lost = 0, repeated = 0, wrong = 0;
    unsigned long long overflows = 0;  // reads that answered -20045
    long long firstOverflowScan = -1;  // the scans handed out when -20045 first came
    int error = 0;       // the answer that ended the run early (open, set-up, start or a read), else 0
    double cpu = 0;      // CPU seconds per second of the run
    double wakeups = 0;  // the process's waits (voluntary context switches) per second of the run
    double seconds = 0;
};

// Reads rate x seconds scans of card 0 of `dir` (and of the links in
// `links`, when given: cards dq4410 remote brings) in reads of 100 ms, each
// scan checked against the counter (channel c carries scan + 512 c, 13 bits).
ReadResult ReadCard(const std::string& dir, const std::string& links, unsigned channels, double perChannel,
                    double seconds) {
    ReadResult r;
    dq4410::test::setTestVariable("DQ4410_DEVICE_DIR", dir);
    if (!links.empty()) ::setenv("DQ4410_REMOTE_DIR", links.c_str(), 1);  // no thread runs yet
    dq4410::test::setTestVariable("DQ4410_BACKEND", "sim");
    HANDLE h = DQ4410_INVALID_HANDLE;
    if ((r.error = DQ4410_DeviceOpen(0, &h)) != 0) return r;
    if ((r.error = DQ4410_AI_InitChan(h, 0, channels - 1, 0, 0)) != 0 ||
        (r.error = DQ4410_AI_CfgTiming(h, 0, perChannel, 1, 0)) != 0) {
        DQ4410_DeviceClose(h);
        return r;
    }
    const uint64_t total = uint64_t(std::llround(perChannel * seconds));
    const unsigned w = unsigned(std::lround(perChannel / 10));  // scans per read: 100 ms
    std::vector<unsigned> buf(size_t(w) * channels);
    r.expected = total;
    uint64_t pos = 0;  // the counter of the next scan, unwrapped
    const double c0 = SelfCpu(), t0 = Now();
    const long w0 = VoluntarySwitches();
    // A run that stalls ends here (the figures then say how far it came).
    const double deadline = t0 + seconds * 2 + 20;
    if ((r.error = DQ4410_AI_Start(h)) != 0) {
        DQ4410_DeviceClose(h);
        return r;
    }
    while (pos < total && Now() < deadline) {
        unsigned got = 0;
        const unsigned want = unsigned(std::min<uint64_t>(w, total - pos));
        const int32_t rc = DQ4410_AI_Read(h, want, &got, buf.data(), unsigned(buf.size()), 1, 10.0);
        if (rc != 0 && rc != -20045) {
            r.error = rc;
            break;
        }
        for (unsigned s = 0; s < got && pos < total; ++s) {
            const unsigned v0 = buf[size_t(s) * channels];
            const unsigned ahead = (v0 - unsigned(pos)) & 0x1FFF;
            if (ahead != 0 && (ahead < 4096 || pos < 8192 - ahead)) {
                r.lost += std::min<uint64_t>(ahead, total - pos);
                pos += ahead;
                if (pos >= total) break;
            } else if (ahead != 0 && pos >= 8192 - ahead) {
                r.repeated += 8192 - ahead;
                pos -= 8192 - ahead;
            }
            for (unsigned c = 1; c < channels; ++c)
                if (buf[size_t(s) * channels + c] != ((v0 + c * 512u) & 0x1FFF)) ++r.wrong;
            ++pos;
            ++r.received;
        }
        if (rc == -20045) {
            if (r.overflows++ == 0) r.firstOverflowScan = (long long)r.received;
            if (got == 0) break;  // nothing more comes of this run
        }
    }
    const double t1 = Now();
    r.cpu = (SelfCpu() - c0) / (t1 - t0);
    r.wakeups = double(VoluntarySwitches() - w0) / (t1 - t0);
    r.seconds = t1 - t0;
    DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
    r.ok = pos >= total && r.error == 0;
    return r;
}

int Reader(const std::string& dir, const std::string& links, unsigned channels, double perChannel,
           double seconds) {
    const ReadResult r = ReadCard(dir, links, channels, perChannel, seconds);
    std::printf("%d %llu %llu %llu %llu %llu %llu %lld %d %.6f %.1f %.3f\n", r.ok, r.expected, r.received,
                r.lost, r.repeated, r.wrong, r.overflows, r.firstOverflowScan, r.error, r.cpu, r.wakeups,
                r.seconds);
    return 0;
}

struct Run {
    bool ran = false;  // the reader printed its figures
    ReadResult r;
    std::string output;
    std::string dropped;            // samples the card dropped (its FIFO overflowed)
    unsigned long long hidden = 0;  // scans lost that the counter's jumps did not show
};

// The 13-bit counter cannot show a loss of whole cycles of 8192 scans (33 ms
// at 250 000 Hz): the card's drop count, in scans, is the least lost. The
// scans expected are then those the card took up to the last one received.
void CountCardDrops(Run* run, const std::string& dropped, unsigned channels) {
    run->dropped = dropped;
    if (!run->ran || dropped.empty()) return;
    const unsigned long long byCard = std::strtoull(dropped.c_str(), nullptr, 10) / channels;
    if (byCard > run->r.lost) {
        run->hidden = byCard - run->r.lost;
        run->r.lost = byCard;
    }
    if (run->r.ok) run->r.expected = run->r.received + run->r.lost;
}

Run ReadThrough(const std::string& self, const std::string& dir, const Rate& rate, double seconds,
                const std::string& links = "") {
    Run run;
    std::vector<std::string> argv = {self,
                                     "--reader",
                                     dir,
                                     std::to_string(rate.channels),
                                     std::to_string(rate.perChannel),
                                     std::to_string(seconds)};
    if (!links.empty()) argv.push_back(links);
    const auto c = dq4410::test::runCommand(argv);
    run.output = c.output;
    std::istringstream in(c.output);
    ReadResult& r = run.r;
    run.ran = bool(in >> r.ok >> r.expected >> r.received >> r.lost >> r.repeated >> r.wrong >>
                   r.overflows >> r.firstOverflowScan >> r.error >> r.cpu >> r.wakeups >> r.seconds);
    return run;
}

// Nothing lost, nothing wrong, no -20045, the card dropped nothing.
bool Complete(const Run& run) {
    const ReadResult& r = run.r;
    return run.ran && r.ok && r.lost == 0 && r.repeated == 0 && r.wrong == 0 && r.overflows == 0 &&
           run.dropped == "0";
}

// ---- the host ------------------------------------------------------------------

void SetCounter(dq4410::test::SimProcess& sim, unsigned channels) {
    std::vector<std::string> set = {dq4410::test::simctlPath(), "--dir", sim.dir(), "set", "0"};
    for (unsigned c = 0; c < channels; ++c) set.push_back("ai" + std::to_string(c) + "=counter");
    dq4410::test::runCommand(set);
}

std::unique_ptr<dq4410::test::SimProcess> StartSim(unsigned channels) {
    auto sim = std::make_unique<dq4410::test::SimProcess>(1, false, std::vector<std::string>{}, false);
    SetCounter(*sim, channels);
    return sim;
}

struct Row {
    std::string rate;
    unsigned roundTripMs = 0;
    std::string path;
    Run run;
    double ratio = 0;                  // reader CPU over the local path's; 0 for the local path
    double sshCpu = -1, sshdCpu = -1;  // ssh only
    double remoteCpu = -1;             // dq4410 remote, where it made the link
    double farCpu = -1;                // what sshd runs for the link besides (the card listing)
};

void PrintRow(const Row& row) {
    const ReadResult& r = row.run.r;
    if (!row.run.ran) {
        std::printf("  %-6s could not run: %s\n", row.path.c_str(), row.run.output.c_str());
        return;
    }
    std::printf("  %-6s scans %llu / %llu / %llu (expected / received / lost", row.path.c_str(), r.expected,
                r.received, r.lost);
    if (row.run.hidden) std::printf("; %llu lost in whole cycles of the counter", row.run.hidden);
    std::printf("), card dropped %s samples, -20045 %s",
                row.run.dropped.empty() ? "?" : row.run.dropped.c_str(),
                r.overflows ? ("yes, first after " + std::to_string(r.firstOverflowScan) + " scans").c_str()
                            : "no");
    if (r.repeated || r.wrong) std::printf(", %llu repeated, %llu misplaced", r.repeated, r.wrong);
    if (r.error) std::printf(", failed: %d", r.error);
    if (!r.ok) std::printf(", ended short after %.1f s", r.seconds);
    std::printf(", reader CPU %.2f %% of a core", r.cpu * 100);
    if (row.ratio > 0) std::printf(" = %.2f x local", row.ratio);
    std::printf(" (%.0f wake-ups/s)", r.wakeups);
    if (row.sshCpu >= 0) std::printf(", ssh %.2f %%", row.sshCpu * 100);
    if (row.remoteCpu >= 0) std::printf(", dq4410 remote %.2f %%", row.remoteCpu * 100);
    if (row.sshdCpu >= 0) std::printf(", sshd %.2f %%", row.sshdCpu * 100);
    if (row.farCpu >= 0) std::printf(", its card listing there %.2f %%", row.farCpu * 100);
    std::printf("\n");
}

// One case: the paths side by side on simulators of their own.
std::vector<Row> RunCase(const std::string& self, const Rate& rate, unsigned roundTripMs, double seconds,
                         dq4410::bench::SshServer* sshd, bool remoteCommand) {
    std::vector<Row> rows;
    std::unique_ptr<dq4410::test::SimProcess> localSim, linkSim, sshSim;
    std::unique_ptr<dq4410::test::DelayProxy> link;
    std::unique_ptr<dq4410::bench::SshLink> ssh;
    try {
        localSim = StartSim(rate.channels);
        linkSim = StartSim(rate.channels);
        link = std::make_unique<dq4410::test::DelayProxy>(linkSim->dir(), roundTripMs / 2);
        if (sshd) {
            sshSim = StartSim(rate.channels);
            ssh = std::make_unique<dq4410::bench::SshLink>(*sshd, sshSim->dir(), roundTripMs,
                                                           remoteCommand);
        }
    } catch (const std::exception& e) {
        std::printf("  could not set up the case: %s\n", e.what());
        return rows;
    }

    // The link's processes, as they stand once it is up: ssh here (and
    // dq4410 remote), sshd's session there (and what it runs for the link:
    // dq4410 remote's card listing).
    std::vector<pid_t> sshPids, remotePids, sshdPids, farPids;
    if (ssh) {
        sshPids = ssh->sshProcesses();
        if (ssh->remoteCommand() > 0) remotePids.push_back(ssh->remoteCommand());
        for (pid_t p : sshd->sessionProcesses())
            (dq4410::bench::ProcessName(p) == "sshd" ? sshdPids : farPids).push_back(p);
    }
    auto cpuOf = [](const std::vector<pid_t>& pids) {
        double sum = 0;
        for (pid_t p : pids) sum += std::max(0.0, dq4410::bench::ProcessCpu(p, /*waitedChildren=*/true));
        return sum;
    };
    const double t0 = Now(), ssh0 = cpuOf(sshPids), remote0 = cpuOf(remotePids), sshd0 = cpuOf(sshdPids),
                 far0 = cpuOf(farPids);
    Run local, delayed, viaSsh;
    std::thread localReader([&] { local = ReadThrough(self, localSim->dir(), rate, seconds); });
    std::thread sshReader([&] {
        if (ssh) viaSsh = ReadThrough(self, ssh->dir(), rate, seconds, ssh->links());
    });
    delayed = ReadThrough(self, link->dir(), rate, seconds);
    localReader.join();
    sshReader.join();
    const double wall = Now() - t0;
    auto share = [&](const std::vector<pid_t>& pids, double before) {
        return pids.empty() ? -1.0 : (cpuOf(pids) - before) / wall;
    };
    Row viaSshRow{rate.name, roundTripMs, "ssh", {}, 0, share(sshPids, ssh0), share(sshdPids, sshd0)};
    viaSshRow.remoteCpu = share(remotePids, remote0);
    viaSshRow.farCpu = share(farPids, far0);
    CountCardDrops(&local, localSim->stateValue(0, "samples_dropped"), rate.channels);
    CountCardDrops(&delayed, linkSim->stateValue(0, "samples_dropped"), rate.channels);
    if (sshSim) CountCardDrops(&viaSsh, sshSim->stateValue(0, "samples_dropped"), rate.channels);

    const double localCpu = local.ran ? local.r.cpu : 0;
    auto ratio = [&](const Run& r) { return r.ran && localCpu > 0 ? r.r.cpu / localCpu : 0; };
    rows.push_back(Row{rate.name, roundTripMs, "local", local, 0, -1, -1});
    rows.push_back(Row{rate.name, roundTripMs, "link", delayed, ratio(delayed), -1, -1});
    if (ssh) {
        viaSshRow.run = viaSsh;
        viaSshRow.ratio = ratio(viaSsh);
        rows.push_back(viaSshRow);
    }
    return rows;
}

double SecondsFrom(int argc, char** argv) {
    std::string text;
    if (const char* env = std::getenv("DQ4410_BENCH_SECONDS")) text = env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) text = argv[++i];
        else if (a.rfind("--seconds=", 0) == 0) text = a.substr(10);
        else text = a;
    }
    if (text.empty()) return 10.0;
    char* end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && s > 0 && s <= 3600 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    dq4410::test::reserveTestVariables();
    if (argc >= 6 && std::string(argv[1]) == "--reader")
        return Reader(argv[2], argc >= 7 ? argv[6] : "", unsigned(std::atoi(argv[3])), std::atof(argv[4]),
                      std::atof(argv[5]));
    const double seconds = SecondsFrom(argc, argv);
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_ai_remote [--seconds N | N] (seconds per case, default "
                             "$DQ4410_BENCH_SECONDS, else 10)\n");
        return 2;
    }
    const std::string self = dq4410::bench::OwnProgramPath();
    if (self.empty()) return 1;

    std::printf(
        "A card through a slow link: the local path, a delaying link, ssh through sshd on 127.0.0.1; "
        "%.0f s per case\n",
        seconds);
    std::unique_ptr<dq4410::bench::SshServer> sshd;
    try {
        sshd = std::make_unique<dq4410::bench::SshServer>();
    } catch (const std::exception& e) {
        std::printf("  no ssh path: %s\n", e.what());
    }
    const bool remoteCommand = sshd && dq4410::bench::HaveRemoteCommand();
    if (sshd) {
        std::printf("  the ssh link: %s\n",
                    remoteCommand ? "dq4410 remote"
                                  : "ssh's own forwards of the card nodes and a lock holder (this dq4410 "
                                    "has no remote command)");
    }
    std::fflush(stdout);

    int rc = 0;
    std::vector<Row> all;
    for (const Rate& rate : kRates) {
        for (const unsigned rtt : kRoundTripsMs) {
            std::printf("%s, %u ms round trip\n", rate.name, rtt);
            std::printf("  before: %s\n", dq4410::bench::MachineLoad().c_str());
            std::fflush(stdout);
            const std::vector<Row> rows = RunCase(self, rate, rtt, seconds, sshd.get(), remoteCommand);
            std::printf("  after:  %s\n", dq4410::bench::MachineLoad().c_str());
            if (rows.empty()) rc = 1;
            for (const Row& row : rows) {
                PrintRow(row);
                if (!row.run.ran) rc = 1;
            }
            for (const Row& row : rows) {
                if (row.path == "local") {
                    if (!Complete(row.run))
                        std::printf("  the local path itself lost samples: the machine was too busy\n");
                    continue;
                }
                std::printf("RESULT %s, %u ms round trip, %s: %llu of %llu scans lost, card dropped %s, "
                            "-20045 %s (goal 0 lost) -> %s; reader CPU %.2f x local (goal <= %.1f) -> %s\n",
                            rate.name, rtt, row.path.c_str(), row.run.r.lost, row.run.r.expected,
                            row.run.dropped.empty() ? "?" : row.run.dropped.c_str(),
                            row.run.r.overflows ? "yes" : "no", Verdict(Complete(row.run)), row.ratio,
                            kGoalRatio, Verdict(row.ratio > 0 && row.ratio <= kGoalRatio));
            }
            std::fflush(stdout);
            all.insert(all.end(), rows.begin(), rows.end());
        }
    }

    // The whole table once more, in rows to paste.
    std::printf(
        "\n| rate | round trip | path | scans expected / received / lost | -20045 | reader CPU | x local "
        "| wake-ups/s | ssh | dq4410 remote | sshd | listing there |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    auto percent = [](double share) {
        char text[32] = "";
        if (share >= 0) std::snprintf(text, sizeof text, "%.2f %%", share * 100);
        return std::string(text);
    };
    for (const Row& row : all) {
        const ReadResult& r = row.run.r;
        char ratio[32] = "";
        if (row.ratio > 0) std::snprintf(ratio, sizeof ratio, "%.2f", row.ratio);
        std::printf(
            "| %s | %u ms | %s | %llu / %llu / %llu%s | %s | %.2f %% | %s | %.0f | %s | %s | %s | %s |\n",
            row.rate.c_str(), row.roundTripMs, row.path.c_str(), r.expected, r.received, r.lost,
            row.run.ran && r.ok ? "" : " (short)", r.overflows ? "yes" : "no", r.cpu * 100, ratio,
            r.wakeups, percent(row.sshCpu).c_str(), percent(row.remoteCpu).c_str(),
            percent(row.sshdCpu).c_str(), percent(row.farCpu).c_str());
    }
    std::printf("  %s\n", dq4410::bench::MachineLoad().c_str());
    return rc;
}
