// Bare samples for a program at the other end of a pipe: no header, one
// little-endian value per sample, in scan order. Volts as 32-bit floats, or
// the raw codes as 32-bit unsigned integers (as a recording holds them).
// What the samples are (rate, range, channels) the reader is told another
// way, such as by the command line that started the stream.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace formats {

class RawWriter : public SampleWriter {
public:
    RawWriter(RecordingInfo info, ToVolts toVolts);
    ~RawWriter() override;

    bool Open(const std::string& path) override;
    bool Attach(std::FILE* stream) override;
    bool Write(const std::uint32_t* codes, std::uint64_t scans) override;
    bool Checkpoint() override;
    bool Finish() override;

private:
    bool Put(const void* data, std::size_t size);

    std::FILE* m_out = nullptr;
    bool m_owned = false;
    std::vector<double> m_volts;
    std::vector<float> m_floats;
};

}  // namespace formats
