// The native recording (.dat) behind the common writer interface, for the
// programs that pick a format from the table: the shared datfile::Writer
// writes it, byte for byte as everywhere else. A recording holds a span of
// consecutive channels and a whole number of samples per second.
#pragma once

#include "dat_writer.h"
#include "sample_writer.h"

namespace formats {

class DatSampleWriter : public SampleWriter {
public:
    DatSampleWriter(RecordingInfo info, ToVolts toVolts);
    ~DatSampleWriter() override;

    bool Open(const std::string& path) override;
    bool Attach(std::FILE* stream) override;
    bool Write(const std::uint32_t* codes, std::uint64_t scans) override;
    bool Finish() override;

private:
    bool Begin();
    bool Failed();

    datfile::Writer m_writer;
    std::FILE* m_stream = nullptr;
};

}  // namespace formats
