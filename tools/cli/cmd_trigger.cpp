/*
 * Runs a command that records only around triggers, writing each capture as a CSV-like table or a
 * .dat recording. The options are parsed and refused first, so a usage error surfaces before
 * RunTriggered starts. RunTriggered then hands every capture to the sink lambda, which picks the
 * path, writes the scans, commits the file and reports it. The lambda borrows the function's
 * locals by reference, so it is good only while that call runs.
 */
#include "cmd_trigger.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "card.h"
#include "channel_list.h"
#include "dat_file.h"
#include "messages.h"
#include "output_file.h"
#include "recording_meta.h"
#include "table.h"
#include "triggered_run.h"

namespace dq4410cli {

int RunTriggeredCommand(const TriggeredOutput& o) {
    const ChannelList channels = ParseChannelList(o.ai.channels);
    const unsigned range = ParseAiRange(o.ai.range);
    const unsigned terminal = ParseTerminal(o.ai.terminal);
    if (o.rate.empty())
        throw UsageError(Format(_("%s --when needs -R: the card streams at that rate"), o.command));
    const double rate = ParseRate(o.rate);
    // The rate is checked against the span's channel count, not the number of channels chosen from
    // it; ActualRate below takes the same count.
    CheckRate(rate, channels.span.count());
    const Trigger external = ParseTrigger(o.ai.trigger);
    const bool dat = o.format == "dat";
    const TableFormat format = dat ? TableFormat::Csv : ParseTableFormat(o.format);
    if (dat && !channels.whole())
        throw UsageError(_("a .dat recording keeps consecutive channels: give a span such as 0-7 "
                           "(or --format csv for a channel list)"));
    // A rate of 1000.5 differs from its floor, 1000, and is refused; 1000 passes.
    if (dat && rate != std::floor(rate))
        throw UsageError(_("--format dat records whole samples per second: give -R as a whole number"));
    // Without -o, one capture may go to a pipe or a redirected stdout; a repeat count other than 1
    // would run several recordings together there.
    if (dat && o.output.empty() && (o.trigger.repeat != 1 || ::isatty(STDOUT_FILENO)))
        throw UsageError(_("--format dat writes binary data, a file per capture: give -o FILE"));
    const TriggeredRun run = MakeTriggeredRun(o.ai.device, channels, range, terminal, rate, external,
                                              o.trigger, o.timeout);
    if (o.bufferSeconds <= 0) throw UsageError(_("--buffer takes positive seconds"));
    TriggeredRun r = run;
    r.bufferSeconds = o.bufferSeconds;

    const double actual = ActualRate(channels.span.count(), rate);
    // With repeat 1 the name is used as given; otherwise NumberedPath makes one from each
    // capture's number, so no name exists to check yet.
    const bool numbered = o.trigger.repeat != 1;
    // Each output is checked before the card is touched where its name is known.
    if (!o.output.empty() && !numbered) OutputFile check(o.output, o.force);
    // When the data themselves go to stdout, the notes move to stderr so that they don't mix.
    std::FILE* const notes = (o.output.empty() || o.output == "/dev/stdout") ? stderr : stdout;

    auto sink = [&](const CaptureOut& c) {
        const std::string path = o.output.empty() ? std::string()
                                 : numbered       ? NumberedPath(o.output, c.info.nNumber)
                                                  : o.output;
        std::unique_ptr<OutputFile> out;
        if (!path.empty()) {
            out = std::make_unique<OutputFile>(path, o.force);
            out->Open();
        }
        const uint64_t scans = uint64_t(c.info.nPreScans) + c.info.nPostScans;
        if (dat) {
            WriteWholeRecording(out ? out->fd() : STDOUT_FILENO,
                                RecordingHeader(channels.span, range, rate), c.codes.data(), scans,
                                path.empty() ? "stdout" : path);
        } else {
            TableLayout layout;
            layout.comments = !o.noComments;
            layout.time = o.time;
            layout.rate = actual;
            layout.source = std::string("dq4410 ") + o.command + ", card " + std::to_string(o.ai.device);
            // Steps back from the trigger's wall time: a trigger at 12:00:10 with dTriggerTime 2.5
            // gives a start of 12:00:07.5.
            layout.start = IsoTime(c.triggerWall - c.info.dTriggerTime);
            layout.firstScan = c.info.nFirstScan;
            layout.timeFromScan = true;
            layout.timeZeroScan = c.info.nTriggerScan;
            // A whole span is told by its first channel and count (0-7 is 0 and 8); a list with
            // gaps needs its numbers.
            if (!channels.whole()) layout.channelNumbers = channels.chosen;
            layout.notes.push_back(DescribeCapture(r, c));
            std::FILE* stream = out ? out->stream() : stdout;
            TableWriter table(stream, format, channels.chosen[0], channels.count(), range, o.codes, layout);
            table.WriteHeader();
            table.WriteScans(c.codes.data(), scans);
            table.Finish();
        }
        if (out) {
            // Commit comes before the metadata and the note, which both refer to the finished
            // file.
            out->Commit();
            if (dat) WriteRecordingMetadata(path, CaptureJson(r, c, actual));
            std::fprintf(notes, "%s: %s\n", path.c_str(), ToTerminal(DescribeCapture(r, c)).c_str());
        } else if (dat) {
            // A table carries this description in its notes; binary data on stdout can't, so it
            // goes to stderr.
            std::fprintf(stderr, "%s\n", ToTerminal(DescribeCapture(r, c)).c_str());
        }
        std::fflush(notes);
    };
    bool interrupted = false;
    const unsigned made = RunTriggered(r, sink, &interrupted);
    // A signal after at least one capture still counts as success.
    if (interrupted && made == 0) {
        std::fprintf(stderr, "%s\n", ToTerminal(_("stopped by signal before a trigger came")).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace dq4410cli
