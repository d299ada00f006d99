// What every exported file says about its samples: the card channels of its
// columns, the input range, the rate, when scan 0 was taken, where in the
// source the first scan written sits, and the scans a run lost. Each writer
// keeps as much of it as its format has room for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace formats {

// Scans lost in a run: `lost` scans were missing before scan `scan` (counted
// in the file's own scans); 0 when how many is not known.
struct Gap {
    std::uint64_t scan = 0;
    std::uint64_t lost = 0;
};

struct RecordingInfo {
    std::vector<unsigned> channels;  // card channel of each column, in scan order
    unsigned rangeCode = 0;
    double rate = 0;              // samples per second per channel; 0 when unknown
    std::string start;            // wall-clock time of the file's first scan (ISO 8601), or empty
    std::uint64_t firstScan = 0;  // index of the first scan written in its source
    std::string source;           // "run.dat", "dq4410 read, card 0"
    std::vector<Gap> gaps;
    bool codes = false;      // tables only: raw codes instead of volts
    bool timeColumn = true;  // tables only: a first column of seconds
    bool comments = true;    // tables only: the metadata lines above the column names
    // Tables only: the time column counts from this scan (a trigger's) instead
    // of scan 0, and further comment lines follow the others.
    bool timeFromScan = false;
    std::uint64_t timeZeroScan = 0;
    std::vector<std::string> notes;

    std::size_t ChannelCount() const { return channels.size(); }
};

// Turns `count` raw sample words into volts for the recording's range, as the
// library's conversion does; false when the range has no volts.
using ToVolts =
    std::function<bool(unsigned rangeCode, const std::uint32_t* codes, std::size_t count, double* volts)>;

// The range's label in the card model, "-10..+10 V" ("0..+10 V"), or
// "unknown" for a code the card does not have.
std::string RangeLabel(unsigned rangeCode);
// Volts of code c = c × scale + offset (to within a unit in the last place of
// a double); false for a range code without volts.
bool RangeScale(unsigned rangeCode, double* scale, double* offset);
// "12 scans lost before scan 4000", or "samples lost before scan 4000".
std::string GapText(const Gap& gap);
// The scans after which a recording lost samples, from the gap file Morvik
// writes beside it ("run.dat" -> "run.dat.gaps.txt": one line per gap, the
// scan first, tab-separated; "#" lines are comments), sorted, each once.
// Empty when there is no such file.
std::vector<std::uint64_t> ReadGapFile(const std::string& recordingPath);
// "ai0".."ai15": the name a channel has in every exported file.
std::string ChannelName(unsigned channel);

}  // namespace formats
