#include "ao_ctrl/paced.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace dq4410 {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// How long a paced thread sleeps at most before it looks at its run flag: a
// stop takes effect within this, whatever the rate.
constexpr int64_t kStopCheckNs = 5000000;

}  // namespace

double PacedLimit(platform::Transport transport) {
    return transport == platform::Transport::Socket ? kPacedLimitSocket : kPacedLimitUsb;
}

int64_t MonotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

bool SleepUntil(int64_t deadlineNs, const std::atomic<int32_t>& run) {
    for (;;) {
        if (!run.load()) return false;
        const int64_t now = MonotonicNs();
        if (now >= deadlineNs) return true;
        const int64_t until = std::min(deadlineNs, now + kStopCheckNs);
        timespec t{};
        t.tv_sec = time_t(until / kNsPerSecond);
        t.tv_nsec = long(until % kNsPerSecond);
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
    }
}

size_t CPaceReport::Bucket(int64_t lateNs) {
    const int64_t us = std::max<int64_t>(lateNs, 0) / 1000;
    if (us < kFineBuckets) return size_t(us);
    const int64_t ms = us / 1000;  // 10 and up
    return size_t(std::min<int64_t>(kFineBuckets + (ms - 10), kFineBuckets + kCoarseBuckets));
}

double CPaceReport::BucketSeconds(size_t bucket) {
    // The upper edge of the bucket: a p99 never says less than was measured.
    if (bucket < kFineBuckets) return double(bucket + 1) * 1e-6;
    return double(bucket - kFineBuckets + 11) * 1e-3;
}

void CPaceReport::Begin(double rate) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_histogram.assign(kFineBuckets + kCoarseBuckets + 1, 0);
    m_rate = rate;
    m_written = m_refused = 0;
    m_firstDueNs = m_lastDoneNs = m_worstNs = m_leastNs = 0;
    m_sumLateNs = 0;
    m_running = true;
}

void CPaceReport::Add(int64_t lateNs, int64_t doneNs, bool refused) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_written == 0) m_firstDueNs = doneNs - lateNs;
    m_lastDoneNs = doneNs;
    ++m_written;
    if (refused) ++m_refused;
    const int64_t late = std::max<int64_t>(lateNs, 0);
    m_worstNs = std::max(m_worstNs, late);
    m_leastNs = m_written == 1 ? late : std::min(m_leastNs, late);
    m_sumLateNs += late;
    ++m_histogram[Bucket(late)];
}

void CPaceReport::End() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_running = false;
}

PlayFigures CPaceReport::Figures() const {
    std::lock_guard<std::mutex> hold(m_lock);
    PlayFigures f;
    f.written = double(m_written);
    f.refused = double(m_refused);
    f.rate = m_rate;
    f.running = m_running ? 1 : 0;
    f.worstLate = double(m_worstNs) * 1e-9;
    // From the first sample's deadline, not its completion: a late first
    // sample whose followers catch up on their deadlines did not make the
    // run faster than asked. The lag every sample had (the least lateness:
    // over a link, its round trip) shifts the whole run and does not slow
    // it, so it is not counted against the rate.
    const int64_t span = m_lastDoneNs - m_firstDueNs - m_leastNs;
    if (m_written > 1 && span > 0) f.achievedRate = double(m_written - 1) * 1e9 / double(span);
    if (m_written > 0) {
        f.meanLate = double(m_sumLateNs / m_written) * 1e-9;
        const uint64_t want = (m_written * 99 + 99) / 100;  // ceiling of 99 %
        uint64_t seen = 0;
        for (size_t b = 0; b < m_histogram.size(); ++b) {
            seen += m_histogram[b];
            if (seen >= want) {
                f.p99Late = std::min(BucketSeconds(b), f.worstLate);
                break;
            }
        }
    }
    return f;
}

}  // namespace dq4410
