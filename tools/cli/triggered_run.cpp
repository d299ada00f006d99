/*
 * Checks the options of a software-triggered run, streams the card through the companion library's
 * trigger and hands finished captures to a sink. MakeTriggeredRun refuses bad options before a
 * card is opened. RunTriggered then reads raw codes over the whole channel span, feeds them to the
 * trigger and cuts each capture down to the chosen channels. Both take their set-up from
 * TriggerConfig, so the settings checked are the ones run, apart from the rate.
 */
#include "triggered_run.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "card.h"
#include "messages.h"
#include "poll_loop.h"
#include "recording_meta.h"
#include "wire/protocol.h"

namespace dq4410cli {

namespace {

// Any value but the first three reads as leaving, so a new slope needs its own case.
const char* SlopeName(uint32_t slope) {
    switch (slope) {
    case DQ4410_TRIG_RISING:
        return "rising";
    case DQ4410_TRIG_FALLING:
        return "falling";
    case DQ4410_TRIG_ENTERING:
        return "entering";
    default:
        return "leaving";
    }
}

// Destroys its trigger at the end of the scope, also when Check or the sink throws. Copying one
// would destroy the same trigger twice.
struct TriggerHandle {
    DQ4410_TRIG* t = nullptr;
    ~TriggerHandle() {
        if (t) DQ4410_Trig_Destroy(t);
    }
};

// The companion library's set-up of the run's trigger (its rate left at 0).
DQ4410_TRIG_CONFIG TriggerConfig(const TriggeredRun& run) {
    DQ4410_TRIG_CONFIG cfg{};
    cfg.nChannels = run.channels.span.count();
    cfg.nChannel = run.channels.PositionOf(run.when.channel, "--when");
    cfg.nRange = run.range;
    cfg.nSlope = run.when.slope;
    cfg.dLevel = run.when.level;
    cfg.dLevelHigh = run.when.levelHigh;
    cfg.dHysteresis = run.when.hysteresis;
    cfg.nPreScans = run.pre;
    cfg.nPostScans = run.post;
    cfg.nCaptures = run.repeat;
    return cfg;
}

}  // namespace

TriggeredRun MakeTriggeredRun(unsigned device, const ChannelList& channels, unsigned range,
                              unsigned terminal, double rate, Trigger external, const TriggerOptions& o,
                              double timeout) {
    TriggeredRun run;
    run.device = device;
    run.channels = channels;
    run.range = range;
    run.terminal = terminal;
    run.rate = rate;
    run.external = external;
    run.when = ParseWhen(o.when);
    channels.PositionOf(run.when.channel, "--when");
    // Spans given as times are converted at the actual rate, not the one asked for: at 1000
    // scans/s, 200ms is 200 scans.
    const double actual = ActualRate(channels.span.count(), rate);
    if (o.post.empty()) throw UsageError(_("--when needs --post: what to keep from the trigger on"));
    run.pre = ParseScanSpan(o.pre, actual, "--pre");
    run.post = ParseScanSpan(o.post, actual, "--post");
    if (run.post == 0) throw UsageError(_("--post: at least one scan"));
    // The sum is widened to 64 bits first, so two large spans cannot wrap past the limit. With 16
    // channels, 67108864 / 16 allows 4194304 scans. The limit also keeps the 32-bit sums and sizes
    // in RunTriggered in range.
    if ((uint64_t(run.pre) + run.post) * channels.span.count() > (uint64_t{1} << 26))
        throw UsageError(
            Format(_("--pre and --post: a capture holds at most %s samples (%s scans of %u channels)"),
                   GroupDigits(double(uint64_t{1} << 26)).c_str(),
                   GroupDigits(double((uint64_t{1} << 26) / channels.span.count())).c_str(),
                   channels.span.count()));
    run.repeat = o.repeat;
    run.timeout = timeout;
    // The level against the range: the library's own check, before the card is touched.
    const DQ4410_TRIG_CONFIG cfg = TriggerConfig(run);
    // Made only to have the settings checked and destroyed on return; RunTriggered creates its
    // own.
    TriggerHandle probe;
    const int32_t rc = DQ4410_Trig_Create(&cfg, &probe.t);
    if (rc == DQ4410_ERR_TRIG_LEVEL)
        throw UsageError(
            Format(_("--when '%s': the level is outside the range %s, or its hysteresis leaves "
                     "nothing to arm on"),
                   run.when.text.c_str(), AiRangeLabel(range).c_str()));
    Check(rc, "--when " + run.when.text);
    return run;
}

unsigned RunTriggered(const TriggeredRun& run, const std::function<void(const CaptureOut&)>& sink,
                      bool* interrupted) {
    const unsigned n = run.channels.span.count();
    const double actual = ActualRate(n, run.rate);
    DQ4410_TRIG_CONFIG cfg = TriggerConfig(run);
    cfg.dRate = actual;
    TriggerHandle trig;
    Check(DQ4410_Trig_Create(&cfg, &trig.t), "--when " + run.when.text);

    // The library's buffer holds a few seconds; each poll takes what is there.
    const unsigned minScans = PollScans(run.rate, run.bufferSeconds);
    // Room for three times minScans, so the loop can catch up after a slow sink: 1000 scans of 4
    // channels give 12000 words.
    std::vector<uint32_t> chunk(size_t(minScans) * 3 * n);
    std::vector<uint32_t> capture((size_t(run.pre) + run.post) * n);
    const double poll = PollInterval(run.bufferSeconds);

    Card card(run.device);
    const HANDLE h = card.handle();
    SetUpContinuousRun(h, run.channels.span, run.range, run.terminal, run.rate, minScans, run.external);

    StopSignals signals;
    // Taken just before the start call. The settling samples are single samples, not scans, so
    // they are divided by the aggregate rate: 4000/s for 4 channels at 1000/s each.
    const double startWall = WallNow();
    Check(DQ4410_AI_Start(h));
    const double t0 = MonotonicSeconds();
    // Scan 0 comes after the card's settling samples.
    const double scan0Wall = startWall + dq4410::wire::kSettlingSamples / (n * actual);
    double lastData = t0, lastCapture = t0;
    bool anyData = false;
    const double stall = StallLimit(5.0, n, run.rate);
    unsigned made = 0;
    int32_t failure = 0;
    std::string failureDetail;
    *interrupted = false;
    while (true) {
        if (StopRequested()) {
            *interrupted = true;
            break;
        }
        unsigned got = 0;
        const unsigned want = unsigned(chunk.size() / n);
        const int32_t rc = DQ4410_AI_Read(h, want, &got, chunk.data(), unsigned(chunk.size()), 1, 0.0);
        const double now = MonotonicSeconds();
        if (got > 0) {
            anyData = true;
            lastData = now;
            Check(DQ4410_Trig_Feed(trig.t, chunk.data(), got));
        }
        // One block can complete several captures, so the trigger is emptied before the next read:
        // 1 is a capture, a negative value an error, anything else ends the drain. The buffer is
        // reused, so out.codes gets its own copy.
        for (;;) {
            CaptureOut out;
            const int32_t next = DQ4410_Trig_Next(trig.t, capture.data(), uint32_t(capture.size()),
                                                  &out.info);
            Check(next < 0 ? next : 0);
            if (next != 1) break;
            out.codes = run.channels.whole()
                            ? capture
                            : PickChannels(run.channels, capture.data(), run.pre + run.post);
            out.triggerWall = scan0Wall + out.info.dTriggerTime;
            ++made;
            lastCapture = now;
            sink(out);
        }
        // Tested before rc, so a read error that arrives with the last wanted capture does not
        // fail the run.
        if (run.repeat != 0 && made >= run.repeat) break;
        if (rc != 0 && rc != DQ4410_ERR_TIMEOUT) {
            failure = rc;
            failureDetail = Format(_("the triggered acquisition ended after %u captures"), made);
            break;
        }
        if (!WaitingForTrigger(run.external, anyData) && now - lastData > stall) {
            failure = DQ4410_ERR_TIMEOUT;
            failureDetail = _("the card stopped delivering samples");
            break;
        }
        // Counts from the last capture or, before the first, from the start: with 10 s and a
        // capture at 8 s, the run fails after 18 s. Waiting for an external trigger counts too,
        // unlike in the stall check above.
        if (run.timeout > 0 && now - lastCapture > run.timeout) {
            failure = DQ4410_ERR_TIMEOUT;
            failureDetail = Format(_("no trigger (%s) within %g s"), run.when.text.c_str(), run.timeout);
            break;
        }
        if (got < want) Nap(poll);
    }
    // The loop keeps its own failures until here, so the card is stopped before the throw. Ctrl-C
    // is no failure: the count is returned, even 0.
    DQ4410_AI_Stop(h);
    if (failure != 0) throw LibraryError(failure, failureDetail);
    return made;
}

std::string DescribeCapture(const TriggeredRun& run, const CaptureOut& c) {
    // Relies on the two window slopes having the highest values; they show both levels, as in 1..2
    // V.
    const std::string level = run.when.slope >= DQ4410_TRIG_ENTERING
                                  ? Format("%g..%g V", run.when.level, run.when.levelHigh)
                                  : Format("%g V", run.when.level);
    return Format("trigger %u: ai%u %s %s at scan %llu (%.6f s), %u scans before, %u from it on",
                  c.info.nNumber, run.when.channel, SlopeName(run.when.slope), level.c_str(),
                  static_cast<unsigned long long>(c.info.nTriggerScan), c.info.dTriggerTime,
                  c.info.nPreScans, c.info.nPostScans);
}

// The caller passes actualRate because run.rate is only the rate asked for. Channels 0 and 3
// become the array [0, 3], and level_high appears for window slopes only.
std::string CaptureJson(const TriggeredRun& run, const CaptureOut& c, double actualRate) {
    std::string channels = "[";
    for (unsigned i = 0; i < run.channels.count(); ++i)
        channels += (i ? ", " : "") + std::to_string(run.channels.chosen[i]);
    channels += "]";
    JsonObject trigger;
    trigger.Text("channel", "ai" + std::to_string(run.when.channel))
        .Text("slope", SlopeName(run.when.slope))
        .Number("level", run.when.level);
    if (run.when.slope >= DQ4410_TRIG_ENTERING) trigger.Number("level_high", run.when.levelHigh);
    trigger.Number("hysteresis", run.when.hysteresis);
    JsonObject o;
    o.Integer("capture", c.info.nNumber)
        .Raw("trigger", trigger.str())
        .Integer("trigger_scan", int64_t(c.info.nTriggerScan))
        .Number("trigger_time", c.info.dTriggerTime)
        .Text("trigger_wall_time", IsoTime(c.triggerWall))
        .Number("trigger_volts", c.info.dTriggerVolts)
        .Integer("first_scan", int64_t(c.info.nFirstScan))
        .Integer("pre_scans", c.info.nPreScans)
        .Integer("post_scans", c.info.nPostScans)
        .Number("rate", actualRate)
        .Raw("channels", channels);
    return o.str();
}

}  // namespace dq4410cli
