// dq4410 record: a continuous acquisition into a recording file that Morvik's
// replay window opens. The library's reader is polled a few times a second
// and every poll takes whatever is buffered, so the tool sleeps most of the
// time. Ctrl-C (or SIGTERM) ends the run with a complete file; an overflow or
// a card that stops delivering ends it with the library's message.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "args.h"
#include "card.h"
#include "channel_list.h"
#include "cmd_group.h"
#include "cmd_trigger.h"
#include "commands.h"
#include "messages.h"
#include "options.h"
#include "output_file.h"
#include "poll_loop.h"
#include "record_setup.h"
#include "dat_file.h"
#include "export_format.h"
#include "table.h"
#include "userinc/buffer_size.h"

namespace dq4410cli {

namespace {

struct RecordOptions {
    RecordRunOptions run;
    std::string progress = "auto";
    TriggerOptions trigger;
    std::string format;         // empty: by the extension of -o, else dat
    std::string devices = "0";  // -d: one card, or several as one acquisition
};

class Progress {
public:
    explicit Progress(bool on) : m_on(on) {}
    // rate: scans per second since the first samples came (the card's
    // settling samples and first block are not part of it).
    void Show(double elapsed, uint64_t scans, double rate, double fill, unsigned overflows) {
        if (!m_on) return;
        const std::string line =
            Format(_("%8.1f s  %12llu scans  %9.1f scans/s  buffer %3.0f%%  overflows %u"), elapsed,
                   static_cast<unsigned long long>(scans), rate, fill * 100.0, overflows);
        std::fprintf(stderr, "\r%s\033[K", ToTerminal(line).c_str());
        std::fflush(stderr);
        m_shown = true;
    }
    void End() {
        if (m_shown) std::fputc('\n', stderr);
        m_shown = false;
    }

private:
    bool m_on;
    bool m_shown = false;
};

int RunRecordGroup(const RecordOptions& o, const std::vector<unsigned>& devices) {
    if (!o.trigger.when.empty()) throw UsageError(_("--when records from one card: give one -d"));
    if (!o.format.empty() && o.format != "dat")
        throw UsageError(_("a group records .dat files: leave out --format"));
    if (o.run.output == "/dev/stdout" || o.run.output == "-")
        throw UsageError(_("a group writes one recording per card: give -o FILE"));
    return RunGroupRecord(o.run, devices, ProgressShown(o.progress));
}

// record --when: captures written whole, as recordings or as tables.
int RunRecordWhen(const RecordOptions& o) {
    TriggeredOutput t;
    t.ai = o.run.ai;
    t.trigger = o.trigger;
    t.rate = o.run.rate;
    t.output = o.run.output;
    t.force = o.run.force;
    t.bufferSeconds = o.run.bufferSeconds;
    t.command = "record";
    const std::string& output = o.run.output;
    auto endsWith = [&](const char* ext) {
        const std::string e = ext;
        return output.size() > e.size() && output.compare(output.size() - e.size(), e.size(), e) == 0;
    };
    t.format = !o.format.empty() ? o.format : endsWith(".csv") ? "csv" : endsWith(".tsv") ? "tsv" : "dat";
    if (t.format != "dat" && t.format != "csv" && t.format != "tsv")
        throw UsageError(_("record --when writes its captures as dat, csv or tsv"));
    return RunTriggeredCommand(t);
}

// The recording's writer, open on `out`: what it holds and where it came from.
std::unique_ptr<formats::SampleWriter> OpenRecording(const RecordOptions& o,
                                                     const formats::FormatInfo& format,
                                                     const RecordSetup& s, OutputFile* out) {
    formats::RecordingInfo info;
    for (unsigned c = s.span.first; c <= s.span.last; ++c) info.channels.push_back(c);
    info.rangeCode = s.range;
    // A .dat header keeps the rate asked for; the other formats the card's own.
    info.rate = format.format == formats::Format::Dat ? s.rate : ActualRate(s.span.count(), s.rate);
    info.source = "dq4410 record, card " + std::to_string(o.run.ai.device);
    info.start = NowIso8601();
    out->Open();
    std::unique_ptr<formats::SampleWriter> file = formats::MakeWriter(format.format, info, LibraryVolts());
    OpenWriter(*file, format, out);
    return file;
}

// A chunk the size of the library's buffer: each poll takes all it holds.
std::vector<uint32_t> BufferChunk(const RecordSetup& s) {
    const unsigned n = s.span.count();
    return std::vector<uint32_t>(size_t(dq4410::AiBufferScans(s.rate, s.bufferScans, n)) * n);
}

// One card's run into one file, polled until it ends.
struct Recording {
    HANDLE h;
    const RecordSetup& setup;
    formats::SampleWriter& file;
    OutputFile& out;
    const std::string& name;  // -o as given
    Progress& progress;
};

// How a run ended.
struct RecordEnd {
    int32_t failure = 0;  // the library's status; DQ4410_ERR_TIMEOUT when the card stopped delivering
    bool interrupted = false;
    double elapsed = 0;   // seconds since the start
    double rateSeen = 0;  // scans/s since the first data
};

// Appends `scans` of `chunk`. A file that takes no more (a full disk) ends
// the run: the whole scans (or chunks) written so far are still a
// recording, so the card stops, the file is finished and named, and the
// writer's failure is thrown.
void Append(const Recording& r, const std::vector<uint32_t>& chunk, uint64_t scans) {
    if (scans == 0 || (r.file.Write(chunk.data(), scans) && r.file.Checkpoint())) return;
    DQ4410_AI_Stop(r.h);
    r.progress.End();
    r.file.Finish();
    r.out.Commit();
    ThrowWriterFailure(r.file, r.name);
}

// Each poll takes whatever the library's buffer holds, until Ctrl-C, the
// scans of --time, a failure, or a card that stops delivering. The card
// still runs when it returns.
RecordEnd PollIntoFile(const Recording& r, std::vector<uint32_t>& chunk) {
    const RecordSetup& s = r.setup;
    const unsigned want = unsigned(chunk.size() / s.span.count());
    const double bufferScans = want;
    RecordEnd end;
    const double t0 = MonotonicSeconds();
    double lastData = t0, lastShown = 0, firstData = -1;
    uint64_t firstScans = 0;
    while (true) {
        if (StopRequested()) {
            end.interrupted = true;
            break;
        }
        unsigned got = 0;
        const int32_t rc = DQ4410_AI_Read(r.h, want, &got, chunk.data(), unsigned(chunk.size()), 1, 0.0);
        const uint64_t scans = r.file.scans();
        Append(r, chunk, s.target > 0 ? std::min<uint64_t>(got, s.target - scans) : got);
        const double now = MonotonicSeconds();
        if (got > 0) {
            if (firstData < 0) {
                firstData = now;
                firstScans = r.file.scans();
            }
            lastData = now;
        }
        end.rateSeen = firstData >= 0 && now > firstData ? (r.file.scans() - firstScans) / (now - firstData)
                                                         : 0.0;
        if (rc != 0 && rc != DQ4410_ERR_TIMEOUT) {
            end.failure = rc;
            break;
        }
        if (s.target > 0 && r.file.scans() >= s.target) break;
        if (!WaitingForTrigger(s.trigger, firstData >= 0) && now - lastData > s.stall) {
            end.failure = DQ4410_ERR_TIMEOUT;  // the card stopped delivering
            break;
        }
        if (now - lastShown >= 0.5) {
            r.progress.Show(now - t0, r.file.scans(), end.rateSeen, got / bufferScans, 0);
            lastShown = now;
        }
        if (got < want) Nap(s.poll);
    }
    end.elapsed = MonotonicSeconds() - t0;
    return end;
}

// The file finished and named, then one line on what it holds (never into
// the recording itself); a failure is thrown after it.
void FinishRecording(const Recording& r, const RecordEnd& end) {
    std::FILE* const summaryStream = r.out.IsStdout() ? stderr : stdout;
    if (!r.file.Finish()) ThrowWriterFailure(r.file, r.name);
    r.out.Commit();
    // The file name as given (not re-encoded), the rest in the user's language.
    const double rate = r.setup.rate;
    const std::string summary = Format(_("%llu scans of %u channels (%.3f s of data at %u Hz) in %.1f s%s"),
                                       static_cast<unsigned long long>(r.file.scans()),
                                       r.setup.span.count(), r.file.scans() / rate, unsigned(rate),
                                       end.elapsed, end.interrupted ? _(", stopped by signal") : "");
    std::fprintf(summaryStream, "%s: %s\n", r.name.c_str(), ToTerminal(summary).c_str());
    std::fflush(summaryStream);
    if (end.failure != 0)
        throw LibraryError(end.failure, Format(_("recording ended after %llu scans"),
                                               static_cast<unsigned long long>(r.file.scans())));
}

int RunRecord(RecordOptions o) {
    const std::vector<unsigned> devices = ParseDevices(o.devices);
    if (devices.size() > 1) return RunRecordGroup(o, devices);
    o.run.ai.device = devices.front();
    if (!o.trigger.when.empty()) return RunRecordWhen(o);
    const formats::FormatInfo& format = RecordFormat(o.format, o.run.output);
    const RecordSetup s = ParseRecordSetup(
        o.run, _("a recording keeps consecutive channels: give a span such as 0-7 (read takes a list)"));
    Progress progress(ProgressShown(o.progress));
    std::vector<uint32_t> chunk = BufferChunk(s);

    // Nothing is written before the card is ours and has taken the set-up.
    OutputFile out(o.run.output, o.run.force);
    Card card(o.run.ai.device);
    const HANDLE h = card.handle();
    SetUpContinuousRun(h, s.span, s.range, s.terminal, s.rate, s.bufferScans, s.trigger);
    const std::unique_ptr<formats::SampleWriter> file = OpenRecording(o, format, s, &out);

    StopSignals signals;
    Check(DQ4410_AI_Start(h));
    const Recording r{h, s, *file, out, o.run.output, progress};
    const RecordEnd end = PollIntoFile(r, chunk);
    DQ4410_AI_Stop(h);
    progress.Show(end.elapsed, file->scans(), end.rateSeen, 0,
                  end.failure == DQ4410_ERR_AI_OVERFLOW ? 1 : 0);
    progress.End();
    FinishRecording(r, end);
    return kExitOk;
}

}  // namespace

void AddRecordCommand(CLI::App& app, Action& action) {
    auto o = std::make_shared<RecordOptions>();
    CLI::App* sub = app.add_subcommand(
        "record", _("Record a continuous acquisition into a .dat file that Morvik replays"));
    AddAiOptions(sub, o->run.ai);
    sub->add_option("-R,--rate", o->run.rate,
                    _("Samples per second per channel (whole number, e.g. 15625)"))
        ->required();
    sub->add_option("-t,--time", o->run.seconds, _("Seconds to record (default: until Ctrl-C)"))
        ->check(PositiveSeconds());
    sub->add_option("-o,--output", o->run.output,
                    _("The recording file (.dat); it gets its name when the recording ends"))
        ->required()
        ->check(FileName());
    AddRecordFormatOption(sub, o->format);
    sub->add_flag("-f,--force", o->run.force,
                  _("Replace FILE if it exists (by default an existing file is refused)"));
    sub->add_option("--buffer", o->run.bufferSeconds,
                    _("Seconds of samples the library's buffer is sized for (it holds three times that)"))
        ->check(PositiveSeconds())
        ->capture_default_str();
    sub->add_option("--stall-timeout", o->run.stallSeconds,
                    _("Give up when no samples arrive for this many seconds"))
        ->check(PositiveSeconds())
        ->capture_default_str();
    sub->add_option("--progress", o->progress,
                    _("Progress line on stderr: auto (when a terminal), on, off"))
        ->capture_default_str();
    AddTriggerOptions(sub, o->trigger);
    // -d takes several cards here: one acquisition on all of them.
    sub->remove_option(sub->get_option("-d"));
    sub->add_option(
           "-d,--device", o->devices,
           _("Card index (see dq4410 list), or several (0,1): one acquisition started on all of them, "
             "a recording per card"))
        ->capture_default_str();
    sub->callback([o, &action] { action = [o] { return RunRecord(*o); }; });
}

}  // namespace dq4410cli
