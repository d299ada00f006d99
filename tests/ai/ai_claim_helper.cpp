// A second process for the cross-process claim test. Opens card 0 of the
// simulator in $DQ4410_DEVICE_DIR, calls DQ4410_AI_InitChan and prints its
// result; then holds the card until a line arrives on standard input, closes
// it and prints "closed". With --once it closes at once and prints no more.
#include <cstdio>
#include <iostream>
#include <string>

#include "dq4410.h"

int main(int argc, char** argv) {
    const bool once = argc > 1 && std::string(argv[1]) == "--once";
    HANDLE h = DQ4410_INVALID_HANDLE;
    if (DQ4410_DeviceOpen(0, &h) != 0) {
        std::printf("open failed\n");
        return 1;
    }
    std::printf("init %d\n", int(DQ4410_AI_InitChan(h, 0, 0, 0, 0)));
    std::fflush(stdout);
    if (once) return DQ4410_DeviceClose(h) == 0 ? 0 : 1;
    std::string line;
    std::getline(std::cin, line);
    DQ4410_DeviceClose(h);
    std::printf("closed\n");
    std::fflush(stdout);
    return 0;
}
