// The software trigger at the card's highest rate, 250 000 samples/s: the
// processor time DQ4410_Trig_Feed and DQ4410_Trig_Next take per second of
// data, as a share of one core. Goal: below 1 %. Blocks of a tenth of a
// second, as a reader that polls ten times a second hands them over; the
// signal crosses often (a 50 Hz sine) and captures of 200 ms + 800 ms are
// re-armed without end, so searching, the pre-trigger history and the
// captures' copies all count; a case that never fires measures the search
// alone.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "dq4410.h"
#include "dq4410_capture.h"

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Case {
    const char* name;
    unsigned channels;
    double level;  // volts on ±10 V; 9.9: never reached by the 5 V sine
};

}  // namespace

int main() {
    constexpr double kAggregate = 250000.0, kSeconds = 20.0, kLimit = 1.0;
    std::printf("software trigger at %.0f samples/s: processor share of one core (limit %.1f %%)\n",
                kAggregate, kLimit);
    const Case cases[] = {{"1 channel, firing", 1, 2.5},
                          {"16 channels, firing", 16, 2.5},
                          {"16 channels, never firing", 16, 9.9}};
    bool ok = true;
    for (const Case& c : cases) {
        const unsigned n = c.channels;
        const double rate = kAggregate / n;
        const uint32_t block = uint32_t(rate / 10);
        // One second of data, fed again and again (the trigger does not care).
        std::vector<uint32_t> second(size_t(rate) * n);
        for (size_t s = 0; s < size_t(rate); ++s)
            for (unsigned k = 0; k < n; ++k) {
                const double v = 5.0 * std::sin(2 * M_PI * 50.0 * double(s) / rate + k);
                second[s * n + k] = uint32_t(std::lround((v + 10.0) * 8191.0 / 20.0));
            }
        DQ4410_TRIG_CONFIG cfg{};
        cfg.nChannels = n;
        cfg.nChannel = n - 1;
        cfg.nRange = 1;
        cfg.nSlope = DQ4410_TRIG_RISING;
        cfg.dLevel = c.level;
        cfg.dHysteresis = 0.05;
        cfg.nPreScans = uint32_t(rate * 0.2);
        cfg.nPostScans = uint32_t(rate * 0.8);
        cfg.nCaptures = 0;
        cfg.dRate = rate;
        DQ4410_TRIG* t = nullptr;
        if (DQ4410_Trig_Create(&cfg, &t) != DQ4410_OK) {
            std::printf("%-28s could not create the trigger\n", c.name);
            return 1;
        }
        std::vector<uint32_t> capture((size_t(cfg.nPreScans) + cfg.nPostScans) * n);
        DQ4410_TRIG_CAPTURE info{};
        unsigned captures = 0;
        const double t0 = CpuSeconds();
        for (double fed = 0; fed < kSeconds; fed += 1.0)
            for (uint32_t at = 0; at < uint32_t(rate); at += block) {
                const uint32_t k = std::min<uint32_t>(block, uint32_t(rate) - at);
                DQ4410_Trig_Feed(t, second.data() + size_t(at) * n, k);
                while (DQ4410_Trig_Next(t, capture.data(), uint32_t(capture.size()), &info) == 1)
                    ++captures;
            }
        const double cpu = CpuSeconds() - t0;
        DQ4410_Trig_Destroy(t);
        const double share = cpu / kSeconds * 100.0;
        const bool pass = share < kLimit;
        ok = ok && pass;
        std::printf("%-28s %7.3f %% of a core (%.1f ms for %.0f s of data, %u captures)  %s\n", c.name,
                    share, cpu * 1e3, kSeconds, captures, pass ? "ok" : "ABOVE LIMIT");
    }
    return ok ? 0 : 1;
}
