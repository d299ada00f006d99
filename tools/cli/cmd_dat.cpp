// dq4410 dat info / dat export: inspect and convert recordings. Export reads
// the file a chunk at a time, so its memory stays the same for any size.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "args.h"
#include "card.h"
#include "commands.h"
#include "messages.h"
#include "dat_file.h"
#include "output_file.h"
#include "table.h"

namespace dq4410cli {

namespace {

// Sets the size of the one buffer an export uses: with 16 channels, 65536 codes or 256 KiB.
constexpr uint64_t kChunkScans = 4096;

struct ExportOptions {
    std::string file;
    std::string format = "csv";
    uint64_t from = 0;
    uint64_t count = 0;  // 0: to the end
    // RunExport reads count only when this is set, so an explicit --count 0 gives a table without
    // rows, while leaving the option out exports to the end.
    bool countGiven = false;
    bool codes = false;
    std::string output;
    bool force = false;
    bool time = false;
    bool noComments = false;
};

int RunInfo(const std::string& path) {
    datfile::Reader reader;
    OpenRecording(reader, path);
    const datfile::Header& h = reader.header();
    std::printf("file:       %s\n", path.c_str());
    std::printf("size:       %llu bytes\n", static_cast<unsigned long long>(reader.fileSize()));
    std::printf("channels:   %u-%u (%u)\n", h.firstChannel, h.lastChannel, h.channels());
    std::printf("range:      %u (%s)\n", h.rangeCode, AiRangeLabel(h.rangeCode).c_str());
    std::printf("rate:       %u samples/s per channel\n", h.sampleRate);
    std::printf("scans:      %llu\n", static_cast<unsigned long long>(reader.scans()));
    // A rate of 0 in the header would make this division meaningless, so the line is left out.
    if (h.sampleRate > 0) std::printf("duration:   %.3f s\n", double(reader.scans()) / h.sampleRate);
    if (reader.trailingBytes() > 0)
        std::printf("trailing:   %llu bytes (an incomplete scan, not part of the data)\n",
                    static_cast<unsigned long long>(reader.trailingBytes()));
    return kExitOk;
}

// Checks the options against the recording before opening the output, so an export refused here
// creates no file, then copies chunk by chunk from the reader through one buffer to the table.
int RunExport(const ExportOptions& o) {
    const TableFormat format = ParseTableFormat(o.format);
    datfile::Reader reader;
    OpenRecording(reader, o.file);
    const datfile::Header& h = reader.header();
    // With 100 scans the last accepted start is 99. A start of 0 passes even for an empty
    // recording, which then gives a table without rows.
    if (o.from > 0 && o.from >= reader.scans())
        throw UsageError(Format(_("--from %llu: past the end of %s, which holds %llu scans (0..%s)"),
                                static_cast<unsigned long long>(o.from), o.file.c_str(),
                                static_cast<unsigned long long>(reader.scans()),
                                reader.scans() ? std::to_string(reader.scans() - 1).c_str() : _("none")));
    // Only codes 0 to 3 stand for a voltage range; raw codes need no conversion and can be
    // exported regardless.
    if (!o.codes && h.rangeCode > 3)
        throw LibraryError(DQ4410_ERR_RANGE,
                           Format(_("%s: range code %u has no volts; export with --codes"), o.file.c_str(),
                                  h.rangeCode));
    std::unique_ptr<OutputFile> out;
    if (!o.output.empty()) {
        out = std::make_unique<OutputFile>(o.output, o.force, o.file);
        out->Open();
    }
    TableLayout layout;
    layout.comments = !o.noComments;
    layout.time = o.time;
    layout.rate = h.sampleRate;
    layout.source = o.file;
    layout.firstScan = o.from;
    TableWriter table(out ? out->stream() : stdout, format, h.firstChannel, h.channels(), h.rangeCode,
                      o.codes, layout);
    table.WriteHeader();
    // next never exceeds the number of scans, so the unsigned subtraction in the loop cannot wrap
    // round.
    uint64_t next = std::min(o.from, reader.scans());
    // This may be more than what remains after --from; the cap in the loop deals with that. From
    // scan 90 of 100 with a count of 50, the first pass takes 10 and the second finds want 0 and
    // stops.
    uint64_t left = o.countGiven ? o.count : reader.scans();
    std::vector<uint32_t> codes(size_t(kChunkScans) * h.channels());
    while (left > 0) {
        // What the file held when opened, even if it grows meanwhile.
        const uint64_t want = std::min({left, kChunkScans, reader.scans() - next});
        if (want == 0) break;
        // A short read ends the export with an exception, which skips Commit below, so a partial
        // table is never committed.
        if (reader.ReadScans(next, codes.data(), want) != want)
            throw LibraryError(DQ4410_ERR_FILE_OPEN, o.file + ": read failed");
        table.WriteScans(codes.data(), want);
        next += want;
        left -= want;
    }
    table.Finish();
    // Comes after Finish so that the table is complete when the file gets its name; on stdout
    // there is nothing to commit.
    if (out) out->Commit();
    return kExitOk;
}

}  // namespace

// Parsing only chooses the action and does none of its work. The option values live in shared
// pointers that the callbacks hold, since CLI11 writes to them after this function has returned.
// action is captured by reference and must outlive parsing.
void AddDatCommands(CLI::App& app, Action& action) {
    CLI::App* dat = app.add_subcommand("dat", _("Inspect and convert recordings (.dat)"));
    dat->require_subcommand(1);

    auto infoPath = std::make_shared<std::string>();
    CLI::App* info = dat->add_subcommand("info", _("Show a recording's header, length and duration"));
    info->add_option("FILE", *infoPath, _("The recording"))->required();
    info->callback([infoPath, &action] { action = [infoPath] { return RunInfo(*infoPath); }; });

    auto o = std::make_shared<ExportOptions>();
    CLI::App* exp = dat->add_subcommand("export", _("Convert a recording to text, one row per scan"));
    exp->add_option("FILE", o->file, _("The recording"))->required();
    exp->add_option("--format", o->format, _("csv or tsv"))->capture_default_str();
    exp->add_option("--from", o->from, _("First scan to export (0 = the first; past the end is an error)"))
        ->capture_default_str();
    CLI::Option* count = exp->add_option("--count", o->count, _("Scans to export (default: to the end)"));
    exp->add_flag("--codes", o->codes, _("Raw codes instead of volts"));
    exp->add_flag("--time-column", o->time,
                  _("Add a first column: seconds since the recording's first scan"));
    exp->add_flag("--no-comments", o->noComments,
                  _("Leave out the '# ' lines (source, rate, range, channels) above the column names"));
    exp->add_option("-o,--output", o->output,
                    _("Write to FILE instead of stdout (never the recording itself; it gets its name "
                      "once the export is complete)"));
    exp->add_flag("-f,--force", o->force,
                  _("Replace FILE if it exists (by default an existing file is refused)"));
    exp->callback([o, count, &action] {
        // Whether --count appeared is known only once parsing is done, so it is read here and not
        // where the option is added.
        o->countGiven = count->count() > 0;
        action = [o] { return RunExport(*o); };
    });
}

}  // namespace dq4410cli
