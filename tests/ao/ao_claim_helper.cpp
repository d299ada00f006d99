// A second process for the cross-process claim: opens card 0, claims AO
// channel argv[1] and prints the status code. With a hold time and a marker
// path it then creates the marker and keeps the claim that long. Closes the
// card at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dq4410.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0) {
        std::printf("open failed\n");
        return 3;
    }
    const int rc = DQ4410_AO_InitChan(h, unsigned(std::atoi(argv[1])), 0.0, 5.0);
    std::printf("%d\n", rc);
    if (argc >= 4) {
        if (FILE* marker = std::fopen(argv[3], "w")) std::fclose(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    }
    DQ4410_DeviceClose(h);
    return 0;
}
