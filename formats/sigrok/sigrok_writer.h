// sigrok session files (.sr, "srzip" version 2), which PulseView and
// sigrok-cli open: a zip archive with a "version" member ("2"), a "metadata"
// member (an ini file: the sample rate, the analog channel count and each
// channel's name) and the samples as little-endian 32-bit floats in volts,
// one member per channel and chunk ("analog-1-<channel>-<chunk>", both
// counted from 1). What the format has no key for (range, card channel
// numbers, start time, first scan, gaps) goes into comment lines of the
// metadata. Written through minizip; members are stored, not deflated, so an
// export runs at the speed of the disk.
#pragma once

#include <string>
#include <vector>

#include "sample_writer.h"

namespace formats {

class SigrokWriter : public SampleWriter {
public:
    SigrokWriter(RecordingInfo info, ToVolts toVolts, std::uint64_t chunkScans = 131072);
    ~SigrokWriter() override;

    bool Open(const std::string& path) override;
    bool Write(const std::uint32_t* codes, std::uint64_t scans) override;
    bool Finish() override;

    // The metadata member's text.
    std::string Metadata() const;

private:
    bool Member(const std::string& name, const void* data, std::size_t size);
    bool FlushChunk();

    void* m_zip = nullptr;
    std::string m_path;
    std::uint64_t m_chunkScans;
    std::uint64_t m_buffered = 0;  // scans held in m_channels
    unsigned m_chunk = 0;          // chunks written
    std::vector<std::vector<float>> m_channels;
    std::vector<double> m_volts;
};

}  // namespace formats
