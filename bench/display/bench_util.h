// Timing helpers of the display benchmarks.
#pragma once

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

// The benchmarks run without a display unless one is given.
inline void UseOffscreenByDefault() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

template <class F>
double TimeMs(F& f) {
    const auto a = std::chrono::steady_clock::now();
    f();
    const auto b = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Best-of-`runs` times in milliseconds of two pieces of work, run in turns so
// that a busy machine weighs on both alike.
template <class F, class G>
std::pair<double, double> BestOfInTurns(int runs, F&& f, G&& g) {
    for (int i = 0; i < 3; ++i) {
        f();
        g();
    }
    double bf = 1e300, bg = 1e300;
    for (int i = 0; i < runs; ++i) {
        bf = std::min(bf, TimeMs(f));
        bg = std::min(bg, TimeMs(g));
    }
    return {bf, bg};
}

// Prints "what: figure | reference: ref | ratio r (goal <= g) ok|MISSED"; true when met.
inline bool Report(const char* what, double ms, const char* refWhat, double refMs, double goal) {
    const double ratio = ms / refMs;
    const bool ok = ratio <= goal;
    std::printf("%-44s %8.2f ms | %-34s %8.2f ms | ratio %5.2f (goal <= %.2f) %s\n", what, ms, refWhat,
                refMs, ratio, goal, ok ? "ok" : "MISSED");
    std::fflush(stdout);
    return ok;
}
