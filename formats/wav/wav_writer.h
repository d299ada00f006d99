// WAV, 32-bit IEEE float: one WAV channel per card channel, volts as
// samples, the per-channel rate (rounded to whole hertz, as WAV keeps it) as
// the sample rate. The exact rate, range, channel numbers, start time, first
// scan and gaps go into the LIST/INFO comment (ICMT) before the samples.
// To a regular file the sizes are put right at the end; down a pipe they are
// left at the "unknown length" value that sox and most readers take as "read
// to the end".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace formats {

class WavWriter : public SampleWriter {
public:
    WavWriter(RecordingInfo info, ToVolts toVolts);
    ~WavWriter() override;

    bool Open(const std::string& path) override;
    bool Attach(std::FILE* stream) override;
    bool Write(const std::uint32_t* codes, std::uint64_t scans) override;
    bool Checkpoint() override;
    bool Finish() override;

    // The comment put in the file: "key=value" items, "; " between them.
    std::string Comment() const;

private:
    bool Begin();
    bool Put(const void* data, std::size_t size);
    bool PatchSizes();

    std::FILE* m_out = nullptr;
    bool m_owned = false;
    long m_riffSizeAt = -1;  // offsets of the two sizes a regular file gets at the end
    long m_dataSizeAt = -1;
    long m_factAt = -1;
    std::uint64_t m_dataBytes = 0;
    std::vector<double> m_volts;
    std::vector<float> m_samples;
};

}  // namespace formats
