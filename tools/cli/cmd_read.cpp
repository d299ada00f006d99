// dq4410 read: a short acquisition to stdout or a file. Without -R the card
// runs at its default clock, one single-shot acquisition; with -R a finite
// timed acquisition of exactly the scans asked for.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <vector>

#include "args.h"
#include "card.h"
#include "channel_list.h"
#include "cmd_trigger.h"
#include "commands.h"
#include "messages.h"
#include "options.h"
#include "dat_file.h"
#include "output_file.h"
#include "export_format.h"
#include "stream_read.h"
#include "table.h"
#include "wire/protocol.h"

namespace dq4410cli {

namespace {

// Carries out one read command along one of three paths: continuous streaming, captures on a
// --when condition, or a single acquisition held in memory. The last checks its options first,
// then sets up the card, takes all scans into one buffer and leaves the card's scope before it
// writes anything. The buffer then goes to a recording, an export writer or a table, depending on
// --format. The output file is opened only once the scans are in and committed as the last step,
// so an exception on the way skips the commit.
struct ReadOptions {
    AiOptions ai;
    std::string rate;
    unsigned scans = 1;
    bool codes = false;
    std::string format = "csv";
    std::string output;
    bool force = false;
    double timeout = 0;  // 0: long enough for the scans asked for
    bool time = false;
    bool noComments = false;
    TriggerOptions trigger;
    StreamOptions stream;
    // Tells an explicit -n 1 from the default of 1, which streaming has to treat differently.
    bool scansGiven = false;
};

// Hands the options to the triggered-capture code that record --when also uses. The copy is field
// by field, so an option added to ReadOptions reaches that path only if it is copied here too.
int RunReadWhen(const ReadOptions& o) {
    TriggeredOutput t;
    t.ai = o.ai;
    t.trigger = o.trigger;
    t.rate = o.rate;
    t.format = o.format;
    t.output = o.output;
    t.force = o.force;
    t.codes = o.codes;
    t.time = o.time;
    t.noComments = o.noComments;
    t.timeout = o.timeout;
    t.command = "read";
    return RunTriggeredCommand(t);
}

// What one read holds in memory (scans × channels); longer acquisitions are
// for record, which streams to its file.
constexpr uint64_t kMaxReadSamples = 50000000;

// The per-channel rate of the card's default clock: 20 000 samples/s per
// channel, at most 250 000 in all.
double DefaultRate(unsigned channels) { return dq4410::wire::DefaultAggregateRate(channels) / channels; }

int RunRead(const ReadOptions& o) {
    if (o.stream.continuous) {
        StreamRequest r;
        r.ai = o.ai;
        r.rate = o.rate;
        // 0 stands for no count given; passing the default on would look like a request for a
        // single scan.
        r.scans = o.scansGiven ? o.scans : 0;
        r.format = o.format;
        r.codes = o.codes;
        r.time = o.time;
        r.noComments = o.noComments;
        r.output = !o.output.empty();
        r.stream = o.stream;
        return RunStream(r);
    }
    if (!o.trigger.when.empty()) return RunReadWhen(o);
    // The card scans the span that covers a channel list; the chosen channels are picked after.
    const ChannelList list = ParseChannelList(o.ai.channels);
    // The span includes the gaps of a list: channels 1,3,6 make the span 1-6, so six channels are
    // scanned and six count towards the rate and memory limits.
    const ChannelSpan span = list.span;
    const unsigned range = ParseAiRange(o.ai.range);
    const unsigned terminal = ParseTerminal(o.ai.terminal);
    const bool timed = !o.rate.empty();
    const double rate = timed ? ParseRate(o.rate) : DefaultRate(span.count());
    const bool dat = o.format == "dat";
    // WAV, a sigrok session or HDF5 through the shared export writers.
    const formats::FormatInfo* exported = formats::FindFormat(o.format);
    // Other formats the shared table knows are dropped here, so their names go on to
    // ParseTableFormat below.
    if (exported && exported->format != formats::Format::Wav &&
        exported->format != formats::Format::Sigrok && exported->format != formats::Format::Hdf5)
        exported = nullptr;
    // For dat and the exported formats Csv is only a filler; the table branch that uses it is not
    // reached.
    const TableFormat format = dat || exported ? TableFormat::Csv : ParseTableFormat(o.format);
    if (exported && o.codes)
        throw UsageError(Format(_("--codes: only csv and tsv hold raw codes (--format %s)"),
                                exported->name));
    if (exported && !exported->streams && o.output.empty())
        throw UsageError(Format(
            _("--format %s writes a file it must seek in: give -o FILE (a regular file)"), exported->name));
    if (exported && o.output.empty() && ::isatty(STDOUT_FILENO))
        throw UsageError(Format(_("--format %s writes binary data: give -o FILE or redirect stdout"),
                                exported->name));
    if (o.scans == 0) throw UsageError(_("--scans: at least 1"));
    if (timed) CheckRate(rate, span.count());
    const Trigger trigger = ParseTrigger(o.ai.trigger);
    // Widened to 64 bits before multiplying: 2147483648 scans of 2 channels would wrap to 0 in 32
    // bits and pass. The list 0,7 counts as 8 channels, so at most 6,250,000 scans fit.
    if (uint64_t(o.scans) * span.count() > kMaxReadSamples)
        throw UsageError(Format(
            span.count() == 1 ? _("--scans %u: read holds its scans in memory, at most %s samples "
                                  "(%s scans of %u channel); dq4410 record takes longer acquisitions")
                              : _("--scans %u: read holds its scans in memory, at most %s samples "
                                  "(%s scans of %u channels); dq4410 record takes longer acquisitions"),
            o.scans, GroupDigits(double(kMaxReadSamples)).c_str(),
            GroupDigits(double(kMaxReadSamples / span.count())).c_str(), span.count()));
    if (dat && o.output.empty() && ::isatty(STDOUT_FILENO))
        throw UsageError(_("--format dat writes binary data: give -o FILE or redirect stdout"));
    if (dat && !list.whole())
        throw UsageError(
            _("--format dat keeps consecutive channels: give a span such as 0-7 (or csv for a list)"));
    if (dat && timed && rate != std::floor(rate))
        throw UsageError(_("--format dat records whole samples per second: give -R as a whole number"));
    // A trigger may come at any time: without --timeout the read waits for it.
    const double timeout = o.timeout > 0              ? o.timeout
                           : trigger != Trigger::None ? kNoTimeLimit
                                                      : CardSeconds(span.count(), rate, o.scans) + 10.0;

    // Nothing is written before the card is ours and has taken the set-up.
    std::unique_ptr<OutputFile> out;
    // Stays null when writing to stdout; the code below tests it to choose the stream and the name
    // used in error messages.
    if (!o.output.empty()) out = std::make_unique<OutputFile>(o.output, o.force);
    const unsigned n = span.count();
    std::vector<uint32_t> codes(size_t(o.scans) * n);
    unsigned got = 0;
    std::string start;
    {
        // This block bounds the card's lifetime: Card is destroyed at its end, or when a Check
        // throws, so the card is not kept open while the output is written.
        Card card(o.ai.device);
        const HANDLE h = card.handle();
        Check(DQ4410_AI_InitChan(h, span.first, span.last, range, terminal));
        if (timed) Check(DQ4410_AI_CfgTiming(h, 0, rate, 0, o.scans));
        ArmTrigger(h, trigger);
        // Taken before the start and the read. With a trigger the first scan may come much later,
        // which is why the start text then gets "(trigger armed)" appended.
        start = NowIso8601();
        if (timed) Check(DQ4410_AI_Start(h));
        // The status is kept, not checked at once, so that a timed acquisition is stopped before a
        // failure throws.
        const int32_t rc = DQ4410_AI_Read(h, o.scans, &got, codes.data(), unsigned(codes.size()), 1,
                                          timeout);
        if (timed) DQ4410_AI_Stop(h);
        Check(rc);
    }

    // Drops the gap channels from the scans received: for the list 0,2 each scan of three codes
    // becomes two. From here on the layout of codes follows list.chosen, not the span. A dat
    // recording never needs this, as it was refused above unless the list is whole.
    if (!list.whole()) codes = PickChannels(list, codes.data(), got);
    // Created once the scans are in: a read broken off by Ctrl-C leaves nothing.
    if (out) out->Open();
    if (dat) {
        WriteWholeRecording(out ? out->fd() : STDOUT_FILENO, RecordingHeader(span, range, rate),
                            codes.data(), got, out ? o.output : "stdout");
    } else if (exported) {
        formats::RecordingInfo info;
        info.channels = list.chosen;
        info.rangeCode = range;
        // Uses the span's channel count even for a list with gaps, because that is what the card
        // scanned.
        info.rate = ActualRate(n, rate);
        info.source = "dq4410 read, card " + std::to_string(o.ai.device);
        info.start = trigger == Trigger::None ? start : start + " (trigger armed)";
        const std::unique_ptr<formats::SampleWriter> writer = formats::MakeWriter(exported->format, info,
                                                                                  LibraryVolts());
        OpenWriter(*writer, *exported, out.get());
        // Finish runs only if Write succeeded; a failure of either throws before the commit below.
        if (!writer->Write(codes.data(), got) || !writer->Finish())
            ThrowWriterFailure(*writer, out ? o.output : "stdout");
    } else {
        TableLayout layout;
        layout.comments = !o.noComments;
        layout.time = o.time;
        layout.rate = ActualRate(n, rate);
        layout.source = "dq4410 read, card " + std::to_string(o.ai.device);
        layout.start = trigger == Trigger::None ? start : start + " (trigger armed)";
        // Needed only for a list with gaps; for a whole span the first channel and the count
        // passed to TableWriter identify the columns.
        if (!list.whole()) layout.channelNumbers = list.chosen;
        TableWriter table(out ? out->stream() : stdout, format, list.chosen[0], list.count(), range,
                          o.codes, layout);
        table.WriteHeader();
        table.WriteScans(codes.data(), got);
        table.Finish();
    }
    if (out) out->Commit();
    return kExitOk;
}

}  // namespace

void AddReadCommand(CLI::App& app, Action& action) {
    auto o = std::make_shared<ReadOptions>();
    CLI::App* sub = app.add_subcommand("read",
                                       _("Acquire a number of scans and print them (volts by default)"));
    AddAiOptions(sub, o->ai);
    sub->add_option("-R,--rate", o->rate,
                    _("Samples per second per channel (10000, 10k); default: the card's default clock"));
    CLI::Option* scans = sub->add_option("-n,--scans", o->scans, _("Scans to acquire"))
                             ->check(WholeNumber())
                             ->capture_default_str();
    sub->add_flag("--codes", o->codes, _("Print raw 13-bit codes instead of volts"));
    sub->add_flag("--time-column", o->time, _("Add a first column: seconds since the first scan"));
    sub->add_flag(
        "--no-comments", o->noComments,
        _("Leave out the '# ' lines (source, start, rate, range, channels) above the column names"));
    sub->add_option(
           "--format", o->format,
           _("csv, tsv, dat (a recording as Morvik writes it), wav, sr (sigrok session) or h5 (HDF5)"))
        ->capture_default_str();
    sub->add_option("-o,--output", o->output,
                    _("Write to FILE instead of stdout (it gets its name once the scans are in)"))
        ->check(FileName());
    sub->add_flag("-f,--force", o->force,
                  _("Replace FILE if it exists (by default an existing file is refused)"));
    sub->add_option("--timeout", o->timeout,
                    _("Seconds to wait for the scans (default: what the card needs at this rate + 10 s; "
                      "with a trigger, no limit)"))
        ->check(PositiveSeconds());
    AddTriggerOptions(sub, o->trigger);
    AddStreamOptions(sub, o->stream);
    sub->callback([o, scans, &action] {
        // Counted inside the callback, because only after parsing is it known whether -n was on
        // the command line.
        o->scansGiven = scans->count() > 0;
        action = [o] { return RunRead(*o); };
    });
}

}  // namespace dq4410cli
