/*
 * Writes samples as text, one row per scan, with a separator between columns. Open() and Attach()
 * both send the heading out first; Open() only adds a file that the writer itself must close.
 * Write() cuts its input into chunks, and WriteChunk() formats each one in memory and passes it to
 * Put() in one piece. m_scans carries the row position from one chunk to the next, which keeps the
 * time column continuous across calls. Finish() flushes, and closes the stream only if the writer
 * owns it.
 */
#include "table_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace formats {

namespace {

// Rows are built a chunk at a time: memory stays small for any length.
constexpr std::uint64_t kChunkScans = 4096;

}  // namespace

// Puts a space between groups of three digits before the decimal point: 1234567 becomes "1 234
// 567" and -1234.5 becomes "-1 234.5". Whole numbers below 1e15 are printed in full, others to six
// significant digits.
std::string GroupDigits(double value) {
    char text[64];
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else std::snprintf(text, sizeof text, "%.6g", value);
    const std::string s = text;
    // A number in exponent form has no long run of digits to group.
    if (s.find('e') != std::string::npos) return s;
    const std::size_t point = std::min(s.find('.'), s.size());
    const std::size_t start = s[0] == '-' ? 1 : 0;
    std::string grouped;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The test against start stops a space from following the minus sign: -123456 has six
        // digits after the sign, which would otherwise count as a group boundary.
        if (i > start && i < point && (point - i) % 3 == 0) grouped += ' ';
        grouped += s[i];
    }
    return grouped;
}

TableWriter::TableWriter(RecordingInfo info, ToVolts toVolts, char separator)
    : SampleWriter(std::move(info), std::move(toVolts)), m_separator(separator) {
    // WriteChunk() divides by the rate, so without a positive one the time column is dropped.
    // Changing m_info itself keeps the heading and the rows in agreement.
    if (!(m_info.rate > 0)) m_info.timeColumn = false;
}

TableWriter::~TableWriter() {
    if (m_owned && m_out) std::fclose(m_out);
}

std::string TableWriter::Head() const {
    std::string text;
    const RecordingInfo& i = m_info;
    if (i.comments) {
        if (!i.source.empty()) text += "# source: " + i.source + "\n";
        if (!i.start.empty()) text += "# start: " + i.start + "\n";
        if (i.rate > 0) text += "# rate: " + GroupDigits(i.rate) + " samples/s per channel\n";
        text += "# range: " + RangeLabel(i.rangeCode) + " (code " + std::to_string(i.rangeCode) + ")\n";
        std::string channels;
        bool span = !i.channels.empty();
        // Consecutive channels are shortened to a span: 0,1,2,3 is written "0-3", while 0,2 stays
        // a list.
        for (std::size_t c = 1; c < i.channels.size(); ++c)
            span = span && i.channels[c] == i.channels[c - 1] + 1;
        if (span) channels = std::to_string(i.channels.front()) + "-" + std::to_string(i.channels.back());
        else
            for (unsigned ch : i.channels) channels += (channels.empty() ? "" : ",") + std::to_string(ch);
        text += "# channels: " + channels + " (" + std::to_string(i.channels.size()) + ")\n";
        if (i.firstScan > 0) text += "# first scan: " + std::to_string(i.firstScan) + "\n";
        for (const Gap& g : i.gaps) text += "# gap: " + GapText(g) + "\n";
        text += std::string("# values: ") + (i.codes ? "raw 13-bit codes" : "volts") +
                (!i.timeColumn    ? ""
                 : i.timeFromScan ? "; time: seconds from the trigger scan"
                                  : "; time: seconds since scan 0") +
                "\n";
        for (const std::string& note : i.notes) text += "# " + note + "\n";
    }
    std::string names;
    if (i.timeColumn) names = "time_s";
    for (unsigned ch : i.channels) {
        if (!names.empty()) names.push_back(m_separator);
        names += ChannelName(ch) + (i.codes ? "_code" : "_V");
    }
    return text + names + "\n";
}

bool TableWriter::Open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Fail(path + ": " + std::strerror(errno));
    // Set before Attach(), so that the destructor still closes the file if writing the heading
    // fails.
    m_owned = true;
    return Attach(f);
}

// Leaves m_owned alone: a stream passed in by the caller is flushed at the end but never closed
// here.
bool TableWriter::Attach(std::FILE* stream) {
    m_out = stream;
    return Put(Head());
}

bool TableWriter::Put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), m_out) != text.size())
        return Fail(std::string("output: ") + std::strerror(errno));
    return true;
}

bool TableWriter::Write(const std::uint32_t* codes, std::uint64_t scans) {
    if (!m_out) return Fail("not open");
    const std::size_t n = m_info.ChannelCount();
    while (scans > 0) {
        const std::uint64_t chunk = std::min(scans, kChunkScans);
        if (!WriteChunk(codes, chunk)) return false;
        codes += chunk * n;
        scans -= chunk;
    }
    return true;
}

bool TableWriter::WriteChunk(const std::uint32_t* codes, std::uint64_t scans) {
    const std::size_t n = m_info.ChannelCount();
    const std::size_t count = std::size_t(scans) * n;
    // Raw codes need no conversion, so a range without volts can still be exported as codes.
    if (!m_info.codes) {
        m_volts.resize(count);
        if (!Volts(codes, count, m_volts.data())) return false;
    }
    m_text.clear();
    char number[64];
    // Rows are numbered by their scan in the source, not in this file.
    const std::uint64_t first = m_info.firstScan + m_scans;
    for (std::uint64_t s = 0; s < scans; ++s) {
        if (m_info.timeColumn) {
            // At 1000 samples/s with firstScan 4000, the third row is scan 4002 and gets 4.002000;
            // counted from a trigger at scan 4010 it gets -0.008000. The subtraction is done in
            // doubles because unsigned scan numbers would wrap before the trigger.
            const double zero = m_info.timeFromScan ? double(m_info.timeZeroScan) : 0.0;
            // std::to_chars ignores the locale, so the decimal mark is a point everywhere and
            // cannot clash with a comma separator.
            const auto r = std::to_chars(number, number + sizeof number,
                                         (double(first + s) - zero) / m_info.rate, std::chars_format::fixed,
                                         6);
            m_text.append(number, r.ptr);
        }
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t i = std::size_t(s) * n + c;
            if (c || m_info.timeColumn) m_text.push_back(m_separator);
            const auto r = m_info.codes ? std::to_chars(number, number + sizeof number, codes[i])
                                        : std::to_chars(number, number + sizeof number, m_volts[i],
                                                        std::chars_format::fixed, 6);
            m_text.append(number, r.ptr);
        }
        m_text.push_back('\n');
    }
    if (!Put(m_text)) return false;
    // Advanced only once the whole chunk was accepted, since the next chunk's times start from it.
    m_scans += scans;
    return true;
}

bool TableWriter::Checkpoint() {
    if (!m_out) return Fail("not open");
    // Output is buffered, so a full disk may show only on this flush; ferror() also catches an
    // error left by an earlier write.
    if (std::fflush(m_out) != 0 || std::ferror(m_out))
        return Fail(std::string("output: ") + std::strerror(errno));
    return true;
}

bool TableWriter::Finish() {
    if (!m_out) return Fail("not open");
    // Flushing first reports late write errors on a caller's stream as well, which is not closed
    // below.
    bool ok = Checkpoint();
    if (m_owned) {
        if (std::fclose(m_out) != 0 && ok) ok = Fail(std::string("output: ") + std::strerror(errno));
        m_owned = false;
    }
    // Later calls to Write(), Checkpoint() or Finish() now fail with "not open", and the
    // destructor has nothing left to close.
    m_out = nullptr;
    return ok;
}

}  // namespace formats
