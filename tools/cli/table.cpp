#include "table.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "card.h"
#include "dq4410.h"

namespace dq4410cli {

TableFormat ParseTableFormat(const std::string& text) {
    if (text == "csv") return TableFormat::Csv;
    if (text == "tsv") return TableFormat::Tsv;
    throw UsageError("format '" + text + "': csv or tsv");
}

TableWriter::TableWriter(std::FILE* out, TableFormat format, unsigned firstChannel, unsigned channels,
                         unsigned rangeCode, bool codes)
    : m_out(out), m_separator(format == TableFormat::Csv ? ',' : '\t'), m_first(firstChannel),
      m_channels(channels), m_range(rangeCode), m_codes(codes) {}

void TableWriter::WriteHeader() {
    m_line.clear();
    for (unsigned c = 0; c < m_channels; ++c) {
        if (c) m_line.push_back(m_separator);
        m_line += "ch" + std::to_string(m_first + c);
    }
    m_line.push_back('\n');
    std::fwrite(m_line.data(), 1, m_line.size(), m_out);
}

void TableWriter::WriteScans(const uint32_t* codes, uint64_t scans) {
    const uint64_t n = scans * m_channels;
    if (!m_codes) {
        m_volts.resize(n);
        unsigned converted = 0;
        Check(DQ4410_AI_ConvLsbToVolt(m_range, codes, unsigned(n), m_volts.data(), unsigned(n), &converted),
              "range code " + std::to_string(m_range));
    }
    char number[64];
    for (uint64_t s = 0; s < scans; ++s) {
        m_line.clear();
        for (unsigned c = 0; c < m_channels; ++c) {
            const uint64_t i = s * m_channels + c;
            if (c) m_line.push_back(m_separator);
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
