/* Runs as a 32-bit process: converts every code of every range through the
 * 32-bit library (stdcall, by ordinal 19) and compares the bits with the
 * defining formulas. Exit 0 when all match. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "dq4410.h"

typedef int32_t(DQ4410_CALL* ConvFn)(unsigned, const unsigned*, unsigned, double*, unsigned, unsigned*);

/* Built with SSE2 arithmetic: plain doubles, not the x87 unit's wider
 * intermediates. */
static double formula(unsigned range, unsigned code) {
    double c = (double)(code & 0x1FFF), a, b;
    switch (range) {
    case 0:
        a = c * 10.0;
        b = a / 8191.0;
        return b - 5.0;
    case 1:
        a = c * 20.0;
        b = a / 8191.0;
        return b - 10.0;
    case 2:
        a = c * 5.0;
        b = a / 8191.0;
        return b - 2.5;
    default:
        return c * 0.0012208521548040532;
    }
}

int main(void) {
    static unsigned codes[8192 + 3];
    static double volts[8192 + 3];
    void* lib = dlopen(DQ4410_LIB32, RTLD_NOW);
    if (!lib || sizeof(void*) != 4) {
        printf("cannot load the 32-bit library\n");
        return 1;
    }
    void* (*byOrdinal)(unsigned) = (void* (*)(unsigned))dlsym(lib, "DQ4410_GetProcByOrdinal");
    ConvFn conv = (ConvFn)byOrdinal(19);
    if (!conv) {
        printf("ordinal 19 missing\n");
        return 1;
    }
    int bad = 0;
    for (unsigned i = 0; i < 8192 + 3; ++i) codes[i] = (i * 0x10001u) ^ 0xE000u;
    for (unsigned range = 0; range < 4; ++range) {
        unsigned done = 0;
        if (conv(range, codes, 8192 + 3, volts, 8192 + 3, &done) != 0 || done != 8192 + 3) ++bad;
        for (unsigned i = 0; i < 8192 + 3; ++i) {
            double want = formula(range, codes[i]);
            if (memcmp(&want, &volts[i], sizeof want) != 0) {
                if (bad < 5)
                    printf("range %u word %#x: %.17g, want %.17g\n", range, codes[i], volts[i], want);
                ++bad;
            }
        }
    }
    unsigned untouched = 77;
    if (conv(4, codes, 1, volts, 1, &untouched) != DQ4410_ERR_RANGE || untouched != 77) ++bad;
    printf("%d mismatches\n", bad);
    return bad == 0 ? 0 : 1;
}
