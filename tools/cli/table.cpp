#include "table.h"

#include <sys/time.h>

#include <ctime>

#include "args.h"
#include "card.h"
#include "messages.h"
#include "dq4410.h"
#include "export_format.h"

namespace dq4410cli {

TableFormat ParseTableFormat(const std::string& text) {
    if (text == "csv") return TableFormat::Csv;
    if (text == "tsv") return TableFormat::Tsv;
    throw UsageError(Format(_("format '%s': csv or tsv"), text.c_str()));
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
    // Seconds and milliseconds come from one clock reading, so they agree. The division cuts
    // rather than rounds: 987654 microseconds give .987, and 7000 give .007.
    std::snprintf(text, sizeof text, "%s.%03ld%s", date, long(tv.tv_usec / 1000), zone);
    return text;
}

TableWriter::TableWriter(std::FILE* out, TableFormat format, unsigned firstChannel, unsigned channels,
                         unsigned rangeCode, bool codes, TableLayout layout)
    : m_out(out) {
    formats::RecordingInfo info;
    if (layout.channelNumbers.empty())
        for (unsigned c = 0; c < channels; ++c) info.channels.push_back(firstChannel + c);
    else info.channels = layout.channelNumbers;
    info.rangeCode = rangeCode;
    info.rate = layout.rate;
    info.start = layout.start;
    info.firstScan = layout.firstScan;
    info.source = layout.source;
    info.codes = codes;
    info.timeColumn = layout.time;
    info.comments = layout.comments;
    info.timeFromScan = layout.timeFromScan;
    info.timeZeroScan = layout.timeZeroScan;
    info.notes = layout.notes;
    m_writer = std::make_unique<formats::TableWriter>(std::move(info), LibraryVolts(),
                                                      format == TableFormat::Csv ? ',' : '\t');
}

void TableWriter::Throw() {
    const std::string& why = m_writer->error();
    if (why.rfind("range code", 0) == 0) throw LibraryError(DQ4410_ERR_RANGE, why);
    throw LibraryError(DQ4410_ERR_FILE_CREATE, why);
}

void TableWriter::WriteHeader() {
    if (!m_writer->Attach(m_out)) Throw();
}

void TableWriter::WriteScans(const uint32_t* codes, uint64_t scans) {
    if (!m_writer->Write(codes, scans)) Throw();
}

void TableWriter::Finish() {
    if (!m_writer->Checkpoint()) Throw();
}

}  // namespace dq4410cli
