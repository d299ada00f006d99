// dq4410 record: a continuous acquisition into a recording file that Morvik's
// replay window opens. The library's reader is polled a few times a second
// and every poll takes whatever is buffered, so the tool sleeps most of the
// time. Ctrl-C (or SIGTERM) ends the run with a complete file; an overflow or
// a card that stops delivering ends it with the library's message.
#include <unistd.h>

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
#include "dat_file.h"
#include "export_format.h"
#include "table.h"
#include "userinc/buffer_size.h"

namespace dq4410cli {

namespace {

struct RecordOptions {
    AiOptions ai;
    std::string rate;
    double seconds = 0;  // 0: until Ctrl-C
    std::string output;
    bool force = false;
    double bufferSeconds = 2.0;
    double stallSeconds = 5.0;
    std::string progress = "auto";
    TriggerOptions trigger;
    std::string format;         // empty: by the extension of -o, else dat
    std::string devices = "0";  // -d: one card, or several as one acquisition
};

// What --buffer may ask for: 16 Mi samples (67 s at the card's 250 000
// samples/s in all).
constexpr double kMaxBufferSamples = 16777216.0;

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
    if (o.output == "/dev/stdout" || o.output == "-")
        throw UsageError(_("a group writes one recording per card: give -o FILE"));
    GroupRecordOptions g;
    g.ai = o.ai;
    g.devices = devices;
    g.rate = o.rate;
    g.seconds = o.seconds;
    g.output = o.output;
    g.force = o.force;
    g.bufferSeconds = o.bufferSeconds;
    g.stallSeconds = o.stallSeconds;
    if (o.progress != "on" && o.progress != "off" && o.progress != "auto")
        throw UsageError(_("--progress: auto, on or off"));
    g.progress = o.progress == "on" || (o.progress == "auto" && ::isatty(STDERR_FILENO));
    return RunGroupRecord(g);
}

int RunRecord(RecordOptions o) {
    const std::vector<unsigned> devices = ParseDevices(o.devices);
    if (devices.size() > 1) return RunRecordGroup(o, devices);
    o.ai.device = devices.front();
    if (!o.trigger.when.empty()) {
        TriggeredOutput t;
        t.ai = o.ai;
        t.trigger = o.trigger;
        t.rate = o.rate;
        t.output = o.output;
        t.force = o.force;
        t.bufferSeconds = o.bufferSeconds;
        t.command = "record";
        // Captures are written whole: as recordings, or as tables.
        auto endsWith = [&](const char* ext) {
            const std::string e = ext;
            return o.output.size() > e.size() &&
                   o.output.compare(o.output.size() - e.size(), e.size(), e) == 0;
        };
        t.format = !o.format.empty()  ? o.format
                   : endsWith(".csv") ? "csv"
                   : endsWith(".tsv") ? "tsv"
                                      : "dat";
        if (t.format != "dat" && t.format != "csv" && t.format != "tsv")
            throw UsageError(_("record --when writes its captures as dat, csv or tsv"));
        return RunTriggeredCommand(t);
    }
    const formats::FormatInfo& format = RecordFormat(o.format, o.output);
    const ChannelList list = ParseChannelList(o.ai.channels);
    if (!list.whole())
        throw UsageError(
            _("a recording keeps consecutive channels: give a span such as 0-7 (read takes a list)"));
    const ChannelSpan span = list.span;
    const unsigned range = ParseAiRange(o.ai.range);
    const unsigned terminal = ParseTerminal(o.ai.terminal);
    const double rate = ParseRate(o.rate);
    if (rate != std::floor(rate))
        throw UsageError(_("--rate: a recording keeps whole samples per second per channel, e.g. 15625"));
    CheckRate(rate, span.count());
    const Trigger trigger = ParseTrigger(o.ai.trigger);
    // The parser has checked each value given; the defaults pass too.
    if (!(o.seconds >= 0) || !(o.bufferSeconds > 0) || !(o.stallSeconds > 0) || !std::isfinite(o.seconds) ||
        !std::isfinite(o.bufferSeconds) || !std::isfinite(o.stallSeconds))
        throw UsageError(_("--time, --buffer and --stall-timeout take positive seconds"));
    // The library's buffer and the tool's chunk each hold three times this:
    // a bound on the memory a run takes, well above any real need.
    if (o.bufferSeconds * rate * span.count() > kMaxBufferSamples)
        throw UsageError(Format(_("--buffer %g: at most %s samples, %s s at %s samples/s in all"),
                                o.bufferSeconds, GroupDigits(kMaxBufferSamples).c_str(),
                                GroupDigits(kMaxBufferSamples / (rate * span.count())).c_str(),
                                GroupDigits(rate * span.count()).c_str()));
    bool progressOn = o.progress == "on" || (o.progress == "auto" && ::isatty(STDERR_FILENO));
    if (o.progress != "on" && o.progress != "off" && o.progress != "auto")
        throw UsageError(_("--progress: auto, on or off"));

    const unsigned n = span.count();
    const uint64_t target = o.seconds > 0 ? uint64_t(std::llround(o.seconds * rate)) : 0;
    // What the library keeps for us between polls.
    const unsigned minScans = PollScans(rate, o.bufferSeconds);
    const double bufferScans = double(dq4410::AiBufferScans(rate, minScans, n));
    const double poll = PollInterval(o.bufferSeconds);
    // A chunk never larger than what the library can hold.
    std::vector<uint32_t> chunk(size_t(bufferScans) * n);

    // Nothing is written before the card is ours and has taken the set-up.
    OutputFile out(o.output, o.force);
    Card card(o.ai.device);
    const HANDLE h = card.handle();
    Check(DQ4410_AI_InitChan(h, span.first, span.last, range, terminal));
    Check(DQ4410_AI_CfgTiming(h, 0, rate, 1, minScans));
    ArmTrigger(h, trigger);

    formats::RecordingInfo info;
    for (unsigned c = span.first; c <= span.last; ++c) info.channels.push_back(c);
    info.rangeCode = range;
    // A .dat header keeps the rate asked for; the other formats the card's own.
    info.rate = format.format == formats::Format::Dat ? rate : ActualRate(n, rate);
    info.source = "dq4410 record, card " + std::to_string(o.ai.device);
    info.start = NowIso8601();
    out.Open();
    const std::unique_ptr<formats::SampleWriter> file = formats::MakeWriter(format.format, info,
                                                                            LibraryVolts());
    OpenWriter(*file, format, &out);

    StopSignals signals;
    Progress progress(progressOn);
    Check(DQ4410_AI_Start(h));
    const double t0 = MonotonicSeconds();
    double lastData = t0, lastShown = 0, firstData = -1;
    uint64_t firstScans = 0;
    double rateSeen = 0;
    const double stall = StallLimit(o.stallSeconds, n, rate);
    int32_t failure = 0;
    bool interrupted = false;
    while (true) {
        if (StopRequested()) {
            interrupted = true;
            break;
        }
        unsigned got = 0;
        const unsigned want = unsigned(bufferScans);
        const int32_t rc = DQ4410_AI_Read(h, want, &got, chunk.data(), unsigned(chunk.size()), 1, 0.0);
        uint64_t keep = got;
        if (target > 0) keep = std::min<uint64_t>(keep, target - file->scans());
        if (keep > 0 && !(file->Write(chunk.data(), keep) && file->Checkpoint())) {
            // A full disk: the whole scans (or chunks) written so far are still a recording.
            DQ4410_AI_Stop(h);
            progress.End();
            file->Finish();
            out.Commit();
            ThrowWriterFailure(*file, o.output);
        }
        const double now = MonotonicSeconds();
        if (got > 0) {
            if (firstData < 0) {
                firstData = now;
                firstScans = file->scans();
            }
            lastData = now;
        }
        rateSeen = firstData >= 0 && now > firstData ? (file->scans() - firstScans) / (now - firstData)
                                                     : 0.0;
        if (rc != 0 && rc != DQ4410_ERR_TIMEOUT) {
            failure = rc;
            break;
        }
        if (target > 0 && file->scans() >= target) break;
        if (!WaitingForTrigger(trigger, firstData >= 0) && now - lastData > stall) {
            failure = DQ4410_ERR_TIMEOUT;  // the card stopped delivering
            break;
        }
        if (now - lastShown >= 0.5) {
            progress.Show(now - t0, file->scans(), rateSeen, got / bufferScans, 0);
            lastShown = now;
        }
        if (got < want) Nap(poll);
    }
    const double elapsed = MonotonicSeconds() - t0;
    DQ4410_AI_Stop(h);
    progress.Show(elapsed, file->scans(), rateSeen, 0, failure == DQ4410_ERR_AI_OVERFLOW ? 1 : 0);
    progress.End();
    std::FILE* const summaryStream = out.IsStdout() ? stderr : stdout;
    if (!file->Finish()) ThrowWriterFailure(*file, o.output);
    out.Commit();

    // The summary never goes into the recording itself.
    // The file name as given (not re-encoded), the rest in the user's language.
    const std::string summary = Format(_("%llu scans of %u channels (%.3f s of data at %u Hz) in %.1f s%s"),
                                       static_cast<unsigned long long>(file->scans()), n,
                                       file->scans() / rate, unsigned(rate), elapsed,
                                       interrupted ? _(", stopped by signal") : "");
    std::fprintf(summaryStream, "%s: %s\n", o.output.c_str(), ToTerminal(summary).c_str());
    std::fflush(summaryStream);
    if (failure != 0)
        throw LibraryError(failure, Format(_("recording ended after %llu scans"),
                                           static_cast<unsigned long long>(file->scans())));
    return kExitOk;
}

}  // namespace

void AddRecordCommand(CLI::App& app, Action& action) {
    auto o = std::make_shared<RecordOptions>();
    CLI::App* sub = app.add_subcommand(
        "record", _("Record a continuous acquisition into a .dat file that Morvik replays"));
    AddAiOptions(sub, o->ai);
    sub->add_option("-R,--rate", o->rate, _("Samples per second per channel (whole number, e.g. 15625)"))
        ->required();
    sub->add_option("-t,--time", o->seconds, _("Seconds to record (default: until Ctrl-C)"))
        ->check(PositiveSeconds());
    sub->add_option("-o,--output", o->output,
                    _("The recording file (.dat); it gets its name when the recording ends"))
        ->required()
        ->check(FileName());
    AddRecordFormatOption(sub, o->format);
    sub->add_flag("-f,--force", o->force,
                  _("Replace FILE if it exists (by default an existing file is refused)"));
    sub->add_option("--buffer", o->bufferSeconds,
                    _("Seconds of samples the library's buffer is sized for (it holds three times that)"))
        ->check(PositiveSeconds())
        ->capture_default_str();
    sub->add_option("--stall-timeout", o->stallSeconds,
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
