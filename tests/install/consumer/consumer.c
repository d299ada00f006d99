/* A client of the installed library: card 0, one scan of channel 0, in volts. */
#include <stdio.h>
#include <dq4410.h>
int main(void) {
    HANDLE h;
    unsigned got = 0, code = 0, n = 0;
    double volts = 0;
    if (DQ4410_DeviceOpen(0, &h) || DQ4410_AI_InitChan(h, 0, 0, DQ4410_AI_RANGE_10V, 0) ||
        DQ4410_AI_Read(h, 1, &got, &code, 1, 1, 5.0) ||
        DQ4410_AI_ConvLsbToVolt(DQ4410_AI_RANGE_10V, &code, 1, &volts, 1, &n))
        return 1;
    printf("%u scan, %.2f V\n", got, volts);
    return DQ4410_DeviceClose(h) != 0;
}
