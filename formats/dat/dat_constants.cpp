// Prints the recording layout's constants, one "name value" a line, so that
// readers written in other languages can be checked against them.
#include <cstdio>

#include "dat_header.h"

int main() {
    std::printf("header_length %u\n", datfile::kHeaderLength);
    std::printf("magic 0x%08X\n", datfile::kMagic);
    std::printf("max_channels %u\n", datfile::kMaxChannels);
    return 0;
}
