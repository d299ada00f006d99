// A second process on the same card: opens card 0, says "open <status>",
// waits for a line, writes a command packet and an output packet tagged with
// argv[1] (a hex byte), reads the status pipe, says "talked <failures>",
// closes the card and exits 0 when everything worked.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dq4410.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    unsigned char tag = (unsigned char)std::strtoul(argv[1], nullptr, 16);
    HANDLE h = DQ4410_INVALID_HANDLE;
    int rc = DQ4410_DeviceOpen(0, &h);
    std::printf("open %d\n", rc);
    std::fflush(stdout);
    if (rc != 0) return 1;
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    int failures = 0;
    unsigned moved = 0;
    unsigned char cmd[2] = {0x7E, tag};
    failures += BulkWrite(h, DQ4410_PIPE_CMD, cmd, 2, &moved) != 1 || moved != 2;
    unsigned char out[512] = {0x7E, tag};
    failures += BulkWrite(h, DQ4410_PIPE_OUT, out, 512, &moved) != 1 || moved != 512;
    unsigned char status[512];
    failures += BulkRead(h, DQ4410_PIPE_STATUS, status, 512, &moved) != 1 || moved != 512;
    std::printf("talked %d\n", failures);
    std::fflush(stdout);
    failures += DQ4410_DeviceClose(h) != 0;
    return failures == 0 ? 0 : 1;
}
