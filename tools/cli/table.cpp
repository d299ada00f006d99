#include "table.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "args.h"
#include "card.h"
#include "dq4410.h"

namespace dq4410cli {

namespace {

// Volts are converted a chunk at a time: the memory stays small for any read.
constexpr uint64_t kChunkScans = 4096;

}  // namespace

TableFormat ParseTableFormat(const std::string& text) {
    if (text == "csv") return TableFormat::Csv;
    if (text == "tsv") return TableFormat::Tsv;
    throw UsageError("format '" + text + "': csv or tsv");
}

std::string NowIso8601() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char date[40], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[96];
    std::snprintf(text, sizeof text, "%s.%03ld%s", date, long(tv.tv_usec / 1000), zone);
    return text;
}

TableWriter::TableWriter(std::FILE* out, TableFormat format, unsigned firstChannel, unsigned channels,
                         unsigned rangeCode, bool codes, TableLayout layout)
    : m_out(out), m_separator(format == TableFormat::Csv ? ',' : '\t'), m_first(firstChannel),
      m_channels(channels), m_range(rangeCode), m_codes(codes), m_layout(std::move(layout)),
      m_nextScan(m_layout.firstScan) {
    if (!(m_layout.rate > 0)) m_layout.time = false;
}

void TableWriter::WriteHeader() {
    std::string text;
    if (m_layout.comments) {
        if (!m_layout.source.empty()) text += "# source: " + m_layout.source + "\n";
        if (!m_layout.start.empty()) text += "# start: " + m_layout.start + "\n";
        if (m_layout.rate > 0) text += "# rate: " + GroupDigits(m_layout.rate) + " samples/s per channel\n";
        text += "# range: " + AiRangeLabel(m_range) + " (code " + std::to_string(m_range) + ")\n";
        text += "# channels: " + ChannelsLabel() + " (" + std::to_string(m_channels) + ")\n";
        text += std::string("# values: ") + (m_codes ? "raw 13-bit codes" : "volts") +
                (!m_layout.time          ? ""
                 : m_layout.timeFromScan ? "; time: seconds from the trigger scan"
                                         : "; time: seconds since scan 0") +
                "\n";
        for (const std::string& note : m_layout.notes) text += "# " + note + "\n";
    }
    std::string names;
    if (m_layout.time) names = "time";
    for (unsigned c = 0; c < m_channels; ++c) {
        if (!names.empty()) names.push_back(m_separator);
        names += "ch" + std::to_string(ChannelNumber(c));
    }
    text += names + "\n";
    std::fwrite(text.data(), 1, text.size(), m_out);
}

unsigned TableWriter::ChannelNumber(unsigned column) const {
    return m_layout.channelNumbers.empty() ? m_first + column : m_layout.channelNumbers[column];
}

std::string TableWriter::ChannelsLabel() const {
    if (m_layout.channelNumbers.empty())
        return std::to_string(m_first) + "-" + std::to_string(m_first + m_channels - 1);
    std::string list;
    for (unsigned c : m_layout.channelNumbers) list += (list.empty() ? "" : ",") + std::to_string(c);
    return list;
}

void TableWriter::WriteScans(const uint32_t* codes, uint64_t scans) {
    while (scans > 0) {
        const uint64_t n = std::min(scans, kChunkScans);
        WriteChunk(codes, n);
        codes += n * m_channels;
        scans -= n;
    }
}

void TableWriter::WriteChunk(const uint32_t* codes, uint64_t scans) {
    const uint64_t n = scans * m_channels;
    if (!m_codes) {
        m_volts.resize(n);
        unsigned converted = 0;
        Check(DQ4410_AI_ConvLsbToVolt(m_range, codes, unsigned(n), m_volts.data(), unsigned(n), &converted),
              "range code " + std::to_string(m_range));
    }
    char number[64];
    for (uint64_t s = 0; s < scans; ++s, ++m_nextScan) {
        m_line.clear();
        if (m_layout.time) {
            const double zero = m_layout.timeFromScan ? double(m_layout.timeZeroScan) : 0.0;
            const auto r = std::to_chars(number, number + sizeof number,
                                         (double(m_nextScan) - zero) / m_layout.rate,
                                         std::chars_format::fixed, 6);
            m_line.append(number, r.ptr);
        }
        for (unsigned c = 0; c < m_channels; ++c) {
            const uint64_t i = s * m_channels + c;
            if (c || m_layout.time) m_line.push_back(m_separator);
            const auto r = m_codes ? std::to_chars(number, number + sizeof number, codes[i])
                                   : std::to_chars(number, number + sizeof number, m_volts[i],
                                                   std::chars_format::fixed, 6);
            m_line.append(number, r.ptr);
        }
        m_line.push_back('\n');
        if (std::fwrite(m_line.data(), 1, m_line.size(), m_out) != m_line.size()) Finish();
    }
}

void TableWriter::Finish() {
    if (std::fflush(m_out) != 0 || std::ferror(m_out))
        throw LibraryError(DQ4410_ERR_FILE_CREATE, std::string("output: ") + std::strerror(errno));
}

}  // namespace dq4410cli
