#include "cmd_group.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "card.h"
#include "channel_list.h"
#include "dat_file.h"
#include "messages.h"
#include "output_file.h"
#include "poll_loop.h"
#include "recording_meta.h"

namespace dq4410cli {

namespace {

// One card of the group and its recording.
struct Member {
    unsigned index = 0;
    std::unique_ptr<Card> card;
    std::string path;
    std::unique_ptr<OutputFile> out;
    datfile::Writer file;
    std::vector<uint32_t> chunk;
    double startMono = 0, startWall = 0, callSeconds = 0;
    double lastData = 0;
    bool anyData = false;
    // When the card can have started: the library's worker sends the start
    // packet some time after the start call began (on a busy machine well
    // after it returned), so the moment is known only as the window
    // [startFrom, startBy]. Its scans bound it from above: scan k comes from
    // the card's clock k scan periods after the start at the earliest, so
    // the card started at the latest k periods before the scan was here.
    double startFrom = 0;
    double startBy = HUGE_VAL;
    uint64_t scansRead = 0;
};

// The reads that bound a start: those of the run's first seconds, and each
// bound widened by what the card's clock may run fast against this
// machine's (crystals: well under 100 ppm).
constexpr double kStartBoundSeconds = 2.0;
constexpr double kClockTolerance = 1e-4;
// How long after the start, and how often, the group polls its cards for
// those reads.
constexpr double kCloseStartPollSeconds = 0.5;
constexpr double kCloseStartPoll = 1e-3;

// The latest moment the card can have started, from `scans` scans in all
// read by `now` at `rate`.
double StartedBy(double now, uint64_t scans, double rate) {
    const double span = double(scans - 1) / rate;
    return now - span + span * kClockTolerance;
}

}  // namespace

std::vector<unsigned> ParseDevices(const std::string& text) {
    std::vector<unsigned> devices;
    size_t at = 0;
    while (true) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at,
                                             comma == std::string::npos ? std::string::npos : comma - at);
        if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError(Format(_("--device '%s': a card index (see dq4410 list) or several, e.g. 0,1"),
                                    text.c_str()));
        const unsigned d = unsigned(std::stoul(item));
        if (std::find(devices.begin(), devices.end(), d) != devices.end())
            throw UsageError(Format(_("--device '%s': card %u is given twice"), text.c_str(), d));
        devices.push_back(d);
        if (comma == std::string::npos) return devices;
        at = comma + 1;
    }
}

std::string CardPath(const std::string& path, unsigned card) {
    const std::string suffix = "-card" + std::to_string(card);
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot <= slash + 1) || dot == 0)
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

int RunGroupRecord(const RecordRunOptions& o, const std::vector<unsigned>& devices, bool progress) {
    const RecordSetup s =
        ParseRecordSetup(o, _("a .dat recording keeps consecutive channels: give a span such as 0-7"));
    const ChannelSpan span = s.span;
    const double rate = s.rate;
    const Trigger trigger = s.trigger;
    const uint64_t target = s.target;
    const unsigned n = span.count();

    std::vector<Member> members(devices.size());
    for (size_t i = 0; i < members.size(); ++i) {
        members[i].index = devices[i];
        members[i].path = CardPath(o.output, devices[i]);
        members[i].out = std::make_unique<OutputFile>(members[i].path, o.force);
        members[i].chunk.resize(size_t(s.bufferScans) * 3 * n);
    }
    // Which card a failure came from, in its message.
    auto onCard = [](const Member& m, int32_t status) {
        Check(status, Format(_("card %u of the group"), m.index));
    };
    // Every card is ours and set up before any starts.
    for (Member& m : members) {
        try {
            m.card = std::make_unique<Card>(m.index);
            SetUpContinuousRun(m.card->handle(), span, s.range, s.terminal, rate, s.bufferScans, trigger);
        } catch (const LibraryError& e) {
            onCard(m, e.code());
        }
    }
    const datfile::Header header = RecordingHeader(span, s.range, rate);
    for (Member& m : members) {
        m.out->Open();
        m.file.Attach(m.out->fd());
        if (!m.file.WriteHeader(header)) ThrowWriteFailure(m.file, m.path);
    }

    StopSignals signals;
    auto stopAll = [&] {
        for (Member& m : members)
            if (m.card) DQ4410_AI_Stop(m.card->handle());
    };
    // Started one after the other, as close together as the calls allow; each
    // card's start is placed in the window its call and its first scans
    // leave for it (Member::startFrom).
    for (Member& m : members) {
        const double before = MonotonicSeconds();
        const int32_t rc = DQ4410_AI_Start(m.card->handle());
        m.startMono = MonotonicSeconds();
        m.startWall = WallNow();
        m.callSeconds = m.startMono - before;
        m.startFrom = before;
        if (rc != 0) {
            stopAll();
            onCard(m, rc);
        }
        m.lastData = m.startMono;
    }
    const double t0 = members.front().startMono;
    const double scanRate = ActualRate(n, rate);
    const bool aligned = trigger != Trigger::None;
    int32_t failure = 0;
    const Member* failed = nullptr;
    bool interrupted = false;
    double lastShown = 0;
    while (true) {
        if (StopRequested()) {
            interrupted = true;
            break;
        }
        bool allDone = target > 0;
        bool anyShort = false;
        for (Member& m : members) {
            unsigned got = 0;
            const unsigned want = unsigned(m.chunk.size() / n);
            const int32_t rc = DQ4410_AI_Read(m.card->handle(), want, &got, m.chunk.data(),
                                              unsigned(m.chunk.size()), 1, 0.0);
            uint64_t keep = got;
            if (target > 0) keep = std::min<uint64_t>(keep, target - m.file.scans());
            if (keep > 0 && !m.file.AppendScans(m.chunk.data(), keep)) {
                stopAll();
                for (Member& k : members) k.out->Commit();
                ThrowWriteFailure(m.file, m.path);
            }
            const double now = MonotonicSeconds();
            if (got > 0) {
                m.anyData = true;
                m.lastData = now;
                m.scansRead += got;
                fprintf(stderr, "card %u t=%.6f n=%llu\n", m.index, now - m.startFrom,
                        (unsigned long long)m.scansRead);
                if (now - m.startFrom <= kStartBoundSeconds)
                    m.startBy = std::min(m.startBy, StartedBy(now, m.scansRead, scanRate));
            }
            if (got < want) anyShort = true;
            if (rc != 0 && rc != DQ4410_ERR_TIMEOUT && !failure) {
                failure = rc;
                failed = &m;
            }
            if (!failure && !WaitingForTrigger(trigger, m.anyData) && now - m.lastData > s.stall) {
                failure = DQ4410_ERR_TIMEOUT;
                failed = &m;
            }
            if (target == 0 || m.file.scans() < target) allDone = false;
        }
        if (failure || allDone) break;
        const double now = MonotonicSeconds();
        if (progress && now - lastShown >= 0.5) {
            uint64_t least = members.front().file.scans();
            for (const Member& m : members) least = std::min(least, m.file.scans());
            const std::string line = Format(_("%8.1f s  %12llu scans on each of %zu cards"), now - t0,
                                            static_cast<unsigned long long>(least), members.size());
            std::fprintf(stderr, "\r%s\033[K", ToTerminal(line).c_str());
            std::fflush(stderr);
            lastShown = now;
        }
        // Polled closely at first, so that the first blocks are seen as they
        // come: they are what bounds each card's start.
        const bool bounding = !aligned && now - t0 < kCloseStartPollSeconds;
        if (anyShort) Nap(bounding ? std::min(s.poll, kCloseStartPoll) : s.poll);
    }
    stopAll();
    if (progress && lastShown > 0) std::fputc('\n', stderr);

    // What the group wrote down about its start. Each card's start is taken
    // as the moment its start call returned (where an idle machine's worker
    // has sent the packet), moved into its window if the window ends sooner;
    // the card's real start is then off by at most the farther end of the
    // window, and a skew between two cards by the sum of the two. A card that
    // delivered nothing in time has the rest of the run in its window.
    const double ended = MonotonicSeconds();
    double worstCall = 0;
    for (const Member& m : members) worstCall = std::max(worstCall, m.callSeconds);
    auto startedBy = [&](const Member& m) { return std::min(m.startBy, ended); };
    auto started = [&](const Member& m) { return std::min(m.startMono, startedBy(m)); };
    auto offBy = [&](const Member& m) {
        return std::max(started(m) - m.startFrom, startedBy(m) - started(m));
    };
    const Member& first = members.front();
    std::vector<double> skewOf(members.size(), 0.0);
    double uncertainty = 0;
    for (size_t i = 1; i < members.size() && !aligned; ++i) {
        skewOf[i] = started(members[i]) - started(first);
        uncertainty = std::max(uncertainty, offBy(members[i]) + offBy(first));
    }
    std::string cards = "[";
    JsonObject skews;
    double maxSkew = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        const double skew = skewOf[i];
        maxSkew = std::max(maxSkew, skew);
        cards += (i ? ", " : "") + std::to_string(members[i].index);
        skews.Number(std::to_string(members[i].index), skew);
    }
    cards += "]";
    std::FILE* const summary = stdout;
    for (size_t i = 0; i < members.size(); ++i) {
        Member& m = members[i];
        if (!m.file.Sync()) ThrowWriteFailure(m.file, m.path);
        m.out->Commit();
        JsonObject meta;
        meta.Integer("card", m.index)
            .Raw("group", cards)
            .Text("alignment", aligned ? "external trigger" : "software start")
            .Text("start_wall_time", IsoTime(members.front().startWall))
            .Number("start_skew", skewOf[i])
            .Raw("start_skews", skews.str())
            .Number("start_skew_max", maxSkew)
            .Number("start_skew_uncertainty", uncertainty)
            .Integer("scans", int64_t(m.file.scans()))
            .Number("rate", ActualRate(n, rate))
            .Integer("first_channel", span.first)
            .Integer("last_channel", span.last);
        WriteRecordingMetadata(m.path, meta.str());
        const std::string line = Format(_("%llu scans of %u channels (%.3f s of data at %u Hz)%s"),
                                        static_cast<unsigned long long>(m.file.scans()), n,
                                        m.file.scans() / rate, header.sampleRate,
                                        interrupted ? _(", stopped by signal") : "");
        std::fprintf(summary, "%s: %s\n", m.path.c_str(), ToTerminal(line).c_str());
    }
    const std::string skewLine =
        aligned
            ? Format(_("group of %zu cards started on the external trigger"), members.size())
            : Format(
                  _("group of %zu cards started by software: start skew %.1f us, give or take %.1f us (each "
                    "start call took at most %.1f us)"),
                  members.size(), maxSkew * 1e6, uncertainty * 1e6, worstCall * 1e6);
    std::fprintf(summary, "%s\n", ToTerminal(skewLine).c_str());
    std::fflush(summary);
    if (failure != 0)
        throw LibraryError(failure,
                           Format(_("card %u of the group; the group stopped after %llu scans"),
                                  failed->index, static_cast<unsigned long long>(failed->file.scans())));
    return kExitOk;
}

}  // namespace dq4410cli
