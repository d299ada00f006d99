#include "recording_info.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "sample_writer.h"

namespace formats {

std::string RangeLabel(unsigned rangeCode) {
    switch (rangeCode) {
    case 0:
        return "-5..+5 V";
    case 1:
        return "-10..+10 V";
    case 2:
        return "-2.5..+2.5 V";
    case 3:
        return "0..+10 V";
    default:
        return "unknown";
    }
}

bool RangeScale(unsigned rangeCode, double* scale, double* offset) {
    // The conversion's own constants: span / 8191 a step, code 0 the bottom.
    switch (rangeCode) {
    case 0:
        *scale = 10.0 / 8191.0, *offset = -5.0;
        return true;
    case 1:
        *scale = 20.0 / 8191.0, *offset = -10.0;
        return true;
    case 2:
        *scale = 5.0 / 8191.0, *offset = -2.5;
        return true;
    case 3:
        *scale = 0.0012208521548040532, *offset = 0.0;
        return true;
    default:
        return false;
    }
}

std::vector<std::uint64_t> ReadGapFile(const std::string& recordingPath) {
    std::vector<std::uint64_t> gaps;
    std::ifstream in(recordingPath + ".gaps.txt");
    std::string line;
    // A gap file is a few lines; anything far larger is not one.
    for (std::size_t n = 0; n < 1000000 && std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        std::uint64_t scan = 0;
        const auto r = std::from_chars(line.data(), line.data() + line.size(), scan);
        if (r.ec == std::errc() && (r.ptr == line.data() + line.size() || *r.ptr == '\t' || *r.ptr == ' '))
            gaps.push_back(scan);
    }
    std::sort(gaps.begin(), gaps.end());
    gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
    return gaps;
}

std::string GapText(const Gap& gap) {
    return (gap.lost ? std::to_string(gap.lost) + " scans" : std::string("samples")) +
           " lost before scan " + std::to_string(gap.scan);
}

std::string ChannelName(unsigned channel) { return "ai" + std::to_string(channel); }

bool SampleWriter::Volts(const std::uint32_t* codes, std::size_t count, double* volts) {
    if (!m_toVolts || !m_toVolts(m_info.rangeCode, codes, count, volts))
        return Fail("range code " + std::to_string(m_info.rangeCode) + " has no volts");
    return true;
}

}  // namespace formats
