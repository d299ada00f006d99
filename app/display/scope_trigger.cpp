/*
 * Searches a source's scans for the point where one channel crosses a level, and places a display
 * window around it. The crossing counts only after the signal has been beyond a hysteresis band on
 * the other side, so noise around the level does not fire. The window search limits which edges it
 * accepts so that the whole window fits in the source.
 */
#include "scope_trigger.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "scope_analysis.h"

namespace morvik {

namespace {

// The first edge at a scan in [acceptFrom, to), the search armed from scan
// `from` on.
std::optional<std::uint64_t> FindEdge(IScopeSource& source, const ScopeTrigger& trigger,
                                      LsbToVoltFn convert, std::uint64_t from, std::uint64_t acceptFrom,
                                      std::uint64_t to) {
    const ScopeFacts facts = source.Facts();
    if (trigger.channel < facts.first || trigger.channel > facts.last) return std::nullopt;
    to = std::min(to, facts.length);
    if (from >= to || acceptFrom >= to) return std::nullopt;
    const std::vector<double> table = VoltTable(convert, facts.rangeCode);
    if (table.empty()) return std::nullopt;
    const std::optional<VoltScale> scale = ScaleOfRange(facts.rangeCode);
    // A range without a known scale falls back to a span of 20.
    const double span = scale ? scale->top - scale->bottom : 20.0;
    const double hysteresis = kTriggerHysteresis * span;
    const bool rising = trigger.slope == TriggerSlope::Rising;
    // Armed once the signal lay beyond the hysteresis on the far side.
    const double armAt = rising ? trigger.level - hysteresis : trigger.level + hysteresis;
    const std::uint32_t width = facts.ChannelCount();
    const std::uint32_t col = trigger.channel - facts.first;
    bool armed = false;
    std::optional<std::uint64_t> edge;
    std::uint64_t index = from;
    ForEachChunk(source, ScanRange{from, to - from}, [&](const std::uint32_t* codes, std::uint64_t scans) {
        // `index` runs on across chunks while j restarts in each, so the edge is a scan of the
        // whole source.
        for (std::uint64_t j = 0; j < scans && !edge; ++j, ++index) {
            const double v = table[codes[j * width + col] & kCodeMask];
            if (rising ? v <= armAt : v >= armAt) {
                armed = true;
            } else if (armed && (rising ? v >= trigger.level : v <= trigger.level)) {
                // A crossing before acceptFrom still disarms, so the signal must go back past
                // armAt before a later one counts.
                if (index >= acceptFrom) edge = index;
                armed = false;
            }
        }
    });
    return edge;
}

}  // namespace

std::optional<std::uint64_t> FindTriggerEdge(IScopeSource& source, const ScopeTrigger& trigger,
                                             LsbToVoltFn convert, std::uint64_t from, std::uint64_t to) {
    return FindEdge(source, trigger, convert, from, from, to);
}

std::uint64_t PreTriggerScans(const ScopeTrigger& trigger, std::uint64_t span) {
    const double pre = std::clamp(trigger.preTrigger, 0.0, 1.0);
    return std::min<std::uint64_t>(span == 0 ? 0 : span - 1,
                                   std::uint64_t(std::llround(pre * double(span))));
}

std::optional<std::uint64_t> TriggeredWindowStart(IScopeSource& source, const ScopeTrigger& trigger,
                                                  LsbToVoltFn convert, std::uint64_t span) {
    const std::uint64_t length = source.Facts().length;
    if (span == 0 || span > length) return std::nullopt;
    const std::uint64_t pre = PreTriggerScans(trigger, span);
    // The edge's scan with the window around it inside the source.
    const std::uint64_t lastEdge = length - span + pre;
    // The search arms from scan 0, but accepts only edges with `pre` scans before them. For length
    // 1000, span 900 and pre 225, edges 225 to 325 are accepted, giving starts 0 to 100. Scan 0
    // can never be an edge, as nothing before it could arm.
    const std::optional<std::uint64_t> edge = FindEdge(source, trigger, convert, 0,
                                                       std::max<std::uint64_t>(pre, 1), lastEdge + 1);
    if (!edge) return std::nullopt;
    return *edge - pre;
}

}  // namespace morvik
