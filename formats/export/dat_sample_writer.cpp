/*
 * Fits a recording's channels and rate into the fixed header, then passes raw codes unchanged to
 * datfile::Writer. Open and Attach both end in Begin, which writes the header, so one of them must
 * succeed before Write; Finish comes last. Failures return false through Fail with the errno text.
 */
#include "dat_sample_writer.h"

#include <cmath>
#include <cstring>

namespace formats {

DatSampleWriter::DatSampleWriter(RecordingInfo info, ToVolts toVolts)
    : SampleWriter(std::move(info), std::move(toVolts)) {}

DatSampleWriter::~DatSampleWriter() = default;

bool DatSampleWriter::Failed() {
    return Fail(std::string("write failed: ") + std::strerror(m_writer.error()));
}

bool DatSampleWriter::Begin() {
    const auto& ch = m_info.channels;
    if (ch.empty() || ch.back() > 15) return Fail("a recording holds channels 0..15");
    // The header keeps only first and last, so channels 3 and 5 would read back as three channels,
    // 3 to 5.
    for (std::size_t c = 1; c < ch.size(); ++c)
        if (ch[c] != ch[c - 1] + 1) return Fail("a recording (.dat) holds consecutive channels only");
    if (m_info.rate != std::floor(m_info.rate) || m_info.rate < 0 || m_info.rate > 4294967295.0)
        return Fail("a recording (.dat) keeps whole samples per second");
    datfile::Header h;
    h.firstChannel = ch.front();
    h.lastChannel = ch.back();
    h.rangeCode = m_info.rangeCode;
    h.sampleRate = std::uint32_t(m_info.rate);
    return m_writer.WriteHeader(h) ? true : Failed();
}

bool DatSampleWriter::Open(const std::string& path) {
    if (!m_writer.Create(path)) return Fail(path + ": " + std::strerror(m_writer.error()));
    return Begin();
}

bool DatSampleWriter::Attach(std::FILE* stream) {
    // Buffered stdio bytes must leave first, because the writer bypasses the stream and uses its
    // descriptor directly.
    std::fflush(stream);
    m_stream = stream;
    m_writer.Attach(fileno(stream));
    return Begin();
}

bool DatSampleWriter::Write(const std::uint32_t* codes, std::uint64_t scans) {
    if (!m_writer.AppendScans(codes, scans)) return Failed();
    m_scans += scans;
    return true;
}

bool DatSampleWriter::Finish() {
    // An attached stream stays the caller's, so it is synced but not closed.
    if (m_stream) return m_writer.Sync() ? true : Failed();
    return m_writer.Finish() ? true : Failed();
}

}  // namespace formats
