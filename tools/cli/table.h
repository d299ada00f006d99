// Scans as text: one row per scan, one column per channel, in volts (through
// the library's conversion) or raw codes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dq4410cli {

enum class TableFormat { Csv, Tsv };

// "csv" or "tsv"; throws UsageError otherwise.
TableFormat ParseTableFormat(const std::string& text);

class TableWriter {
public:
    TableWriter(std::FILE* out, TableFormat format, unsigned firstChannel, unsigned channels,
                unsigned rangeCode, bool codes);
    // "ch0,ch1,...".
    void WriteHeader();
    // `scans` scans of interleaved codes.
    void WriteScans(const uint32_t* codes, uint64_t scans);
    // Flushes; throws when the output failed (a full disk, a closed pipe).
    void Finish();

private:
    std::FILE* m_out;
    char m_separator;
    unsigned m_first;
    unsigned m_channels;
    unsigned m_range;
    bool m_codes;
    std::vector<double> m_volts;
    std::string m_line;
};

}  // namespace dq4410cli
