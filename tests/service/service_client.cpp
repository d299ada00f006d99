// A program that uses card 0 the way an application does, for the card
// service tests (each test runs several of them at once, as separate
// programs sharing one card):
//   service_client record SECONDS [RUNS]
//       16 channels of the counter signal at 15 625 Hz, continuous; checks
//       that every scan is there, the run's first scan first. With RUNS,
//       that many runs of SECONDS, each started as soon as the one before
//       stopped. Prints "recording" once the run started, then "scans N"
//       (all runs; exit 0), "gap at scan N ..." (exit 4) or
//       "read RC after N scans" (exit 3), then "in run K" after the first.
//   service_client run SECONDS
//       starts the same acquisition, reads nothing, stops it after SECONDS.
//       Prints "ran" (exit 0) or "setup RC" / "stop RC" (exit 3).
//   service_client ao CHANNEL COUNT [dio]
//       writes codes 0, 1, 2, ... (mod 4096) on AO CHANNEL, COUNT samples at
//       full speed, in range 0..5 V; with "dio", meanwhile sets the digital
//       outputs and checks the inputs follow them (the card's inputs wired to
//       its outputs). Prints "ao done" (exit 0) or why not (exit 5).
//   service_client open
//       prints "count N open RC" for card 0.
//   service_client reopen
//       opens card 0, claims its analog input and AO channel 0 and prints
//       "holding"; once the card has left (a call fails) and is back, opens
//       it again while still holding the dead handle and prints "fresh RC ai
//       RC ao RC dio RC" of the new handle (exit 0), or "same handle" when
//       the open gave the dead one back (exit 6).
//   service_client hold CHANNEL VOLTS
//       claims the analog input and AO CHANNEL of card 0, outputs VOLTS
//       there (range 0..5 V), prints "holding" and holds them for a minute
//       (or until it is killed).
//   service_client raw ACTION ...
//       opens card 0 and, without claiming anything, sends what changes the
//       card for every program: "reset", "interface", "stop" (run control),
//       "record" (an acquisition record at another rate) or "dac CHANNEL
//       CODE" (range and data word). Prints "ACTION 1" or "ACTION 0" (the
//       raw call's result); exit 0 either way.
//   service_client as UID GID [GROUP] -- MODE ...
//       drops to that user (and supplementary group) first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dq4410.h"
#include "open_probe.h"

namespace {

constexpr unsigned kChannels = 16;
constexpr double kRate = 15625.0;

// One run of `total` scans on the started engine, each checked: 0, or the
// exit status with the line that says why printed.
int checkRun(HANDLE h, uint64_t total, uint64_t* done) {
    const unsigned block = 1024;
    std::vector<unsigned> buf(block * kChannels);
    uint64_t scans = 0;
    int expect = 0;  // channel 0's next code: the counter starts at 0 with the run
    int status = 0;
    while (scans < total) {
        unsigned got = 0;
        const int rc = DQ4410_AI_Read(h, unsigned(std::min<uint64_t>(block, total - scans)), &got,
                                      buf.data(), unsigned(buf.size()), 1, 10.0);
        if (rc != 0) {
            std::printf("read %d after %llu scans\n", rc, (unsigned long long)(*done + scans));
            status = 3;
            break;
        }
        for (unsigned s = 0; s < got && status == 0; ++s) {
            const unsigned* scan = &buf[size_t(s) * kChannels];
            const int first = int(scan[0] & 0x1FFF);
            bool ok = first == expect;
            for (unsigned c = 1; c < kChannels; ++c)
                ok = ok && int(scan[c] & 0x1FFF) == (first + int(c) * 512) % 8192;
            if (!ok) {
                std::printf("gap at scan %llu (channel 0 code %d, %d expected)\n",
                            (unsigned long long)(*done + scans + s), first, expect);
                status = 4;
            }
            expect = (first + 1) % 8192;
        }
        scans += got;
        if (status) break;
    }
    *done += scans;
    return status;
}

int record(double seconds, unsigned runs) {
    HANDLE h = DQ4410_INVALID_HANDLE;
    int rc = DQ4410_DeviceOpen(0, &h);
    if (rc != 0) {
        std::printf("open %d\n", rc);
        return 3;
    }
    if ((rc = DQ4410_AI_InitChan(h, 0, kChannels - 1, 0, 0)) != 0 ||
        (rc = DQ4410_AI_CfgTiming(h, 0, kRate, 1, 0)) != 0 || (rc = DQ4410_AI_Start(h)) != 0) {
        std::printf("setup %d\n", rc);
        return 3;
    }
    std::printf("recording\n");
    std::fflush(stdout);
    const uint64_t total = uint64_t(seconds * kRate);
    uint64_t scans = 0;
    int status = checkRun(h, total, &scans);
    // The runs after the first start as soon as the one before has stopped.
    for (unsigned run = 2; run <= runs && status == 0; ++run) {
        DQ4410_AI_Stop(h);
        if ((rc = DQ4410_AI_Start(h)) != 0) {
            std::printf("start %d\n", rc);
            status = 3;
        } else if ((status = checkRun(h, total, &scans)) != 0) {
            std::printf("in run %u\n", run);
        }
    }
    DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
    if (status == 0) std::printf("scans %llu\n", (unsigned long long)scans);
    return status;
}

int runIdle(double seconds) {
    HANDLE h = DQ4410_INVALID_HANDLE;
    int rc = DQ4410_DeviceOpen(0, &h);
    if (rc != 0 || (rc = DQ4410_AI_InitChan(h, 0, kChannels - 1, 0, 0)) != 0 ||
        (rc = DQ4410_AI_CfgTiming(h, 0, kRate, 1, 0)) != 0 || (rc = DQ4410_AI_Start(h)) != 0) {
        std::printf("setup %d\n", rc);
        if (h != DQ4410_INVALID_HANDLE) DQ4410_DeviceClose(h);
        return 3;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    rc = DQ4410_AI_Stop(h);
    DQ4410_DeviceClose(h);
    if (rc != 0) {
        std::printf("stop %d\n", rc);
        return 3;
    }
    std::printf("ran\n");
    return 0;
}

int writeAo(unsigned channel, unsigned count, bool dio) {
    HANDLE h = DQ4410_INVALID_HANDLE;
    int rc = DQ4410_DeviceOpen(0, &h);
    if (rc != 0 || (rc = DQ4410_AO_InitChan(h, channel, 0.0, 5.0)) != 0) {
        std::printf("ao setup %d\n", rc);
        return 5;
    }
    std::vector<double> volts(count);
    for (unsigned k = 0; k < count; ++k) volts[k] = ((k % 4096) + 0.5) / 819.0;  // code k of 0..5 V
    std::atomic<bool> writing{true};
    std::atomic<int> dioFault{0};
    std::thread lines;
    if (dio) {
        lines = std::thread([&] {
            unsigned char out[16], in[16];
            for (unsigned k = 0; writing.load() && dioFault.load() == 0; ++k) {
                for (unsigned i = 0; i < 16; ++i) out[i] = ((k * 40503u) >> i) & 1;
                int r = DQ4410_DIO_Write(h, 1, out, 16);
                if (r == 0) r = DQ4410_DIO_Read(h, 0, in, 16);
                if (r != 0) {
                    dioFault = r;
                } else if (std::memcmp(in, out, 16) != 0) {
                    dioFault = 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    rc = DQ4410_AO_Write(h, channel, count, 1, volts.data(), 0, 120.0);
    writing = false;
    if (lines.joinable()) lines.join();
    DQ4410_DeviceClose(h);
    if (rc != 0) {
        std::printf("ao write %d\n", rc);
        return 5;
    }
    if (dioFault.load() != 0) {
        std::printf("dio %s %d\n", dioFault.load() == 1 ? "inputs differ from outputs" : "failed",
                    dioFault.load());
        return 5;
    }
    std::printf("ao done\n");
    return 0;
}

int reopen() {
    HANDLE h = DQ4410_INVALID_HANDLE;
    int rc = DQ4410_DeviceOpen(0, &h);
    if (rc != 0 || (rc = DQ4410_AI_InitChan(h, 0, 0, 0, 0)) != 0 ||
        (rc = DQ4410_AO_InitChan(h, 0, 0.0, 5.0)) != 0) {
        std::printf("setup %d\n", rc);
        return 6;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(60);
    unsigned char lines[16];
    while (DQ4410_DIO_Read(h, 0, lines, 16) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    HANDLE fresh = DQ4410_INVALID_HANDLE;
    while ((rc = DQ4410_DeviceOpen(0, &fresh)) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (rc == 0 && fresh == h) {
        std::printf("same handle\n");
        return 6;
    }
    const int ai = DQ4410_AI_InitChan(fresh, 0, 0, 0, 0);
    const int ao = DQ4410_AO_InitChan(fresh, 0, 0.0, 5.0);
    const int dio = DQ4410_DIO_Read(fresh, 0, lines, 16);
    std::printf("fresh %d ai %d ao %d dio %d\n", rc, ai, ao, dio);
    DQ4410_DeviceClose(fresh);
    DQ4410_DeviceClose(h);
    return 0;
}

int hold(unsigned channel, double volts) {
    HANDLE h = DQ4410_INVALID_HANDLE;
    int rc = DQ4410_DeviceOpen(0, &h);
    if (rc != 0 || (rc = DQ4410_AI_InitChan(h, 0, 0, 0, 0)) != 0 ||
        (rc = DQ4410_AO_InitChan(h, channel, 0.0, 5.0)) != 0 ||
        (rc = DQ4410_AO_Write(h, channel, 1, 1, &volts, 0, 5.0)) != 0) {
        std::printf("hold %d\n", rc);
        return 6;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    DQ4410_DeviceClose(h);
    return 0;
}

int raw(int argc, char** argv) {
    const std::string action = argv[0];
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (const int rc = DQ4410_DeviceOpen(0, &h); rc != 0) {
        std::printf("open %d\n", rc);
        return 3;
    }
    int32_t ok = -1;
    unsigned n = 0;
    if (action == "reset") {
        ok = USB_Reset(h);
    } else if (action == "interface") {
        ok = SetInterface(h, 0);
    } else if (action == "stop") {
        unsigned char stop[2] = {DQ4410_CMD_RUN_CONTROL, 0};
        ok = BulkWrite(h, DQ4410_PIPE_CMD, stop, sizeof stop, &n);
    } else if (action == "record") {
        // 16 channels at 1 000 scans/s: divider 2500.
        unsigned char r[DQ4410_ACQ_RECORD_SIZE] = {DQ4410_CMD_ACQ_RECORD, 0, 15, 0x10, 1, 0xC4, 0x09};
        ok = BulkWrite(h, DQ4410_PIPE_CMD, r, sizeof r, &n);
    } else if (action == "dac" && argc == 3) {
        const unsigned channel = unsigned(std::atoi(argv[1])), code = unsigned(std::atoi(argv[2]));
        unsigned char p[DQ4410_PACKET_SIZE] = {};
        const uint32_t words[2] = {(1u << 19) | (channel << 16), (channel << 16) | (code << 4)};
        ok = 1;
        for (uint32_t w : words) {
            p[0] = DQ4410_OUT_DAC_WORD;
            for (int b = 0; b < 4; ++b) p[1 + b] = (unsigned char)(w >> (8 * b));
            if (BulkWrite(h, DQ4410_PIPE_OUT, p, sizeof p, &n) != 1) ok = 0;
        }
    } else {
        DQ4410_DeviceClose(h);
        return 2;
    }
    std::printf("%s %d\n", action.c_str(), int(ok));
    DQ4410_DeviceClose(h);
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "record" && (argc == 3 || argc == 4))
        return record(std::atof(argv[2]), argc == 4 ? unsigned(std::atoi(argv[3])) : 1);
    if (mode == "run" && argc == 3) return runIdle(std::atof(argv[2]));
    if (mode == "ao" && (argc == 4 || argc == 5))
        return writeAo(unsigned(std::atoi(argv[2])), unsigned(std::atoi(argv[3])), argc == 5);
    if (mode == "reopen") return reopen();
    if (mode == "hold" && argc == 4) return hold(unsigned(std::atoi(argv[2])), std::atof(argv[3]));
    if (mode == "raw" && argc >= 3) return raw(argc - 2, argv + 2);
    if (mode == "open") {
        dq4410::test::reportCountAndOpen();
        return 0;
    }
    if (mode == "as" && argc >= 6) {
        const uid_t uid = uid_t(std::atoi(argv[2]));
        const gid_t gid = gid_t(std::atoi(argv[3]));
        int next = 4;
        std::vector<gid_t> groups;
        if (std::strcmp(argv[next], "--") != 0) groups.push_back(gid_t(std::atoi(argv[next++])));
        if (std::strcmp(argv[next], "--") != 0) return 2;
        if (!dq4410::test::becomeUser(uid, gid, groups)) return 1;
        return run(argc - next, argv + next);
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(argc, argv);
}
