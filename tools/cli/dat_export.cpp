// dq4410 dat export: a recording, or a part of it, in any export format.
// The file is read a chunk at a time, so memory stays the same for any size.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "args.h"
#include "card.h"
#include "commands.h"
#include "dat_file.h"
#include "export_format.h"
#include "messages.h"
#include "wire/card_model.h"

namespace dq4410cli {

namespace {

constexpr uint64_t kChunkScans = 16384;

struct ExportOptions {
    std::string file;
    std::string format;
    std::string from;
    std::string to;
    uint64_t count = 0;
    bool countGiven = false;
    std::string channels;
    bool codes = false;
    std::string output;
    bool force = false;
    bool time = false;
    bool noComments = false;
};

// "1000" (a scan) or "1.5s" (seconds from scan 0: the first scan at or after it).
uint64_t ParsePosition(const std::string& text, const char* option, double rate) {
    const bool seconds = !text.empty() && text.back() == 's';
    const std::string number = seconds ? text.substr(0, text.size() - 1) : text;
    char* end = nullptr;
    errno = 0;
    if (!seconds) {
        const unsigned long long v = number.empty() || number[0] == '-'
                                         ? 0
                                         : std::strtoull(number.c_str(), &end, 10);
        if (!end || *end != '\0' || errno != 0)
            throw UsageError(Format(_("%s %s: a scan number (1000) or seconds (1.5s)"), option,
                                    text.c_str()));
        return v;
    }
    const double v = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || !(v >= 0) || !std::isfinite(v))
        throw UsageError(Format(_("%s %s: a scan number (1000) or seconds (1.5s)"), option, text.c_str()));
    if (!(rate > 0))
        throw UsageError(Format(_("%s %s: the recording has no rate to count seconds by"), option,
                                text.c_str()));
    return uint64_t(std::ceil(v * rate - 1e-9));
}

// "3", "2-5", "2,4,7": card channels, each one the recording holds.
std::vector<unsigned> ParseChannelList(const std::string& text, const datfile::Header& h) {
    std::vector<unsigned> out;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const ChannelSpan span = ParseChannels(text.substr(at, comma - at));
        for (unsigned c = span.first; c <= span.last; ++c) {
            if (c < h.firstChannel || c > h.lastChannel)
                throw UsageError(
                    Format(_("--channels: channel %u is not in the recording, which holds %u-%u"), c,
                           h.firstChannel, h.lastChannel));
            out.push_back(c);
        }
        at = comma + 1;
    }
    return out;
}

// run.dat -> run.h5: beside the recording.
std::string BesideInput(const std::string& input, const char* extension) {
    const size_t slash = input.find_last_of('/');
    const size_t dot = input.find_last_of('.');
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? input.substr(0, dot)
                                 : input;
    return stem + extension;
}

int RunExport(const ExportOptions& o) {
    datfile::Reader reader;
    OpenRecording(reader, o.file);
    const datfile::Header& h = reader.header();
    const formats::FormatInfo& format = ChooseFormat(o.format, o.output, "csv");
    const bool table = format.format == formats::Format::Csv || format.format == formats::Format::Tsv;
    const uint64_t total = reader.scans();
    const uint64_t from = o.from.empty() ? 0 : ParsePosition(o.from, "--from", h.sampleRate);
    if (from > 0 && from >= total)
        throw UsageError(Format(_("--from %llu: past the end of %s, which holds %llu scans (0..%s)"),
                                static_cast<unsigned long long>(from), o.file.c_str(),
                                static_cast<unsigned long long>(total),
                                total ? std::to_string(total - 1).c_str() : _("none")));
    uint64_t end = total;
    if (!o.to.empty()) end = std::min(end, ParsePosition(o.to, "--to", h.sampleRate));
    if (o.countGiven) end = std::min(end, from + o.count);
    if (end < from) throw UsageError(_("--to: before --from"));
    if (o.codes && !table)
        throw UsageError(Format(_("--codes: only csv and tsv hold raw codes (--format %s)"), format.name));
    if ((format.needsVolts || (table && !o.codes)) && !dq4410::wire::FindAIRange(h.rangeCode))
        throw LibraryError(DQ4410_ERR_RANGE,
                           Format(_("%s: range code %u has no volts; export with --codes"), o.file.c_str(),
                                  h.rangeCode));

    // The columns: every channel, or those asked for (in the order asked).
    std::vector<unsigned> channels;
    if (o.channels.empty())
        for (unsigned c = h.firstChannel; c <= h.lastChannel; ++c) channels.push_back(c);
    else channels = ParseChannelList(o.channels, h);
    const unsigned width = h.channels();
    bool all = channels.size() == width;
    for (size_t i = 0; all && i < channels.size(); ++i) all = channels[i] == h.firstChannel + i;
    if (format.format == formats::Format::Dat)
        for (size_t i = 1; i < channels.size(); ++i)
            if (channels[i] != channels[i - 1] + 1)
                throw UsageError(
                    _("--channels: a recording (.dat) holds consecutive channels in order: give a "
                      "span such as 2-4"));

    std::string target = o.output;
    if (target.empty() && !format.streams) target = BesideInput(o.file, format.extension);
    if (target.empty() && ::isatty(STDOUT_FILENO) && !table)
        throw UsageError(Format(_("--format %s writes binary data: give -o FILE or redirect stdout"),
                                format.name));
    std::unique_ptr<OutputFile> out;
    if (!target.empty()) {
        out = std::make_unique<OutputFile>(target, o.force, o.file);
        out->Open();
    }

    formats::RecordingInfo info;
    info.channels = channels;
    info.rangeCode = h.rangeCode;
    info.rate = h.sampleRate;
    info.firstScan = from;
    info.source = o.file;
    // What Morvik noted of lost samples (the count is not known).
    for (const uint64_t gap : formats::ReadGapFile(o.file))
        if (gap > from && gap < end) info.gaps.push_back({gap - from, 0});
    info.codes = o.codes;
    info.timeColumn = o.time;
    info.comments = !o.noComments;
    std::unique_ptr<formats::SampleWriter> writer = formats::MakeWriter(format.format, info,
                                                                        LibraryVolts());
    OpenWriter(*writer, format, out.get());

    std::vector<uint32_t> codes(size_t(kChunkScans) * width);
    std::vector<uint32_t> picked(all ? 0 : size_t(kChunkScans) * channels.size());
    const std::string name = out ? out->path() : "stdout";
    for (uint64_t next = from; next < end;) {
        // What the file held when opened, even if it grows meanwhile.
        const uint64_t want = std::min(kChunkScans, end - next);
        if (reader.ReadScans(next, codes.data(), want) != want)
            throw LibraryError(DQ4410_ERR_FILE_OPEN, Format(_("%s: read failed"), o.file.c_str()));
        const uint32_t* rows = codes.data();
        if (!all) {
            for (uint64_t s = 0; s < want; ++s)
                for (size_t c = 0; c < channels.size(); ++c)
                    picked[s * channels.size() + c] = codes[s * width + (channels[c] - h.firstChannel)];
            rows = picked.data();
        }
        if (!writer->Write(rows, want)) ThrowWriterFailure(*writer, name);
        next += want;
    }
    if (!writer->Finish()) ThrowWriterFailure(*writer, name);
    if (out) out->Commit();
    return kExitOk;
}

}  // namespace

void AddDatExportCommand(CLI::App* dat, Action& action) {
    auto o = std::make_shared<ExportOptions>();
    CLI::App* exp = dat->add_subcommand(
        "export", _("Convert a recording (or a part of it) to CSV, TSV, WAV, a sigrok session or HDF5"));
    exp->add_option("FILE", o->file, _("The recording"))->required();
    exp->add_option(
        "--format", o->format,
        _("csv, tsv, wav (32-bit float), sr (sigrok session: PulseView, sigrok-cli), h5 (HDF5) or "
          "dat; default: by the extension of -o, else csv"));
    exp->add_option(
        "--from", o->from,
        _("First scan to export: a scan number (1000) or seconds (1.5s); past the end is an error"));
    exp->add_option("--to", o->to, _("Export up to (not including) this scan, or these seconds (2.5s)"));
    CLI::Option* count = exp->add_option("--count", o->count, _("Scans to export (default: to the end)"))
                             ->check(WholeNumber());
    exp->add_option("--channels", o->channels,
                    _("Channels to export, of those the recording holds: 3, 2-5 or 2,4 (default: all)"));
    exp->add_flag("--codes", o->codes, _("Raw codes instead of volts (csv and tsv)"));
    exp->add_flag("--time-column", o->time,
                  _("Add a first column: seconds since the recording's first scan"));
    exp->add_flag("--no-comments", o->noComments,
                  _("Leave out the '# ' lines (source, rate, range, channels) above the column names"));
    exp->add_option(
           "-o,--output", o->output,
           _("Write to FILE instead of stdout (never the recording itself; it gets its name once the "
             "export is complete). sr and h5 without -o go beside the recording (run.dat -> run.h5)"))
        ->check(FileName());
    exp->add_flag("-f,--force", o->force,
                  _("Replace FILE if it exists (by default an existing file is refused)"));
    exp->callback([o, count, &action] {
        o->countGiven = count->count() > 0;
        action = [o] { return RunExport(*o); };
    });
}

}  // namespace dq4410cli
