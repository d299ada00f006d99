// dq4410 dat export of a large recording (default 1 GiB: 16 channels at
// 15 625 samples/s of a counter) to each format, in MB/s of the recording
// read, beside sigrok-cli converting the same samples (from the sigrok
// session of them) to the formats it has too: csv, wav and srzip. Goal: at
// least twice sigrok-cli's rate.
//
//   bench_export [MiB, default 1024]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

// A peer run longer than this is stopped and counted at this time (its
// rate is then at most what that gives).
constexpr double kPeerLimitSeconds = 600;

// Runs argv with stdout (and stderr) to /dev/null; the exit status (-1 when
// stopped at `limit` seconds).
int Run(std::vector<std::string> args, double limit = 0) {
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return 127;
    int status = 0;
    const double t0 = dq4410::bench::Now();
    while (true) {
        const pid_t done = waitpid(pid, &status, limit > 0 ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return 127;
        if (limit > 0 && dq4410::bench::Now() - t0 > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        if (limit > 0) usleep(100000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Timed {
    int status;
    double seconds;
};

Timed Time(const std::vector<std::string>& args, double limit = 0) {
    const double t0 = dq4410::bench::Now();
    const int status = Run(args, limit);
    return {status, dq4410::bench::Now() - t0};
}

}  // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 1024.0;
    constexpr unsigned kChannels = 16;
    constexpr unsigned kRate = 15625;
    const uint64_t scans = uint64_t(mib * 1048576.0 / (4.0 * kChannels));
    const double bytes = double(scans) * kChannels * 4 + 24;
    const double mb = bytes / 1e6;

    char pattern[] = "/tmp/bench_export.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return 1;
    const std::string in = std::string(dir) + "/in.dat";
    {
        std::ofstream f(in, std::ios::binary);
        const uint32_t head[6] = {24, 0xE0014410u, 0, kChannels - 1, 1, kRate};
        f.write(reinterpret_cast<const char*>(head), sizeof head);
        std::vector<uint32_t> block(size_t(65536) * kChannels);
        for (uint64_t s0 = 0; s0 < scans; s0 += 65536) {
            const uint64_t n = std::min<uint64_t>(65536, scans - s0);
            for (uint64_t s = 0; s < n; ++s)
                for (unsigned c = 0; c < kChannels; ++c)
                    block[s * kChannels + c] = uint32_t((s0 + s + c * 512) & 0x1FFF);
            f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n * kChannels * 4));
        }
    }
    std::printf("dq4410 dat export of %.0f MB (%llu scans of %u channels) to each format\n", mb,
                (unsigned long long)scans, kChannels);
    std::fflush(stdout);

    std::map<std::string, double> ours;
    bool ok = true;
    for (const char* fmt : {"csv", "tsv", "wav", "sr", "h5"}) {
        // Into files, as sigrok-cli writes its own (the CSV to /dev/null, as sigrok-cli's goes to stdout).
        const bool toNull = std::string(fmt) == "csv" || std::string(fmt) == "tsv";
        const std::string out = toNull ? "/dev/null" : std::string(dir) + "/out." + fmt;
        const Timed t = Time({DQ4410_CLI_PATH, "dat", "export", in, "--format", fmt, "-o", out});
        ok = ok && t.status == 0;
        ours[fmt] = mb / t.seconds;
        std::printf("  %-4s %8.1f MB/s  (%.1f s, exit %d)\n", fmt, ours[fmt], t.seconds, t.status);
        std::fflush(stdout);
        if (!toNull && std::string(fmt) != "sr") std::filesystem::remove(out);
    }

    // sigrok-cli from the sigrok session of the same samples.
    const std::string session = std::string(dir) + "/out.sr";
    bool met = ok;
    for (const auto& [ourName, peerName] :
         std::vector<std::pair<std::string, std::string>>{{"csv", "csv"},
                                                          {"wav", "wav"},
                                                          {"sr", "srzip"}}) {
        const std::string out = std::string(dir) + "/peer." + peerName;
        const Timed t = peerName == "csv"
                            ? Time({"sigrok-cli", "-i", session, "-O", peerName}, kPeerLimitSeconds)
                            : Time({"sigrok-cli", "-i", session, "-O", peerName, "-o", out},
                                   kPeerLimitSeconds);
        std::filesystem::remove(out);
        if (t.status == 127) {
            std::printf("  sigrok-cli not found: no comparison\n");
            break;
        }
        if (t.status == -1) {
            // Counted at the limit: its rate is at most this.
            const double peer = mb / t.seconds;
            std::printf(
                "  %-4s beside sigrok-cli -O %-5s stopped after %.0f s (< %.1f MB/s): > %.0fx   (goal >= 2x)\n",
                ourName.c_str(), peerName.c_str(), t.seconds, peer, ours[ourName] / peer);
            met = met && ours[ourName] / peer >= 2.0;
            continue;
        }
        if (t.status != 0) {
            // sigrok-cli 0.7.2's wav output aborts (realloc(): invalid old
            // size) on any capture past a few hundred thousand samples, its
            // own demo captures included.
            std::printf("  %-4s beside sigrok-cli -O %-5s failed (exit %d after %.1f s): no comparison\n",
                        ourName.c_str(), peerName.c_str(), t.status, t.seconds);
            continue;
        }
        const double peer = mb / t.seconds;
        const double ratio = ours[ourName] / peer;
        std::printf("  %-4s beside sigrok-cli -O %-5s %8.1f MB/s (%.1f s, exit %d): %.1fx   (goal >= 2x)\n",
                    ourName.c_str(), peerName.c_str(), peer, t.seconds, t.status, ratio);
        std::fflush(stdout);
        met = met && ratio >= 2.0;
    }
    std::filesystem::remove_all(dir);
    std::printf("RESULT dq4410 dat export -> %s\n", met ? "met" : "NOT met");
    return 0;
}
