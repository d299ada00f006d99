// Checks scans of the simulator's `counter` signal (channel c = first + c × 512,
// +1 per scan, mod 8192) as they stream past: scans lost, repeated, misplaced.
#pragma once

#include <cstdint>

namespace dq4410::bench {

class CounterCheck {
public:
    explicit CounterCheck(unsigned channels) : m_channels(channels) {}

    // `scans` scans of interleaved codes.
    void Feed(const uint32_t* codes, uint64_t scans) {
        for (uint64_t s = 0; s < scans; ++s) {
            const uint32_t* scan = codes + s * m_channels;
            const uint32_t v0 = scan[0] & 0x1FFF;
            if (m_started) {
                const uint32_t ahead = (v0 - m_next) & 0x1FFF;
                if (ahead != 0 && ahead < 4096) lost += ahead;
                if (ahead >= 4096) repeated += 8192 - ahead;
            }
            for (unsigned c = 1; c < m_channels; ++c)
                if ((scan[c] & 0x1FFF) != ((v0 + c * 512u) & 0x1FFF)) ++misplaced;
            m_next = (v0 + 1) & 0x1FFF;
            m_started = true;
            ++this->scans;
        }
    }

    bool Clean() const { return lost == 0 && repeated == 0 && misplaced == 0; }

    uint64_t scans = 0, lost = 0, repeated = 0, misplaced = 0;

private:
    unsigned m_channels;
    uint32_t m_next = 0;
    bool m_started = false;
};

}  // namespace dq4410::bench
