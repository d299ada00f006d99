// A second process that tries to claim a card: opens card INDEX (default 0),
// calls DQ4410_AI_InitChan and DQ4410_AO_InitChan for channel 0, prints
// "ai <status> ao <status>", closes the card and exits. With --hold it keeps
// the card (and what it claimed) until its standard input ends, then closes
// it and prints "closed"; meanwhile each line "use" on its standard input
// reads the card's digital inputs and prints "dio <status>".
//
//   claim_peer [INDEX] [--hold]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dq4410.h"

int main(int argc, char** argv) {
    unsigned index = 0;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hold") == 0) hold = true;
        else index = unsigned(std::strtoul(argv[i], nullptr, 10));
    }
    HANDLE h = DQ4410_INVALID_HANDLE;
    const int open = DQ4410_DeviceOpen(index, &h);
    if (open != 0) {
        std::printf("open %d\n", open);
        return 1;
    }
    const int ai = DQ4410_AI_InitChan(h, 0, 0, 0, 0);
    const int ao = DQ4410_AO_InitChan(h, 0, 0.0, 5.0);
    std::printf("ai %d ao %d\n", ai, ao);
    std::fflush(stdout);
    if (hold) {
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::strcmp(line, "use\n") != 0) continue;
            unsigned char lines[16];
            std::printf("dio %d\n", DQ4410_DIO_Read(h, 0, lines, 16));
            std::fflush(stdout);
        }
    }
    DQ4410_DeviceClose(h);
    if (hold) std::printf("closed\n");
    return 0;
}
