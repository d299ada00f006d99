// Scans as text for the commands that print them (read, the triggered
// captures): the shared CSV/TSV dialect of formats/table (comment lines,
// "time_s,ai0_V,..." column names, fixed-notation times), with the tool's
// way of reporting a failed output (LibraryError).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "table_writer.h"

namespace dq4410cli {

enum class TableFormat { Csv, Tsv };

// "csv" or "tsv"; throws UsageError otherwise.
TableFormat ParseTableFormat(const std::string& text);

struct TableLayout {
    bool comments = true;    // the "# " lines
    bool time = false;       // a first column of seconds since scan 0
    double rate = 0;         // samples/s per channel (0: unknown, no time column)
    std::string source;      // "dq4410 read, card 0" / "run.dat"
    std::string start;       // wall-clock time of scan 0, empty when unknown
    uint64_t firstScan = 0;  // index of the first scan written (dat export --from)
    // A channel list (-c 0,3,7): the columns' channel numbers; empty for the
    // consecutive channels from firstChannel.
    std::vector<unsigned> channelNumbers;
    // A capture: the time column counts from this scan (the trigger's), and
    // more "# " lines say where the trigger was.
    bool timeFromScan = false;
    uint64_t timeZeroScan = 0;
    std::vector<std::string> notes;
};

class TableWriter {
public:
    TableWriter(std::FILE* out, TableFormat format, unsigned firstChannel, unsigned channels,
                unsigned rangeCode, bool codes, TableLayout layout = {});
    // The comment lines, then "time_s,ai0_V,ai1_V,...".
    void WriteHeader();
    // `scans` scans of interleaved codes.
    void WriteScans(const uint32_t* codes, uint64_t scans);
    // Flushes; throws when the output failed (a full disk, a closed pipe).
    void Finish();

private:
    [[noreturn]] void Throw();

    std::FILE* m_out;
    std::unique_ptr<formats::TableWriter> m_writer;
};

// The local time now as ISO 8601 with its offset, to the millisecond.
std::string NowIso8601();

}  // namespace dq4410cli
