// The software trigger: finds a crossing on one channel of a stream of scans
// and cuts N scans before and M scans after it out of the stream. It never
// talks to a card; the caller feeds what the continuous engine delivered, so
// the same search serves the CLI, Python and Morvik.
//
// Codes are compared with code thresholds worked out once from the range's
// volt table (volts rise with the code), so the search costs one load and two
// integer comparisons per scan.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace dq4410::capture {

enum class Slope : uint32_t { Rising = 0, Falling = 1, Entering = 2, Leaving = 3 };

struct TriggerSetup {
    uint32_t channels = 1;  // per scan
    uint32_t channel = 0;   // position of the trigger channel in a scan
    Slope slope = Slope::Rising;
    double level = 0.0;      // volts; the window's low edge when entering/leaving
    double levelHigh = 0.0;  // the window's high edge
    double hysteresis = 0.0;
    uint32_t pre = 0;
    uint32_t post = 1;
    uint32_t captures = 1;  // 0: without end
    double rate = 0.0;      // scans/s, for the trigger's time
};

struct Capture {
    uint64_t triggerScan = 0;
    uint64_t firstScan = 0;
    double triggerTime = 0.0;
    double triggerVolts = 0.0;
    uint32_t number = 0;
    std::vector<uint32_t> codes;  // (pre + post) scans, interleaved
};

// A set of codes: lo..hi, or everything outside it when `outside`.
struct CodeSet {
    int lo = 0, hi = -1;
    bool outside = false;
    bool Has(int code) const { return (code >= lo && code <= hi) != outside; }
    bool Empty() const;
};

class TriggerFinder {
public:
    static constexpr uint64_t kMaxCaptureSamples = uint64_t{1} << 26;

    // The library's status code for what is wrong with the setup (0 when it
    // is sound); `volts` is the range's table of 8192 values.
    static int32_t Check(const TriggerSetup& setup, const double* volts);

    // The setup must have passed Check.
    TriggerFinder(const TriggerSetup& setup, const double* volts);

    void Feed(const uint32_t* codes, uint32_t scans);

    bool HasCapture() const { return !m_ready.empty(); }
    const Capture& Front() const { return m_ready.front(); }
    void Pop() { m_ready.pop_front(); }

    uint32_t done() const { return m_done; }
    uint32_t waiting() const { return uint32_t(m_ready.size()); }
    bool finished() const { return m_setup.captures != 0 && m_done >= m_setup.captures; }
    const TriggerSetup& setup() const { return m_setup; }
    uint64_t scansSeen() const { return m_scan; }

    // The sets the trigger channel arms in and fires in.
    static void Sets(const TriggerSetup& setup, const double* volts, CodeSet* arm, CodeSet* fire);

private:
    // First scan of this block at or after `from` where the trigger fires,
    // or `scans` when none does.
    uint32_t Search(const uint32_t* codes, uint32_t from, uint32_t scans);
    void Begin(const uint32_t* codes, uint32_t at);
    void RememberTail(const uint32_t* codes, uint32_t scans);

    TriggerSetup m_setup;
    const double* m_volts;
    CodeSet m_arm, m_fire;
    bool m_armed = false;
    uint64_t m_scan = 0;  // index of the next scan fed

    // The last `pre` scans fed, oldest at m_histStart (a ring of scans).
    std::vector<uint32_t> m_history;
    uint64_t m_histCount = 0;
    uint64_t m_histStart = 0;

    bool m_capturing = false;
    Capture m_current;
    uint64_t m_filled = 0;  // scans of m_current so far
    uint32_t m_done = 0;
    std::deque<Capture> m_ready;
};

}  // namespace dq4410::capture
