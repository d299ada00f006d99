// A second process that tries to claim card 0: opens it, calls
// DQ4410_AI_InitChan and DQ4410_AO_InitChan for channel 0, prints
// "ai <status> ao <status>", closes the card and exits.
#include <cstdio>

#include "dq4410.h"

int main() {
    HANDLE h = DQ4410_INVALID_HANDLE;
    const int open = DQ4410_DeviceOpen(0, &h);
    if (open != 0) {
        std::printf("open %d\n", open);
        return 1;
    }
    const int ai = DQ4410_AI_InitChan(h, 0, 0, 0, 0);
    const int ao = DQ4410_AO_InitChan(h, 0, 0.0, 5.0);
    std::printf("ai %d ao %d\n", ai, ao);
    DQ4410_DeviceClose(h);
    return 0;
}
