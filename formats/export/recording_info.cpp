#include "recording_info.h"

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

std::string GapText(const Gap& gap) {
    return (gap.lost ? std::to_string(gap.lost) + " scans" : std::string("samples")) + " lost before scan " +
           std::to_string(gap.scan);
}

std::string ChannelName(unsigned channel) { return "ai" + std::to_string(channel); }

bool SampleWriter::Volts(const std::uint32_t* codes, std::size_t count, double* volts) {
    if (!m_toVolts || !m_toVolts(m_info.rangeCode, codes, count, volts))
        return Fail("range code " + std::to_string(m_info.rangeCode) + " has no volts");
    return true;
}

}  // namespace formats
