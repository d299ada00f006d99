#include "poll_loop.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "card.h"
#include "wire/protocol.h"

namespace dq4410cli {

namespace {

std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop.store(true); }

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

StopSignals::StopSignals(bool ignoreBrokenPipe) : m_pipe(ignoreBrokenPipe) {
    g_stop.store(false);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &sa, &m_old[i]);
    if (m_pipe) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_oldPipe);
    }
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &m_old[i], nullptr);
    if (m_pipe) sigaction(SIGPIPE, &m_oldPipe, nullptr);
}

bool StopRequested() { return g_stop.load(); }

double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void Nap(double s) {
    timespec ts{time_t(s), long((s - std::floor(s)) * 1e9)};
    nanosleep(&ts, nullptr);
}

unsigned PollScans(double rate, double bufferSeconds) {
    return unsigned(std::max(double(dq4410::wire::kBlockScans), std::ceil(rate * bufferSeconds)));
}

double PollInterval(double bufferSeconds) { return std::clamp(bufferSeconds / 20, 0.01, 0.1); }

double StallLimit(double stallSeconds, unsigned channels, double rate) {
    return stallSeconds + CardSeconds(channels, rate, 2 * dq4410::wire::kBlockScans);
}

bool WaitingForTrigger(Trigger trigger, bool anyData) {
    return (trigger != Trigger::None && !anyData) || trigger == Trigger::High || trigger == Trigger::Low;
}

}  // namespace dq4410cli
