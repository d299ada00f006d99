#include "export_format.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "card.h"
#include "dq4410.h"
#include "messages.h"

namespace dq4410cli {

formats::ToVolts LibraryVolts() {
    return [](unsigned range, const std::uint32_t* codes, std::size_t count, double* volts) {
        while (count > 0) {
            const unsigned n = unsigned(std::min<std::size_t>(count, UINT_MAX / 2));
            unsigned converted = 0;
            if (DQ4410_AI_ConvLsbToVolt(range, codes, n, volts, n, &converted) != 0 || converted != n)
                return false;
            codes += n;
            volts += n;
            count -= n;
        }
        return true;
    };
}

const formats::FormatInfo& ChooseFormat(const std::string& given, const std::string& path,
                                        const char* fallback) {
    if (!given.empty()) {
        if (const formats::FormatInfo* f = formats::FindFormat(given)) return *f;
        throw UsageError(Format(_("--format %s: one of %s"), given.c_str(),
                                formats::FormatNames().c_str()));
    }
    if (const formats::FormatInfo* f = formats::FormatOfPath(path)) return *f;
    return *formats::FindFormat(fallback);
}

const formats::FormatInfo& RecordFormat(const std::string& given, const std::string& output) {
    const formats::FormatInfo& f = ChooseFormat(given, given.empty() ? output : std::string(), "dat");
    if (f.format == formats::Format::Sigrok)
        throw UsageError(
            _("--format sr: a sigrok session is written in one piece at the end, so a run cut "
              "short would leave nothing; record to .h5 or .dat and convert it with dq4410 dat "
              "export"));
    return f;
}

void AddRecordFormatOption(CLI::App* sub, std::string& format) {
    sub->add_option("--format", format,
                    _("dat (what Morvik replays), h5 (HDF5, written in whole chunks: a run cut short keeps "
                      "every chunk flushed), wav, csv or tsv; default: by the extension of -o, else dat"));
}

void OpenWriter(formats::SampleWriter& writer, const formats::FormatInfo& format, OutputFile* out) {
    if (!format.streams && (!out || out->inPlace()))
        throw UsageError(Format(
            _("--format %s writes a file it must seek in: give -o FILE (a regular file)"), format.name));
    bool ok;
    if (!out) {
        ok = writer.Attach(stdout);
    } else if (!format.streams) {
        ok = writer.Open(out->writePath());
    } else {
        ok = writer.Attach(out->stream());
    }
    if (!ok) ThrowWriterFailure(writer, out ? out->path() : "stdout");
}

void ThrowWriterFailure(const formats::SampleWriter& writer, const std::string& name) {
    throw LibraryError(DQ4410_ERR_FILE_CREATE, name + ": " + writer.error());
}

}  // namespace dq4410cli
