// Scans as text, one dialect for every program: "# key: value" comment lines
// (source, start, rate, range, channels, first scan, gaps, what the values
// are), then the column names with their units ("time_s,ai0_V,ai1_V", or
// "ai0_code" for raw codes), then one row per scan. Volts have six decimals,
// times are seconds in fixed notation; '.' is the decimal point in every
// locale. Comma- or tab-separated.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace formats {

class TableWriter : public SampleWriter {
public:
    TableWriter(RecordingInfo info, ToVolts toVolts, char separator);
    ~TableWriter() override;

    bool Open(const std::string& path) override;
    bool Attach(std::FILE* stream) override;
    bool Write(const std::uint32_t* codes, std::uint64_t scans) override;
    bool Finish() override;
    // Flushes what was written (a live stream's consumer sees each block).
    bool Checkpoint() override;

    // The comment lines and the column names, as Open writes them.
    std::string Head() const;

private:
    bool WriteChunk(const std::uint32_t* codes, std::uint64_t scans);
    bool Put(const std::string& text);

    char m_separator;
    std::FILE* m_out = nullptr;
    bool m_owned = false;
    std::vector<double> m_volts;
    std::string m_text;
};

// A number with its thousands apart: 15625 -> "15 625", 83333.3 -> "83 333.3".
std::string GroupDigits(double value);

}  // namespace formats
