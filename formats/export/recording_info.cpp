/*
 * Supplies the facts and conversions that the exporters share. The range functions look a code up
 * in the card model and treat an unknown one as an ordinary result. ReadGapFile() parses the text
 * file beside a recording, and SampleWriter::Volts() runs the conversion a writer was given,
 * turning a refusal into its error message.
 */
#include "recording_info.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "sample_writer.h"
#include "wire/card_model.h"

namespace formats {

std::string RangeLabel(unsigned rangeCode) {
    const dq4410::wire::AIRange* r = dq4410::wire::FindAIRange(rangeCode);
    return r != nullptr ? r->label : "unknown";
}

bool RangeScale(unsigned rangeCode, double* scale, double* offset) {
    // The conversion's own constants: span / 8191 a step, code 0 the bottom.
    const dq4410::wire::AIRange* r = dq4410::wire::FindAIRange(rangeCode);
    if (r == nullptr) return false;
    *scale = dq4410::wire::Span(*r) / double(dq4410::wire::kAICodeMax), *offset = r->lower;
    return true;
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
        // The number must end the line or be followed by a tab or space: "4000 12" gives 4000,
        // while "4000x" and a number too large for 64 bits are skipped.
        if (r.ec == std::errc() && (r.ptr == line.data() + line.size() || *r.ptr == '\t' || *r.ptr == ' '))
            gaps.push_back(scan);
    }
    std::sort(gaps.begin(), gaps.end());
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    gaps.erase(std::unique(gaps.begin(), gaps.end()), gaps.end());
    return gaps;
}

std::string GapText(const Gap& gap) {
    return (gap.lost ? std::to_string(gap.lost) + " scans" : std::string("samples")) +
           " lost before scan " + std::to_string(gap.scan);
}

std::string ChannelName(unsigned channel) { return "ai" + std::to_string(channel); }

bool SampleWriter::Volts(const std::uint32_t* codes, std::size_t count, double* volts) {
    // Testing for an empty function first matters because calling one throws.
    if (!m_toVolts || !m_toVolts(m_info.rangeCode, codes, count, volts))
        return Fail("range code " + std::to_string(m_info.rangeCode) + " has no volts");
    return true;
}

}  // namespace formats
