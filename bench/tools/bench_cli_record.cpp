// dq4410 record at full rate: 16 channels × 15 625 samples/s (250 000 in all)
// of the counter signal for 60 s against a paced simulator, into a .dat
// recording and then into HDF5 (record -o x.h5). Reports scans lost,
// repeated or misplaced in the file (goal 0), the simulator's dropped
// samples (goal 0) and the tool's CPU time as a share of one core (goal
// under 2 %, like the library's own reader).
//
//   bench_cli_record [seconds, default 60] [dat|h5, default both]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <hdf5.h>

#include "bench_util.h"
#include "counter_check.h"
#include "sim_fixture.h"

namespace {

// These two are at once the tool's arguments and the yardstick for its file: a change here also
// needs the "0-15" channel list in RecordInto changed.
constexpr unsigned kChannels = 16;
constexpr unsigned kRate = 15625;

// The codes of an HDF5 recording ("/codes", scans × channels), a chunk at a time.
void FeedHdf5(const std::string& file, dq4410::bench::CounterCheck& check) {
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // A file that cannot be opened feeds nothing; check.scans stays 0 and RecordInto reports the
    // goal as not met.
    if (f < 0) return;
    const hid_t d = H5Dopen2(f, "codes", H5P_DEFAULT);
    const hid_t space = H5Dget_space(d);
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space, dims, nullptr);
    std::vector<uint16_t> rows(size_t(65536) * kChannels);
    std::vector<uint32_t> codes(rows.size());
    // The last chunk is whatever remains: 60 s make 937 500 scans, 14 chunks of 65 536 and one of
    // 19 996. A dataset without exactly 16 columns is skipped, because rows is sized for 16.
    for (hsize_t at = 0; at < dims[0] && dims[1] == kChannels; at += 65536) {
        hsize_t start[2] = {at, 0}, count[2] = {std::min<hsize_t>(65536, dims[0] - at), kChannels};
        H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
        const hid_t mem = H5Screate_simple(2, count, nullptr);
        H5Dread(d, H5T_NATIVE_UINT16, mem, space, H5P_DEFAULT, rows.data());
        H5Sclose(mem);
        for (size_t i = 0; i < count[0] * kChannels; ++i) codes[i] = rows[i];
        // The check keeps the value it expects next between calls, so a gap on a chunk border is
        // noticed too.
        check.Feed(codes.data(), count[0]);
    }
    H5Sclose(space);
    H5Dclose(d);
    H5Fclose(f);
}

// Runs the tool once against a simulator of its own, then reads the file back. True only when
// every goal is met.
bool RecordInto(const std::string& format, double seconds) {
    dq4410::test::SimProcess sim(1, false);
    // Every channel gets the counter before the tool starts, since the check derives channels 1 to
    // 15 from channel 0.
    std::vector<std::string> set = {dq4410::test::simctlPath(), "--dir", sim.dir(), "set", "0"};
    for (unsigned c = 0; c < kChannels; ++c) set.push_back("ai" + std::to_string(c) + "=counter");
    dq4410::test::runCommand(set);

    const std::string file = sim.dir() + "/bench." + format;
    const std::string secondsText = std::to_string(seconds);
    std::vector<std::string> args = {DQ4410_CLI_PATH,       "record", "-c",        "0-15", "-R",
                                     std::to_string(kRate), "-t",     secondsText, "-o",   file,
                                     "--progress",          "off"};
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn.
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::printf("dq4410 record -o bench.%s: %u channels x %u samples/s, counter signal, %.0f s\n",
                format.c_str(), kChannels, kRate, seconds);
    // The child shares this stdout; flushing first keeps the heading above anything it prints.
    std::fflush(stdout);

    const double t0 = dq4410::bench::Now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argp[0], nullptr, nullptr, argp.data(), environ) != 0) {
        std::printf("cannot start %s\n", argp[0]);
        return false;
    }
    int status = 0;
    rusage usage{};
    // wait4 hands back the resource usage of this child alone, so the simulator's CPU time stays
    // out of the figure. A wait interrupted by a signal is repeated.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double wall = dq4410::bench::Now() - t0;
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    // Death by a signal becomes 128 plus its number, as in a shell: signal 9 gives 137.
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    dq4410::bench::CounterCheck check(kChannels);
    if (format == "h5") {
        FeedHdf5(file, check);
    } else {
        std::ifstream in(file, std::ios::binary);
        in.seekg(24);
        std::vector<uint32_t> chunk(size_t(4096) * kChannels);
        // The final short read fails but still leaves its bytes in gcount. Of 937 500 scans, 228
        // full chunks cover 933 888 and the short one brings 3 612; the read after it yields 0 and
        // ends the loop.
        while (in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size() * 4)) ||
               in.gcount() > 0)
            check.Feed(chunk.data(), uint64_t(in.gcount()) / (4 * kChannels));
    }
    // Rounded to the nearest scan: 0.5 s is 7 812.5 scans and asks for 7 813.
    const uint64_t want = uint64_t(seconds * kRate + 0.5);
    const std::string dropped = sim.stateValue(0, "samples_dropped");

    std::printf("  exit status %d; %llu scans in the file (asked for %llu)\n", exitCode,
                (unsigned long long)check.scans, (unsigned long long)want);
    std::printf("  scans lost %llu, repeated %llu, misplaced samples %llu   (goal 0)\n",
                (unsigned long long)check.lost, (unsigned long long)check.repeated,
                (unsigned long long)check.misplaced);
    std::printf("  simulator dropped %s samples   (goal 0)\n", dropped.c_str());
    std::printf("  dq4410 record CPU %.2f %% of one core over %.1f s   (goal < 2 %%)\n", cpu / wall * 100,
                wall);
    // Clean() alone would pass an empty file or one cut off at the end, as it only compares scans
    // that arrived; the count closes that gap.
    const bool met = exitCode == 0 && check.scans == want && check.Clean() && dropped == "0" &&
                     cpu / wall < 0.02;
    std::printf("RESULT dq4410 record -o bench.%s -> %s\n", format.c_str(), met ? "met" : "NOT met");
    std::fflush(stdout);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::string only = argc > 2 ? argv[2] : "";
    for (const char* format : {"dat", "h5"})
        if (only.empty() || only == format) RecordInto(format, seconds);
    return 0;
}
