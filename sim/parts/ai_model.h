// The analog-input side of the simulated card: front-end register words, the
// acquisition record, run control, the sample clock with its FIFO, the
// trigger line and the input signals.
//
// Timeline of a run: start clears the FIFO; the clock (40 MHz / divider
// words per second, all channels together) then produces 512 settling words
// followed by scans of the channels first..last. With byte 3 bit 1 of the
// record set the clock only runs when the trigger allows it: after the first
// matching edge (bit 3 clear, polarity bit 4), or while the line is at the
// matching level (bit 3 set). Scans that find the FIFO full are dropped whole
// and counted; the counter signal then shows the gap. With `fast` the clock
// is not paced: each read gets what it asks for at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "ai_signal.h"
#include "wire/protocol.h"

namespace dq4410::sim {

// What the analog inputs can be wired to on the card's output side: the
// volts of an AO channel (`ai<c>=ao<k>`) and the level of a digital output
// line (`trigger=do<k>`). The AI part hands these over at start() from the
// part that models the outputs; either may stay empty.
struct AIWiring {
    std::function<double(int)> aoVolts;  // AO channel k (0..3) now
    std::function<bool(int)> doLine;     // DO line k (0..15) now
};

class AIModel {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kChannels = wire::kAIChannelCount;
    static constexpr uint32_t kSettlingWords = wire::kSettlingSamples;
    static constexpr uint16_t kSettlingCode = 0x1000;  // mid-scale while settling
    // The longest a read sleeps before it looks at its host again.
    static constexpr std::chrono::microseconds kLongestWait{50000};

    AIModel(bool fast, uint32_t fifoWords);

    // A command packet of pipe 0 (register word, acquisition record, run
    // control); anything else is ignored. False for a packet not understood.
    bool onCommand(const uint8_t* packet, size_t length);

    // Fills `words` sample words (the whole transfer), waiting for the clock
    // as needed. False when cancelled() turns true before it is complete;
    // looked at under the model's lock before words are taken, so an
    // abandoned read takes none once the host has let go of it.
    bool read(uint16_t* out, size_t words, const std::function<bool()>& cancelled);

    void setTrigger(bool level);
    void setSignal(unsigned channel, const AISignal& signal);
    void setWiring(AIWiring wiring);
    // The trigger line follows DO line k (0..15); -1: set by setTrigger only.
    void setTriggerFromDo(int line);
    // The line changed at `at` (a line shared with other cards, which all see
    // the same instant): a clock the change opens runs from `at`, not from
    // whenever this call came, so cards on one line run scan for scan.
    void setTriggerAt(bool level, Clock::time_point at);
    // Port reset, unplug: the run ends.
    void stopRun();

    struct State {
        bool running = false;
        wire::AcqRecord record{};
        bool recordSeen = false;
        uint16_t frontEnd = 0;
        uint16_t constWord = 0;
        unsigned range = 0;
        unsigned terminal = 0;
        double rate = 0.0;  // aggregate, samples/s
        bool lowRate = false;
        uint64_t samplesSent = 0;
        uint64_t samplesDropped = 0;
        uint64_t fifoWords = 0;
        bool trigger = false;     // the line
        int triggerDo = -1;       // DO line it follows, or -1
        std::string triggerMode;  // none, rising, falling, high, low
        bool triggerWaiting = false;
        std::array<std::string, kChannels> signals;
        // When the clock began producing (start, or the trigger that opened
        // it), in microseconds of the simulator's clock; -1 before that.
        int64_t clockStartedUs = -1;
    };
    // Brings the clock up to now first, so the counters are current.
    State state();

private:
    struct Segment {
        uint64_t firstScan;
        uint64_t count;
    };

    // What the output side feeds in: AO volts and the DO line the trigger
    // follows, sampled without m_mutex, then applied under it.
    struct WiredInputs {
        std::array<double, 4> ao{};
        int triggerDo = -1;
        bool doLevel = false;
    };
    WiredInputs sampleWiredInputs() const;
    void applyWiredInputsLocked(const WiredInputs& in);

    void update(Clock::time_point now);  // advances the clock; under m_mutex
    void setTriggerLocked(bool level);
    void produce();
    bool gateOpen() const;
    void take(uint16_t* out, uint64_t words);
    uint16_t sampleWord(unsigned slot, uint64_t scan) const;
    double rateFromRecord() const;

    const bool m_fast;
    const uint64_t m_fifoCapacity;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;

    // Configuration as the host last wrote it.
    wire::AcqRecord m_record{};
    bool m_recordSeen = false;
    uint16_t m_frontEnd = wire::FrontEndWord(DQ4410_AI_RANGE_5V, wire::kTerminalSingleEnded);
    uint16_t m_constWord = 0;
    bool m_trigger = false;
    std::array<AISignal, kChannels> m_signals;
    AIWiring m_wiring;
    int m_triggerDo = -1;
    std::array<double, 4> m_aoVolts{};  // taken at each pass of a read and at each state

    // The run.
    bool m_running = false;
    unsigned m_first = 0, m_count = 1, m_range = 0;
    double m_rate = 0.0;
    bool m_edgeSeen = false;
    bool m_clockStarted = false;
    Clock::time_point m_clockStart{};
    Clock::time_point m_last{};
    double m_clocked = 0.0;  // words clocked since start
    uint64_t m_settlingProduced = 0, m_settlingRead = 0;
    uint64_t m_scansProduced = 0;
    std::deque<Segment> m_fifo;  // scans waiting for the host
    unsigned m_headSlot = 0;     // next channel slot of the front scan
    uint64_t m_fifoWords = 0;

    uint64_t m_sent = 0;
    uint64_t m_dropped = 0;
};

}  // namespace dq4410::sim
